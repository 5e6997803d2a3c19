// CSingleRunView: the console view of one run.
#include "single_view.h"

#include "resource.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

constexpr int kBarWidth = 30;    // characters of the progress bar on a wide terminal
constexpr int kMinBarWidth = 10; // narrower than this, the bar is left out
constexpr int kStatusWidth = 34; // the status text's column on a wide terminal
constexpr int kPercentWidth = 7; // " [" ... "] " and "100%"

std::string WithoutTrailingLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

} // namespace

void CSingleRunView::operator()(const afxconsole::Event& e) {
    // Held until the output is flushed. ShowHeld and Redraw rely on it and must not lock again, as
    // the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (e.kind) {
    case afxconsole::Event::Text:
        if (e.nID != IDC_STATUS || e.text.Str() == m_status) {
            return;
        }
        m_status = e.text.Str();
        if (m_live) {
            // The held message takes over the row of the drawn line, and the new line is then
            // drawn below it.
            ShowHeld();
            Redraw();
        } else {
            std::printf("%s\n", m_status.c_str());
        }
        break;
    case afxconsole::Event::Position:
        if (e.nValue == m_percent) {
            return;
        }
        m_percent = e.nValue;
        if (m_live) {
            ShowHeld();
            Redraw();
        }
        break;
    case afxconsole::Event::MessageBox:
        if (m_live) {
            // Only one message is held, so an earlier one is printed before it is replaced.
            ShowHeld();
            m_held = WithoutTrailingLineFeed(e.text.Str());
        } else {
            std::printf("%s\n", WithoutTrailingLineFeed(e.text.Str()).c_str());
        }
        break;
    default:
        return;
    }
    std::fflush(stdout);
}

void CSingleRunView::Finish(bool success) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_live) {
        return;
    }
    // After ShowHeld the cursor is already on a fresh row, with nothing to end or erase.
    if (m_drawn) {
        if (success) {
            std::printf("\n");
        } else {
            std::printf("\r\033[K");
        }
    }
    m_drawn = false;
    if (!m_held.empty()) {
        std::printf("%s\n", m_held.c_str());
        m_held.clear();
    }
    std::fflush(stdout);
}

void CSingleRunView::ShowHeld() {
    if (m_held.empty()) {
        return;
    }
    std::printf("\r\033[K%s\n", m_held.c_str());
    m_held.clear();
    m_drawn = false;
}

void CSingleRunView::Redraw() {
    // One column is left free: writing the last column makes some terminals wrap at once.
    const int room = std::max(m_columns - 1, 1);
    // 80 columns give min(30, 79 - 34 - 7) = 30, 60 give 18, and 51 give 9, which is too narrow
    // for a bar.
    const int bar = std::min(kBarWidth, room - kStatusWidth - kPercentWidth);
    std::string line;
    if (bar >= kMinBarWidth) {
        // Rounds down: 45% of 30 is 13. The percentage must stay within 0 to 100, or one of the
        // two lengths below turns negative.
        const int filled = m_percent * bar / 100;
        char head[64];
        // The status is both padded and cut to its column, so the bar does not move when the text
        // changes.
        std::snprintf(head, sizeof head, "%-*.*s [", kStatusWidth, kStatusWidth, m_status.c_str());
        char tail[16];
        std::snprintf(tail, sizeof tail, "] %3d%%", m_percent);
        line = head + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(bar - filled), '.') + tail;
    } else {
        line = m_status;
    }
    // A wrapped line would break the redraw, because \r returns only to the start of the last row.
    if (static_cast<int>(line.size()) > room) {
        line.resize(static_cast<std::size_t>(room));
    }
    std::printf("\r\033[K%s", line.c_str());
    m_drawn = true;
}

} // namespace cli
