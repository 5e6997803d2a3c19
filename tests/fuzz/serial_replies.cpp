// CSerialPort for the fuzzers: no device, the replies come from the buffer that serial_replies
// was given. A read that finds fewer bytes than it asked for gets what is left and fails, as a
// read that ran into its time-out does.
#include "serial_port.h"
#include "serial_replies.h"

#include <cstring>
#include <utility>

namespace {

struct Line {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t next = 0;
    std::function<void()> onSilent;
    bool silent = false;
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> lastGoodRead;
};

Line& TheLine() {
    static Line line;
    return line;
}

// Any value but INVALID_HANDLE_VALUE marks the port open.
HANDLE const kOpenPort = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1));

} // namespace

namespace serial_replies {

void Set(const std::uint8_t* data, std::size_t size, std::function<void()> onSilent) {
    Line& line = TheLine();
    line.data = data;
    line.size = size;
    line.next = 0;
    line.onSilent = std::move(onSilent);
    line.silent = false;
    line.written.clear();
    line.lastGoodRead.clear();
}

const std::vector<std::uint8_t>& Written() {
    return TheLine().written;
}

const std::vector<std::uint8_t>& LastGoodRead() {
    return TheLine().lastGoodRead;
}

} // namespace serial_replies

CSerialPort::CSerialPort() : m_hPort(INVALID_HANDLE_VALUE) {}

CSerialPort::~CSerialPort() {
    Close();
}

BOOL CSerialPort::Open(CString, DWORD) {
    m_hPort = kOpenPort;
    return TRUE;
}

BOOL CSerialPort::Close() {
    m_hPort = INVALID_HANDLE_VALUE;
    return TRUE;
}

BOOL CSerialPort::Read(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    Line& line = TheLine();
    const std::size_t n = std::min<std::size_t>(dwCount, line.size - line.next);
    if (n > 0) {
        std::memcpy(pBuffer, line.data + line.next, n);
    }
    line.next += n;
    *pdwRead = static_cast<DWORD>(n);
    if (n == dwCount) {
        line.lastGoodRead.assign(line.data + line.next - n, line.data + line.next);
        return TRUE;
    }
    if (!line.silent) {
        line.silent = true;
        if (line.onSilent) {
            line.onSilent();
        }
    }
    return FALSE;
}

BOOL CSerialPort::Write(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const auto* p = static_cast<const std::uint8_t*>(pBuffer);
    TheLine().written.insert(TheLine().written.end(), p, p + dwCount);
    *pdwWritten = dwCount;
    return TRUE;
}

// A buffer has no device behind its name.
CString PortDevice(const CString& strPort) {
    return strPort;
}
