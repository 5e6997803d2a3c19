// The console backend's own interface: a dialog without a screen. Controls are state; every
// change is recorded as an event and handed to an observer (the console front end's renderer,
// or a test).
#pragma once

#include "afxwin.h"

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
};

// Every event since the last ClearEvents, in order.
std::vector<Event> Events();
void ClearEvents();

// Called on the thread that caused the event, after it was recorded. Without an observer,
// message-box texts are printed on standard output, one per line.
void SetObserver(std::function<void(const Event&)> observer);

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

// OS part: whether standard output is a terminal (live redraw) or a file or pipe (plain lines).
bool StdoutIsTerminal();

// What interrupted the program.
enum class Interrupt {
    CtrlC,         // Ctrl+C (SIGINT)
    CtrlBreak,     // Ctrl+Break (Windows)
    Terminate,     // a termination request (SIGTERM)
    ConsoleClosed, // the console window is closing (Windows)
};

// OS part: calls onInterrupt, on a thread of its own, when the program is interrupted (Ctrl+C, or
// a termination request). A second interrupt ends the process at once with the exit status
// nSecondExitCode, whatever it is doing: the system then closes its files and ports. Installed
// once per process.
void InstallInterruptHandler(std::function<void(Interrupt)> onInterrupt, int nSecondExitCode);
inline void InstallInterruptHandler(std::function<void()> onInterrupt, int nSecondExitCode) {
    InstallInterruptHandler([f = std::move(onInterrupt)](Interrupt) { f(); }, nSecondExitCode);
}

} // namespace afxconsole
