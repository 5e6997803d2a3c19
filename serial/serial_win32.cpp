// CSerialPort on Windows: the comm API; the driver applies the read time-outs, so Read and Write
// are single system calls. The handle is opened for overlapped I/O only so that a waiting write
// can be cancelled when the run is stopped; every call still waits for its own completion.
#include "serial_port.h"

#include "afxdeadline.h"
#include "afxwin.h"
#include "port_names.h"

#include <string>

namespace {

constexpr DWORD kQueueSize = 2048;         // bytes, input and output driver queues
constexpr DWORD kWriteTotalMultiplier = 0; // writes wait without a time limit
constexpr DWORD kWriteTotalConstant = 0;   // ms
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

DWORD Millis(std::chrono::milliseconds ms) {
    return static_cast<DWORD>(ms.count());
}

// One overlapped operation and the event it completes on.
class CPendingIo {
public:
    CPendingIo() : m_ov() { m_ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~CPendingIo() {
        if (m_ov.hEvent != nullptr) {
            CloseHandle(m_ov.hEvent);
        }
    }
    CPendingIo(const CPendingIo&) = delete;
    CPendingIo& operator=(const CPendingIo&) = delete;

    bool Ok() const { return m_ov.hEvent != nullptr; }
    OVERLAPPED* Get() { return &m_ov; }
    // Whether the call that started the operation succeeded or left it pending.
    static bool Started(BOOL bCallResult) {
        return bCallResult || GetLastError() == ERROR_IO_PENDING;
    }

private:
    OVERLAPPED m_ov;
};

// The whole line state: 8N1, binary, DTR and RTS raised and held, no flow control of any kind,
// abort on line errors. Its flag bits form the word 0x00005091.
DCB LineSettings(DWORD dwBaudRate) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = dwBaudRate;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 1;
    dcb.fDummy2 = 0;
    dcb.wReserved = 0;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.wReserved1 = 0;
    return dcb;
}

std::string DeviceName(const CString& name) {
    return portnames::WindowsDevice(name.Str());
}

// The system's own text for an error code, without its line end.
CString SystemText(DWORD error) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    LocalFree(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s.c_str();
}

CSerialFailure::Kind KindOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return CSerialFailure::Missing;
    // A COM port is opened for exclusive use: another program's handle makes the system refuse
    // with "access denied" rather than a sharing violation.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return CSerialFailure::Busy;
    default:
        return CSerialFailure::Other;
    }
}

// Whether a failed read or write found the device gone. A removed USB adapter fails every call
// with one of these; the driver of a present port can give some of them too (a line error
// aborts reads and writes while fAbortOnError is set), but then ClearCommError still works, and
// clears that error.
bool DeviceGone(HANDLE hPort, DWORD dwError) {
    switch (dwError) {
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_INVALID_HANDLE:
        break;
    default:
        return false;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    return !ClearCommError(hPort, &errors, &stat);
}

// The failure of a read or write, from its error code (taken before any other call).
CSerialIoError IoErrorOf(HANDLE hPort, DWORD dwError) {
    const auto kind = DeviceGone(hPort, dwError) ? CSerialIoError::Gone : CSerialIoError::Other;
    return CSerialIoError{kind, dwError, SystemText(dwError)};
}

// A read that ran into its time-out is no failure: it hands back what arrived. Windows completes
// it successfully; Wine completes an overlapped one with a time-out status.
bool IsReadTimeOut(DWORD dwError) {
    return dwError == ERROR_SEM_TIMEOUT || dwError == WAIT_TIMEOUT || dwError == ERROR_TIMEOUT;
}

} // namespace

