// The framework layer's own rules: deadlines on a clock the test moves, a worker's main window,
// and headless windows that each report to their own observer and go away cleanly.
#include "afxconsole.h"
#include "afxdeadline.h"
#include "afxfile.h"
#include "afxwin.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test says so.
struct FakeClock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return s_now; }
    // Static, so the time carries over from one test to the next; each test that uses this clock
    // sets it before building a deadline. Being inline lets it be defined inside the struct.
    static inline time_point s_now{};
};

TEST(DeadlineTest, CountsDownOnItsClockOnly) {
    FakeClock::s_now = FakeClock::time_point(5000ms);
    // Built at 5000 ms with a span of 2 s, so it falls due at 7000 ms on the fake clock.
    CBasicDeadline<FakeClock> deadline(2s);
    struct Step {
        std::chrono::milliseconds advance;
        bool expired;
        std::chrono::milliseconds remaining;
    };
    // The advances add up: the clock reads 5000, 6999, 7000 and then 12000 ms. The third step
    // lands exactly on the due time, which already counts as expired.
    const Step steps[] = {
        {0ms, false, 2000ms},
        {1999ms, false, 1ms},
        {1ms, true, 0ms},
        {5000ms, true, 0ms}, // never negative
    };
    for (const Step& s : steps) {
        FakeClock::s_now += s.advance;
        SCOPED_TRACE(FakeClock::s_now.time_since_epoch().count());
        EXPECT_EQ(deadline.Expired(), s.expired);
        EXPECT_EQ(deadline.Remaining(), s.remaining);
    }
    // A restart counts from the present moment, not from the old due time: the clock stands at
    // 12000 ms, so the new due time is 12100 ms.
    deadline.Restart(100ms);
    EXPECT_FALSE(deadline.Expired());
    EXPECT_EQ(deadline.At(), FakeClock::s_now + 100ms);
    FakeClock::s_now += 100ms;
    EXPECT_TRUE(deadline.Expired());
}

TEST(DeadlineTest, ConvertsCoarseAndFineUnits) {
    FakeClock::s_now = FakeClock::time_point(0ms);
    const CBasicDeadline<FakeClock> inSeconds(std::chrono::seconds(120));
    EXPECT_EQ(inSeconds.Remaining(), 120000ms);
    // This one runs on a clock the test cannot hold still, so only bounds are checked; 59 minutes
    // leaves a full minute for a slow machine.
    const CDeadline real(std::chrono::hours(1));
    EXPECT_FALSE(real.Expired());
    EXPECT_GT(real.Remaining(), 59min);
}

class Headless : public CDialog {
public:
    Headless() : CDialog(100) {}
};

TEST(MainWindowTest, IsPerThreadAndFallsBackToTheApplications) {
    CWinApp app("test");
    Headless appWindow;
    Headless workerWindow;
    app.m_pMainWnd = &appWindow;
    EXPECT_EQ(AfxGetMainWnd(), &appWindow);
    // Written by the worker and read only after join(), which orders the accesses without a lock.
    CWnd* seenByWorker = nullptr;
    CWnd* seenAfterScope = nullptr;
    std::thread worker([&] {
        {
            // The inner braces end this scope before the second lookup, which must then find the
            // application's window again.
            CThreadMainWnd scope(&workerWindow);
            seenByWorker = AfxGetMainWnd();
        }
        seenAfterScope = AfxGetMainWnd();
    });
    worker.join();
    EXPECT_EQ(seenByWorker, &workerWindow);
    EXPECT_EQ(seenAfterScope, &appWindow);
    // The worker's choice never leaks into another thread.
    EXPECT_EQ(AfxGetMainWnd(), &appWindow);
    // The application object was declared first and so outlives both windows; clearing the pointer
    // keeps it from dangling while they are destroyed.
    app.m_pMainWnd = nullptr;
}

TEST(HeadlessWindowTest, EachWindowReportsToItsOwnObserver) {
    afxconsole::SetObserver([](const afxconsole::Event&) {});
    Headless first;
    Headless second;
    afxconsole::CreateDialogWindow(first);
    afxconsole::CreateDialogWindow(second);
    std::vector<afxconsole::Event> seenFirst;
    std::vector<afxconsole::Event> seenSecond;
    afxconsole::SetWindowObserver(first,
                                  [&](const afxconsole::Event& e) { seenFirst.push_back(e); });
    afxconsole::SetWindowObserver(second,
                                  [&](const afxconsole::Event& e) { seenSecond.push_back(e); });

    // Controls, and message boxes of threads whose main window each is.
    CStatic status;
    // The control is bound by handle alone, with no call naming its dialog; the event must find
    // its way to the first window from that handle.
    status.m_hWnd = first.GetDlgItemHandle(7);
    status.SetWindowText("first's status");
    std::thread worker([&] {
        // The message box names no window, so the thread's main window is what ties it to the
        // second observer.
        CThreadMainWnd scope(&second);
        AfxMessageBox("second's message");
    });
    worker.join();

    ASSERT_EQ(seenFirst.size(), 1u);
    EXPECT_EQ(seenFirst[0].kind, afxconsole::Event::Text);
    // A control's text event carries the handle of the dialog, not that of the control.
    EXPECT_EQ(seenFirst[0].hWnd, first.m_hWnd);
    EXPECT_EQ(seenFirst[0].text.Str(), "first's status");
    ASSERT_EQ(seenSecond.size(), 1u);
    EXPECT_EQ(seenSecond[0].kind, afxconsole::Event::MessageBox);
    EXPECT_EQ(seenSecond[0].hWnd, second.m_hWnd);
    EXPECT_EQ(seenSecond[0].text.Str(), "second's message");

    // Done by hand while the vectors still exist: the observers hold references to them, and at
    // the end of the test the vectors would go before the windows.
    afxconsole::DestroyDialogWindow(first);
    afxconsole::DestroyDialogWindow(second);
    afxconsole::SetObserver(nullptr);
}

