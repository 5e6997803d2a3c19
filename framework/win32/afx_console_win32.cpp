// The console backend's OS part on Windows: terminal detection and Ctrl+C.
#include "afxconsole.h"

#include <utility>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

std::function<void()>* g_pOnInterrupt = nullptr;

// The system calls this on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD dwCtrlType) {
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (g_pOnInterrupt != nullptr) {
            (*g_pOnInterrupt)();
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

namespace afxconsole {

bool StdoutIsTerminal() {
    // A console that cannot take the cursor-control sequences of the live display gets plain
    // lines, like a file or a pipe.
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (hOut == nullptr || hOut == INVALID_HANDLE_VALUE || !GetConsoleMode(hOut, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(hOut, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
}

void InstallInterruptHandler(std::function<void()> onInterrupt) {
    if (g_pOnInterrupt != nullptr) {
        return;
    }
    // Lives as long as the process: the system may call the handler until the very end.
    g_pOnInterrupt = new std::function<void()>(std::move(onInterrupt));
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace afxconsole