bool CSerialPort::OpenDevice(const CString& strPort, DWORD dwBaudRate) {
    const auto record = [this](CSerialFailure::Kind kind) {
        const DWORD error = GetLastError();
        m_failure.nKind = kind;
        m_failure.dwCode = error;
        m_failure.strText = SystemText(error);
        return false;
    };
    m_hPort = CreateFileA(DeviceName(strPort).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return record(KindOf(GetLastError()));
    }
    const auto fail = [this, &record](CSerialFailure::Kind kind = CSerialFailure::Other) {
        record(kind);
        CloseHandle(m_hPort);
        m_hPort = INVALID_HANDLE_VALUE;
        return false;
    };

    if (!SetupComm(m_hPort, kQueueSize, kQueueSize)) {
        return fail();
    }
    // Nothing that arrived before the open is ever returned.
    if (!PurgeComm(m_hPort, kPurgeAll)) {
        return fail();
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = Millis(line::kReadIntervalTimeout);
    timeouts.ReadTotalTimeoutMultiplier = Millis(line::kReadTotalMultiplier);
    timeouts.ReadTotalTimeoutConstant = Millis(line::kReadTotalConstant);
    timeouts.WriteTotalTimeoutMultiplier = kWriteTotalMultiplier;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalConstant;
    if (!SetCommTimeouts(m_hPort, &timeouts)) {
        return fail();
    }
    // The current state is only queried: a handle that is no serial port fails here, silently.
    DCB current{};
    current.DCBlength = sizeof(DCB);
    if (!GetCommState(m_hPort, &current)) {
        return fail();
    }
    DCB dcb = LineSettings(dwBaudRate);
    if (!SetCommState(m_hPort, &dcb)) {
        const DWORD error = GetLastError();
        AfxMessageBox("SetCommState Failed !", MB_OK);
        SetLastError(error);
        return fail(CSerialFailure::Settings);
    }
    return true;
}

CString PortDevice(const CString& strPort) {
    return DeviceName(strPort).c_str();
}

void CSerialPort::DiscardOutput() {
    PurgeComm(m_hPort, PURGE_TXABORT | PURGE_TXCLEAR);
}

bool CSerialPort::CloseDevice() {
    if (!CloseHandle(m_hPort)) {
        return false;
    }
    m_hPort = INVALID_HANDLE_VALUE;
    return true;
}

bool CSerialPort::ReadDevice(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    CPendingIo io;
    DWORD got = 0;
    if (!io.Ok() || !CPendingIo::Started(ReadFile(m_hPort, pBuffer, dwCount, nullptr, io.Get())) ||
        (!GetOverlappedResult(m_hPort, io.Get(), &got, TRUE) && !IsReadTimeOut(GetLastError()))) {
        NoteIoError(IoErrorOf(m_hPort, GetLastError()));
        *pdwRead = line::kFailedRead;
        return false;
    }
    *pdwRead = got;
    return got == dwCount;
}

bool CSerialPort::WriteDevice(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    CPendingIo io;
    if (!io.Ok() || !CPendingIo::Started(WriteFile(m_hPort, pBuffer, dwCount, nullptr, io.Get()))) {
        NoteIoError(IoErrorOf(m_hPort, GetLastError()));
        *pdwWritten = 0;
        return false;
    }
    // No time limit: the write waits until the driver took every byte, unless the run is
    // stopped meanwhile, or the stall limit passes with no byte taken (the driver's count of
    // bytes still to go, pending writes included, did not move). A cancelled write still reports
    // what went out before.
    const bool limited = m_writeStallLimit.count() > 0;
    CDeadline stall(m_writeStallLimit);
    DWORD queued = MAXDWORD;
    bool cancelled = false;
    while (WaitForSingleObject(io.Get()->hEvent, Millis(line::kWriteStopCheck)) == WAIT_TIMEOUT) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(m_hPort, &errors, &stat)) {
            // Without the driver's count the write cannot be judged stalled: only a device
            // that is gone ends it.
            const CSerialIoError error = IoErrorOf(m_hPort, GetLastError());
            if (error.nKind == CSerialIoError::Gone) {
                NoteIoError(error);
            }
            stall.Restart(m_writeStallLimit);
        } else if (stat.cbOutQue != queued) {
            queued = stat.cbOutQue;
            stall.Restart(m_writeStallLimit);
        }
        if (StopRequested() || LineGone()) {
            cancelled = true;
        } else if (limited && stall.Expired()) {
            NoteIoError(StallError());
            cancelled = true;
        }
        if (cancelled) {
            CancelIoEx(m_hPort, io.Get());
            break;
        }
    }
    DWORD written = 0;
    const BOOL ok = GetOverlappedResult(m_hPort, io.Get(), &written, TRUE);
    if (!ok && !cancelled) {
        NoteIoError(IoErrorOf(m_hPort, GetLastError()));
    }
    *pdwWritten = written;
    return ok && written == dwCount;
}
