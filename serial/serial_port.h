// CSerialPort: one COM port, opened by name with fixed line settings and read time-outs, moving
// exact byte counts synchronously. serial_posix.cpp and serial_win32.cpp stand behind it.
#pragma once

#include "afxstr.h"
#include "afxtypes.h"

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
    // 1 only when exactly dwCount bytes arrived within the read time-outs (10 ms between bytes,
    // 10 ms per requested byte in all). *pdwRead: bytes read, 0xFFFFFFFF after a failed system
    // read, untouched when the port is closed.
    BOOL Read(void* pBuffer, DWORD dwCount, DWORD* pdwRead);
    // 1 only when all dwCount bytes were taken by the system; waits without a time limit, except
    // that a stop request of the run (SetRunControl) ends the wait within a fraction of a second:
    // 0 then, with the bytes taken so far.
    BOOL Write(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten);

    // The cause of the last failed Open; nKind None after a successful one.
    const CSerialFailure& GetLastFailure() const { return m_failure; }

    // The run whose stop requests end a waiting write; null (the default) for none. The port
    // only asks it whether a stop was requested.
    void SetRunControl(const CRunControl* pRun) { m_pRun = pRun; }

    HANDLE m_hPort;

private:
    bool StopRequested() const;

    const CRunControl* m_pRun = nullptr;

    CSerialFailure m_failure;
    CString m_strLockFile; // the lock file this port took (Linux), removed on Close
};