class Counting : public CDialog {
public:
    Counting() : CDialog(100) {}
    int m_nDelivered = 0;

protected:
    BOOL OnWndMsg(UINT message, WPARAM, LPARAM, LRESULT*) override {
        if (message == WM_APP + 5) {
            ++m_nDelivered;
        }
        // Every message is reported as handled and none is passed on to CDialog, so the count is
        // the only effect.
        return TRUE;
    }
};

TEST(HeadlessWindowTest, NothingReachesAWindowAfterItIsDestroyed) {
    Counting kept;
    // On the heap, so that the object itself can be freed before the queue is pumped; a message
    // still queued for it would then reach freed memory.
    auto gone = std::make_unique<Counting>();
    afxconsole::CreateDialogWindow(kept);
    afxconsole::CreateDialogWindow(*gone);
    kept.PostMessage(WM_APP + 5);
    gone->PostMessage(WM_APP + 5);
    afxconsole::DestroyDialogWindow(*gone);
    EXPECT_EQ(gone->m_hWnd, nullptr);
    // Posting to it now fails instead of queueing for a dead window.
    EXPECT_FALSE(gone->PostMessage(WM_APP + 5));
    gone.reset();
    afxconsole::PumpMessages(std::chrono::milliseconds(0));
    EXPECT_EQ(kept.m_nDelivered, 1);
    // An empty queue waits for at most the time given.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(afxconsole::PumpMessages(std::chrono::milliseconds(50)), 0);
    // Ten milliseconds less than the wait asked for, as slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
    afxconsole::DestroyDialogWindow(kept);
}

TEST(HeadlessWindowTest, RecordingIsBounded) {
    afxconsole::SetObserver([](const afxconsole::Event&) {});
    // The record is shared by the whole program, so events left by earlier tests would spoil the
    // count.
    afxconsole::ClearEvents();
    Headless window;
    afxconsole::CreateDialogWindow(window);
    CStatic status;
    status.m_hWnd = window.GetDlgItemHandle(7);
    const std::size_t limit = afxconsole::kMaxRecordedEvents;
    for (std::size_t i = 0; i < limit + 10; ++i) {
        // The condition holds on the last pass only: with a limit of 100, i runs from 0 to 109 and
        // 109 writes "last". Finding that text at the back shows that a full record still takes
        // new events.
        status.SetWindowText(i + 1 == limit + 10 ? "last" : "x");
    }
    const auto events = afxconsole::Events();
    ASSERT_EQ(events.size(), limit);
    EXPECT_EQ(events.back().text.Str(), "last");
    afxconsole::ClearEvents();
    afxconsole::DestroyDialogWindow(window);
    afxconsole::SetObserver(nullptr);
}

} // namespace

#ifndef _WIN32
// A durable replacement leaves the new text whole under the name (a link there replaced, never
// written through), private to its owner, and nothing else in the folder; where it cannot write,
// it says why and leaves nothing behind.
TEST(ReplaceFileTest, PutsTheWholeFileInPlaceOrNothing) {
    namespace fs = std::filesystem;
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    struct Case {
        const char* what;
        const char* before; // the file there before; null: none
        bool link;          // the name is a link to another file that must stay untouched
    };
    const Case cases[] = {
        {"a new name", nullptr, false},
        {"an older file", "old text, longer than the new one\n", false},
        {"a link", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.Path() + "/state.json";
        const std::string target = dir.Path() + "/elsewhere";
        if (c.before != nullptr) {
            // The temporary stream closes at the end of this statement, so the old text is on file
            // before the replacement starts.
            std::ofstream(path) << c.before;
        }
        if (c.link) {
            std::ofstream(target) << "not ours";
            fs::create_symlink(target, path);
        }
        std::string reason;
        ASSERT_TRUE(AfxReplaceFile(path, "{\"n\": 1}\n", reason)) << reason;
        // Checked before reading, because both the read and the permission query below would
        // follow a link.
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(read(path), "{\"n\": 1}\n");
        // The mask keeps the nine rwx bits; what remains must be 0600, whatever the older file
        // had.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        if (c.link) {
            EXPECT_EQ(read(target), "not ours");
        }
        // No temporary file stays beside it.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) {
            ++files;
        }
        // The link case has two entries, the replaced name and the file the link pointed to.
        EXPECT_EQ(files, c.link ? 2u : 1u);
    }
    TempDir dir;
    std::string reason;
    EXPECT_FALSE(AfxReplaceFile(dir.Path() + "/missing/state.json", "x", reason));
    // Searching backwards from position 0 can match only at the very start, so the reason must
    // begin with the full path and a colon.
    EXPECT_EQ(reason.rfind(dir.Path() + "/missing/state.json: ", 0), 0u) << reason;
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}
#endif
