// How one run looks on the console: on a terminal a live status line with a progress bar that
// fits the terminal's width and ends with the run's result on the last line; otherwise plain
// lines, a status line only when it changes.
#pragma once

#include "afxconsole.h"

#include <mutex>
#include <string>

namespace cli {

class CSingleRunView {
public:
    // live: redraw in place on a terminal of `columns` columns.
    CSingleRunView(bool live, int columns) : m_live(live), m_columns(columns) {}

    void operator()(const afxconsole::Event& e);
    // The run has ended: success keeps the finished bar, a failure clears it; the result is
    // the last line.
    void Finish(bool success);

private:
    void Redraw();
    void ShowHeld();

    std::mutex m_mutex;
    bool m_live;
    int m_columns;
    bool m_drawn = false;
    std::string m_status;
    int m_percent = 0;
    // Live view: the latest message, shown once anything else happens, or as the last line.
    std::string m_held;
};

} // namespace cli
