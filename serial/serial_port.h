// CSerialPort: one COM port, opened by name with fixed line settings and read time-outs, moving
// exact byte counts synchronously. serial_port.cpp is the same on every OS; serial_posix.cpp and
// serial_win32.cpp give the device primitives (the private ...Device functions) behind it.
#pragma once

#include "afxstr.h"
#include "afxtypes.h"
#include "line_settings.h"

#include <chrono>

// Why the last Open failed, as the system said it, for the reason line under "Open X Failed !!".
struct CSerialFailure {
    enum Kind { None, Missing, Busy, Permission, Settings, Other };
    Kind nKind = None;
    DWORD dwCode = 0;     // errno on Linux, GetLastError() on Windows; 0 when no call failed
    CString strText;      // the system's text for dwCode, or what was found instead
    CString strName;      // the name Open was given
    CString strDevice;    // the device that name leads to
    CString strHolder;    // Busy: the program that has the port, "minicom (pid 4242)", if known
    CString strGroup;     // Permission: the group that owns the device, if known
    CString strVariable;  // Missing "COMn" on Linux: the variable that maps it ("STB_UPDATE_COMn")
    bool bMapped = false; // strVariable is set, so it is what led to strDevice
};

// The second line under "Open X Failed !!": what went wrong and, where it helps, what to do.
CString OpenFailureReason(const CSerialFailure& failure);
// "Open X Failed !!" and the reason on the line below it.
CString OpenFailureMessage(const CString& strPort, const CSerialFailure& failure);

// The device a port name opens on this OS (Linux: COMn as mapped, Windows: COM10+ as \\.\COMn).
CString PortDevice(const CString& strPort);

// Why the last read or write failed, as the system said it.
struct CSerialIoError {
    enum Kind {
        None,
        Gone,    // the line went away (adapter pulled, device removed): it will not come back
        Stalled, // a write waited longer than its stall limit without a byte taken
        Other,   // any other failure of the system call
    };
    Kind nKind = None;
    DWORD dwCode = 0; // errno on Linux, GetLastError() on Windows; 0 when no call failed
    CString strText;  // the system's text for dwCode, or what was found instead
};

class CRunControl;

class CSerialPort {
public:
    CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;
    virtual ~CSerialPort();

    // Opens and configures the port (8N1, no flow control, DTR and RTS raised, both directions
    // purged). 1 on success, 0 on failure; the port is closed after every failure.
    BOOL Open(CString strPort, DWORD dwBaudRate);
    // 1 when the port is closed afterwards (also when it was not open). After a stop request,
    // output still queued is discarded rather than drained: a box that stopped reading must not
    // hold the close.
    BOOL Close();
    // 1 only when exactly dwCount bytes arrived within the read time-outs (line_settings.h: 10 ms
    // between bytes, 10 ms per requested byte in all). *pdwRead: bytes read, line::kFailedRead
    // after a failed system read, untouched when the port is closed.
    BOOL Read(void* pBuffer, DWORD dwCount, DWORD* pdwRead);
    // 1 only when all dwCount bytes were taken by the system; waits without a time limit, except
    // that a stop request of the run (SetRunControl) ends the wait within a fraction of a second,
    // and so does the stall limit (SetWriteStallLimit): 0 then, with the bytes taken so far.
    BOOL Write(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten);

    // The cause of the last failed Open; nKind None after a successful one.
    const CSerialFailure& GetLastFailure() const { return m_failure; }
    // The cause of the last failed Read or Write since the port was opened; nKind None when
    // none failed.
    const CSerialIoError& GetLastIoError() const { return m_ioError; }
    // Whether a read or write found the line gone since the port was opened.
    bool LineGone() const { return m_ioError.nKind == CSerialIoError::Gone; }

    // A write that gets no byte taken for this long gives up (Stalled); zero, the default,
    // waits without a limit.
    void SetWriteStallLimit(std::chrono::milliseconds limit) { m_writeStallLimit = limit; }

    // The run whose stop requests end a waiting write; null (the default) for none. The port
    // only asks it whether a stop was requested.
    void SetRunControl(const CRunControl* pRun) { m_pRun = pRun; }

    HANDLE m_hPort;

private:
    bool StopRequested() const;
    // The OS primitives, on a port that Open has reset (OpenDevice) or that is open (the rest).
    // OpenDevice: the device opened, claimed and configured, m_hPort set; false with m_failure
    // told, nothing left open.
    bool OpenDevice(const CString& strPort, DWORD dwBaudRate);
    // Output still queued is dropped.
    void DiscardOutput();
    // The device released; false when the system reports a failure.
    bool CloseDevice();
    bool ReadDevice(void* pBuffer, DWORD dwCount, DWORD* pdwRead);
    bool WriteDevice(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten);
    // A write that had no byte taken within the stall limit.
    CSerialIoError StallError() const;
    // Records a failed read or write; a line once gone stays gone until the next Open.
    void NoteIoError(const CSerialIoError& error) {
        if (m_ioError.nKind != CSerialIoError::Gone) {
            m_ioError = error;
        }
    }

    const CRunControl* m_pRun = nullptr;
    std::chrono::milliseconds m_writeStallLimit{0};

    CSerialFailure m_failure;
    CSerialIoError m_ioError;
    CString m_strLockFile; // the lock file this port took (Linux), removed on Close
};
