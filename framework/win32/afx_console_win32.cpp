// The console backend's OS part on Windows: terminal detection and Ctrl+C.
#include "afxconsole.h"

#include <atomic>
#include <utility>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

std::function<void(afxconsole::Interrupt)>* g_pOnInterrupt = nullptr;
std::atomic<bool> g_interrupted{false}; // set by the first interrupt
int g_nSecondExitCode = 130;            // negative: every interrupt goes to the handler

// The system calls this on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD dwCtrlType) {
    afxconsole::Interrupt cause = afxconsole::Interrupt::CtrlC;
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
        break;
    case CTRL_BREAK_EVENT:
        cause = afxconsole::Interrupt::CtrlBreak;
        break;
    case CTRL_CLOSE_EVENT:
        cause = afxconsole::Interrupt::ConsoleClosed;
        break;
    default:
        return FALSE;
    }
    if (g_interrupted.exchange(true) && g_nSecondExitCode >= 0) {
        // The first request has not ended the program and the user will not wait: leave now.
        ExitProcess(static_cast<UINT>(g_nSecondExitCode));
    }
    if (g_pOnInterrupt != nullptr) {
        (*g_pOnInterrupt)(cause);
    }
    return TRUE;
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

void InstallInterruptHandler(std::function<void(Interrupt)> onInterrupt, int nSecondExitCode) {
    if (g_pOnInterrupt != nullptr) {
        return;
    }
    g_nSecondExitCode = nSecondExitCode;
    // Lives as long as the process: the system may call the handler until the very end.
    g_pOnInterrupt = new std::function<void(Interrupt)>(std::move(onInterrupt));
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace afxconsole
