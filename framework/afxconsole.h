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

// The answer that message boxes with a Yes/No choice give (IDYES unless set).
void SetYesNoAnswer(int nAnswer);

// What the next file dialogs answer: IDOK with the path, or IDCANCEL (the default).
void SetFileDialogAnswer(int nResult, const CString& strPath = CString());

// Creates the dialog's window and runs its OnInitDialog, without entering a modal loop.
BOOL CreateDialogWindow(CDialog& dlg);

// OS part: whether standard output is a terminal (live redraw) or a file or pipe (plain lines).
bool StdoutIsTerminal();

// OS part: calls onInterrupt, on a thread of its own, when the user interrupts the program
// (Ctrl+C, or a termination request). Installed once per process.
void InstallInterruptHandler(std::function<void()> onInterrupt);

} // namespace afxconsole
