// Standard input read without waiting on Windows: a pipe is asked how much it holds, a file is
// read as it is; a console is left alone.
#include "stdin_lines.h"

#include <windows.h>

namespace cli {

namespace {

constexpr DWORD kReadChunk = 4096; // bytes

} // namespace

CStdinLines::CStdinLines() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD type = in != nullptr && in != INVALID_HANDLE_VALUE ? GetFileType(in) : 0;
    m_bActive = type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

bool CStdinLines::ReadAvailable() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const bool pipe = GetFileType(in) == FILE_TYPE_PIPE;
    for (;;) {
        DWORD available = kReadChunk;
        if (pipe && !PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
            return false; // the writer has closed it
        }
        if (available == 0) {
            return true;
        }
        char buffer[kReadChunk];
        DWORD n = 0;
        if (!ReadFile(in, buffer, available < kReadChunk ? available : kReadChunk, &n, nullptr) ||
            n == 0) {
            return false;
        }
        m_pending.append(buffer, n);
        if (n < kReadChunk) {
            return true;
        }
    }
}

} // namespace cli
