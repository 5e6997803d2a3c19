// The console backend's own interface: dialogs without a screen (headless windows). Controls are
// state; every change is recorded as an event and handed to its window's observer (the console
// front end's renderer, a station channel, or a test). Several such windows may live in one
// process, each with a run of its own.
#pragma once

#include "afxwin.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace afxconsole {

struct Event {
    enum Kind { Text, Enable, Position, Range, MessageBox };
    Kind kind;
    int nID;      // control id; 0 for message boxes
    CString text; // Text, MessageBox
    int nValue;   // Enable (0/1), Position, Range (low)
    int nValue2;  // Range (high)
    HWND hWnd;    // the dialog the event belongs to (a message box: its thread's main window)
};

// The recording keeps the latest events only, so that a process that runs for days does not grow.
constexpr std::size_t kMaxRecordedEvents = 100000;

// The latest events since the last ClearEvents (at most kMaxRecordedEvents), in order.
std::vector<Event> Events();
void ClearEvents();

using Observer = std::function<void(const Event&)>;

// Called on the thread that caused the event, after it was recorded, for events of windows that
// have no observer of their own. Without any observer, message-box texts are printed on
// standard output, one per line.
void SetObserver(Observer observer);
// The observer of one dialog's events (null: the process-wide one again).
void SetWindowObserver(CWnd& dialog, Observer observer);

// The answer that message boxes with a Yes/No choice give (IDYES unless set). kHoldQuestion
// holds each question open, as a user who has not answered yet, until AfxWithdrawQuestion closes
// it (answered IDNO then).
constexpr int kHoldQuestion = -1;
void SetYesNoAnswer(int nAnswer);
// How many questions are held open right now.
int HeldQuestions();

// What the next file dialogs answer: IDOK with the path, or IDCANCEL (the default).
void SetFileDialogAnswer(int nResult, const CString& strPath = CString());

// Creates the dialog's window and runs its OnInitDialog, without entering a modal loop.
BOOL CreateDialogWindow(CDialog& dlg);
// Destroys the dialog's window: its controls' state goes, and messages still queued for it are
// dropped, so nothing is delivered to a dialog object that is going away. Call it when no worker
// uses the window any more.
void DestroyDialogWindow(CDialog& dlg);

// Delivers the messages posted to headless windows, waiting up to `wait` for the first one;
// returns how many were delivered. For programs that run windows without a modal loop.
int PumpMessages(std::chrono::milliseconds wait);

// OS part: whether standard output is a terminal (live redraw) or a file or pipe (plain lines).
bool StdoutIsTerminal();
// OS part: the width of the terminal standard output goes to, in columns; 80 when unknown.
int TerminalColumns();

// What interrupted the program.
enum class Interrupt {
    CtrlC,         // Ctrl+C (SIGINT)
    CtrlBreak,     // Ctrl+Break (Windows)
    Terminate,     // a termination request (SIGTERM)
    ConsoleClosed, // the console window is closing (Windows), the terminal hung up (SIGHUP)
};

// OS part: calls onInterrupt, on a thread of its own, when the program is interrupted (Ctrl+C, or
// a termination request). A second interrupt ends the process at once with the exit status
// nSecondExitCode, whatever it is doing: the system then closes its files and ports; with
// kEveryInterrupt instead, every interrupt goes to onInterrupt. Installed once per process.
constexpr int kEveryInterrupt = -1;
void InstallInterruptHandler(std::function<void(Interrupt)> onInterrupt, int nSecondExitCode);
inline void InstallInterruptHandler(std::function<void()> onInterrupt, int nSecondExitCode) {
    InstallInterruptHandler([f = std::move(onInterrupt)](Interrupt) { f(); }, nSecondExitCode);
}

} // namespace afxconsole
