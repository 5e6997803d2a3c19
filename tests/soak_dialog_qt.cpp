// The Qt dialog's long shift: one window runs update after update, each started with its Update
// button and ended with its message box answered, against an emulator that serves one update
// after another. What the process holds (descriptors, threads, resident memory) after the first
// part is what it holds at the end.
//
// Sizes (environment): STB_SOAK_DIALOG_UPDATES updates (default 30), STB_SOAK_DIALOG_CHECKPOINT
// the update after which the first figures are taken (default 10); scripts/soak.sh runs 100.
#include "afxqt.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "proc_usage.h"
#include "temp_dir.h"
#include "update_app.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr std::size_t kPayload = 4096;
constexpr int kRunLimitMs = 60000; // one update, on a loaded machine
// Resident memory may differ by this much between the checkpoints (allocator noise).
constexpr long kRssMarginKiB = 2048;

long EnvNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

template <class T> T* Control(CWnd& dlg, int nID) {
    return qobject_cast<T*>(afxqt::WidgetOf(dlg.GetDlgItemHandle(nID)));
}

TEST(QtDialogSoak, HundredUpdatesInOneWindowLeaveTheProcessAsItWas) {
    const long updates = EnvNumber("STB_SOAK_DIALOG_UPDATES", 30);
    const long checkpoint = EnvNumber("STB_SOAK_DIALOG_CHECKPOINT", 10);
    ASSERT_GT(updates, checkpoint);
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(kPayload, 7);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    EmulatorProcess emulator({"--serve", "--image", file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);

    CUpdateDlg dlg;
    theApp.m_pMainWnd = &dlg;
    QDialog* window = afxqt::CreateDialogWindow(dlg);
    ASSERT_NE(window, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* update = Control<QPushButton>(dlg, IDC_UPDATE);
    auto* fileBox = Control<QLineEdit>(dlg, IDC_FILE);
    ASSERT_TRUE(update != nullptr && fileBox != nullptr);
    fileBox->setText(QString::fromStdString(file));

    // Every final message is read and answered with its OK button, as a technician would.
    QStringList messages;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&messages] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        messages << box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    answerer.start(5);

    const auto began = std::chrono::steady_clock::now();
    ProcUsage first;
    for (long i = 1; i <= updates; ++i) {
        ASSERT_TRUE(update->isEnabled()) << "update " << i;
        QTest::mouseClick(update, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_nRunsEnded == i; }, kRunLimitMs))
            << "update " << i << " did not end";
        ASSERT_EQ(messages.last(), "Update Successful !!") << "update " << i;
        EXPECT_EQ(dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE) << "update " << i;
        if (i == checkpoint) {
            QCoreApplication::processEvents();
            first = ReadProcUsage(getpid());
        }
    }
    QCoreApplication::processEvents();
    const ProcUsage last = ReadProcUsage(getpid());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    answerer.stop();
    afxqt::DestroyDialogWindow(dlg);
    theApp.m_pMainWnd = nullptr;
    unsetenv("STB_UPDATE_COM1");
    EXPECT_EQ(messages.size(), updates);

    std::printf("Qt dialog soak: %ld updates in one window in %.0f s\n", updates, took);
    std::printf("  after update %-5ld %s\n", checkpoint, Describe(first).c_str());
    std::printf("  after update %-5ld %s\n", updates, Describe(last).c_str());
    ASSERT_TRUE(first.valid && last.valid);
    EXPECT_EQ(ExtraFds(first, last), std::vector<std::string>{});
    EXPECT_EQ(last.fds.size(), first.fds.size());
    EXPECT_EQ(last.threads, first.threads);
    EXPECT_LE(last.rssKiB, first.rssKiB + kRssMarginKiB);
}

// Update pressed after the worker has ended but before the window has handled the run's end
// (a click that comes ahead of the end's message) is ignored like any press during a run:
// started then, the new run would be the one the window waits for at that message, while its
// worker waits for the window.
TEST(QtDialogSoak, UpdatePressedBeforeTheWindowHandledTheEndIsIgnored) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(kPayload, 7);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    EmulatorProcess emulator({"--serve", "--image", file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);
    CUpdateDlg dlg;
    theApp.m_pMainWnd = &dlg;
    QDialog* window = afxqt::CreateDialogWindow(dlg);
    ASSERT_NE(window, nullptr);
    window->show();
    auto* update = Control<QPushButton>(dlg, IDC_UPDATE);
    Control<QLineEdit>(dlg, IDC_FILE)->setText(QString::fromStdString(file));
    int answered = 0;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&answered] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++answered;
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
    });
    answerer.start(5);
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 1; }, kRunLimitMs));
    // The worker ends without the window: no events are handled until it has.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    while (dlg.m_run.IsRunning() && std::chrono::steady_clock::now() < until) {
        QTest::qSleep(1);
    }
    ASSERT_FALSE(dlg.m_run.IsRunning());
    ASSERT_EQ(dlg.m_nRunsEnded, 0);
    QTest::mouseClick(update, Qt::LeftButton);
    if (dlg.m_run.IsRunning()) {
        // The window would now wait for this run at the first end's message, and the run for
        // the window: end the process rather than hang.
        ADD_FAILURE() << "a second run started before the first one's end was handled";
        emulator.Wait(std::chrono::milliseconds(0)); // ended, not left behind
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_nRunsEnded == 1; }, 5000));
    // Now the press is taken.
    QTest::mouseClick(update, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_nRunsEnded == 2; }, kRunLimitMs));
    EXPECT_EQ(answered, 2);
    answerer.stop();
    afxqt::DestroyDialogWindow(dlg);
    theApp.m_pMainWnd = nullptr;
    unsetenv("STB_UPDATE_COM1");
}

} // namespace
