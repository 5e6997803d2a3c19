// CSerialPort's half that is the same on every OS: the port's state around its open, close,
// read and write. The OS files (serial_posix.cpp, serial_win32.cpp) give the device primitives.
#include "serial_port.h"

#include "afxrun.h"

CSerialPort::CSerialPort() : m_hPort(INVALID_HANDLE_VALUE) {}

CSerialPort::~CSerialPort() {
    Close();
}

bool CSerialPort::StopRequested() const {
    return m_pRun != nullptr && m_pRun->StopRequested();
}

BOOL CSerialPort::Open(CString strPort, DWORD dwBaudRate) {
    // Never leak a handle: a port that is still open is closed first.
    Close();
    m_failure = CSerialFailure();
    m_ioError = CSerialIoError();
    m_failure.strName = strPort;
    m_failure.strDevice = PortDevice(strPort);
    return OpenDevice(strPort, dwBaudRate) ? 1 : 0;
}

BOOL CSerialPort::Close() {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 1;
    }
    if (StopRequested() || m_ioError.nKind != CSerialIoError::None) {
        // A serial driver drains its output queue on close, for up to half a minute on a line
        // that no longer moves: output still queued then must not hold the close.
        DiscardOutput();
    }
    return CloseDevice() ? 1 : 0;
}

BOOL CSerialPort::Read(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 0;
    }
    return ReadDevice(pBuffer, dwCount, pdwRead) ? 1 : 0;
}

BOOL CSerialPort::Write(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 0;
    }
    return WriteDevice(pBuffer, dwCount, pdwWritten) ? 1 : 0;
}

CSerialIoError CSerialPort::StallError() const {
    CString text;
    text.Format("No byte was taken for %lld ms.",
                static_cast<long long>(m_writeStallLimit.count()));
    return CSerialIoError{CSerialIoError::Stalled, 0, text};
}
