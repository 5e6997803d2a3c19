// The whole update run over a pseudo-terminal against the box emulator: the bytes the box gets,
// the status texts, progress positions, button changes and messages in their order, and the
// release of the buffer and the port on every end.
#include "afxconsole.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One line per event of the dialog, so that whole sequences can be compared.
std::string Describe(const afxconsole::Event& e) {
    switch (e.kind) {
    case afxconsole::Event::Text:
        return e.nID == IDC_STATUS ? "status " + e.text.Str() : "text " + e.text.Str();
    case afxconsole::Event::Enable:
        return std::string(e.nValue != 0 ? "enable " : "disable ") + (e.nID == IDC_UPDATE ? "Update"
                                                                      : e.nID == IDC_SELECT
                                                                          ? "Select"
                                                                          : "?");
    case afxconsole::Event::Position:
        return "pos " + std::to_string(e.nValue);
    case afxconsole::Event::Range:
        return "range";
    case afxconsole::Event::MessageBox:
        return "box " + e.text.Str();
    }
    return "?";
}

class UpdateRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        afxconsole::CreateDialogWindow(m_dlg);
        afxconsole::ClearEvents();
    }
    void TearDown() override {
        if (m_dlg.m_run.IsRunning()) {
            m_dlg.m_run.RequestStop();
        }
        m_dlg.m_run.WaitEnded();
        afxconsole::SetObserver(nullptr);
    }

    // Writes the update file and starts the emulator expecting it, with the scenario's options.
    void StartBox(const std::vector<std::uint8_t>& file, std::vector<std::string> options) {
        m_file = m_dir.Write("flash.bin", file);
        m_flashOut = m_dir.Path() + "/flash-out.bin";
        // The port is reached through a link that goes away with the box: a pseudo-terminal's
        // number is reused at once by the next test's emulator, and a tool that reopens its
        // port after the box hung up must not find another box under the old name.
        const std::string link = m_dir.Path() + "/box-tty";
        options.insert(options.end(),
                       {"--image", m_file, "--flash-out", m_flashOut, "--link", link});
        m_box = std::make_unique<EmulatorProcess>(options);
        ASSERT_FALSE(m_box->PtyPath().empty()) << m_box->Output();
        // COM1 is the emulator's pseudo-terminal, as a technician's port would be.
        setenv("STB_UPDATE_COM1", link.c_str(), 1);
    }

    // Presses Update as the window does: row 0 (COM1), the file in the file box.
    void PressUpdate() {
        m_dlg.m_strFile = m_file.c_str();
        m_dlg.UpdateData(FALSE);
        m_dlg.m_ctlPort.SetCurSel(0);
        afxconsole::ClearEvents();
        m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    }

    // Waits for the run to end, and for the window to handle its end (a press of Update before
    // that is ignored); false when it did not end in time.
    bool WaitRunEnded(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (m_dlg.m_run.IsRunning()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        while (m_dlg.m_nRunsEnded != m_dlg.m_nRunsBegun) {
            if (Clock::now() > deadline) {
                return false;
            }
            afxconsole::PumpMessages(10ms);
        }
        return true;
    }

    std::vector<std::string> Events(bool withPositions = true) {
        std::vector<std::string> out;
        for (const auto& e : afxconsole::Events()) {
            if (withPositions || e.kind != afxconsole::Event::Position) {
                out.push_back(Describe(e));
            }
        }
        return out;
    }

    void ExpectRunReleasedEverything() {
        EXPECT_EQ(m_dlg.m_pImage, nullptr);
        EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(m_dlg.m_btnUpdate.IsWindowEnabled());
        EXPECT_TRUE(m_dlg.m_btnSelect.IsWindowEnabled());
    }

    TempDir m_dir;
    CUpdateDlg m_dlg;
    std::unique_ptr<EmulatorProcess> m_box;
    std::string m_file;
    std::string m_flashOut;
};

// What a search that finds no box shows, in order.
const std::vector<std::string> kNoBoxEvents = {"disable Select",
                                               "disable Update",
                                               "status Searching STB ...",
                                               "box Can not find STB !!",
                                               "status Can not find STB or version error",
                                               "enable Update",
                                               "enable Select"};

// The causes a failed transfer names under "Send File Error !!".
const std::string kNoAcknowledgement = "No acknowledgement from the box.";
const std::string kLineLost = "The line to the box was lost (adapter gone or write failed).";

std::vector<std::uint8_t> ImageWithPayload(std::size_t size, std::uint8_t headerLast = 28) {
    ImageRecipe recipe;
    recipe.headerLast = headerLast;
    recipe.payload = PatternPayload(size);
    return BuildImage(recipe);
}

TEST_F(UpdateRunTest, SuccessfulUpdateDeliversPayloadAndFiller) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(8192);
    const auto file = BuildImage(recipe);
    StartBox(file, {"--progress", "0,10,5,20,60,99", "--progress-interval-ms", "20"});
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));

    const std::vector<std::string> expected = {
        "disable Select",
        "disable Update",
        "status Searching STB ...",
        "pos 33",
        "status Transfering File... 33%",
        "pos 66",
        "status Transfering File... 66%",
        "pos 100",
        "status File Transfer Completed !",
        "status Check Transfered File ...",
        "status Erasing flash ....",
        "status Updating ... 10%",
        "pos 10",
        "status Updating ... 20%",
        "pos 20",
        "status Updating ... 60%",
        "pos 60",
        "status Updating ... 99%",
        "pos 99",
        "enable Update",
        "enable Select",
        "box Update Successful !!",
    };
    EXPECT_EQ(Events(), expected);
    ExpectRunReleasedEverything();
    EXPECT_EQ(m_dlg.m_nImageSize, 8192); // the payload size, once the stream was sent

    EXPECT_EQ(m_box->Wait(10s), 0) << m_box->Output();
    auto flashed = ReadFileBytes(m_flashOut);
    auto expectedFlash = recipe.payload;
    expectedFlash.insert(expectedFlash.end(), 4, 0);
    EXPECT_EQ(flashed, expectedFlash) << "the box must get the payload and four zero filler bytes";
}

TEST_F(UpdateRunTest, LargestHeaderAndReportAboveHundred) {
    // H = 255: the stream starts at file offset 256. A report of 200 ends the flash phase.
    ImageRecipe recipe;
    recipe.headerLast = 255;
    recipe.payload = PatternPayload(10);
    StartBox(BuildImage(recipe), {"--progress", "200", "--progress-interval-ms", "10"});
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    const auto events = Events();
    const std::vector<std::string> tail(events.end() - 5, events.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"status Updating ... 200%", "pos 100", "enable Update",
                                        "enable Select", "box Update Successful !!"}));
    // Without a full block the bar goes straight to 100 and no transfer percentage shows.
    for (const auto& e : events) {
        EXPECT_EQ(e.find("Transfering"), std::string::npos) << e;
    }
    EXPECT_EQ(m_box->Wait(10s), 0) << m_box->Output();
    auto expectedFlash = recipe.payload;
    expectedFlash.insert(expectedFlash.end(), 4, 0);
    EXPECT_EQ(ReadFileBytes(m_flashOut), expectedFlash);
}

TEST_F(UpdateRunTest, VersionErrorEndsTheSearchAtOnce) {
    StartBox(ImageWithPayload(100), {"--search-reply", "cc"});
    const auto start = Clock::now();
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(30s));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "disable Select", "disable Update", "status Searching STB ...",
                            "box STB Version Error!!", "status Can not find STB or version error",
                            "enable Update", "enable Select"}));
    ExpectRunReleasedEverything();
}

// Replies that never count as the box's answer. The search runs its 50 attempts and gives up; it
// never re-aligns its reads on a shifted reply.
struct NoAnswer {
    const char* name;
    std::vector<std::string> options;
    std::chrono::seconds ideal; // 50 attempts: 340 ms each on a silent line, 200 ms with a reply
};

void PrintTo(const NoAnswer& c, std::ostream* os) {
    *os << c.name;
}

class NoAnswerTest : public UpdateRunTest, public ::testing::WithParamInterface<NoAnswer> {};

TEST_P(NoAnswerTest, SearchGivesUpAfterFiftyAttempts) {
    StartBox(ImageWithPayload(100), GetParam().options);
    const auto start = Clock::now();
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    const auto took = Clock::now() - start;
    EXPECT_GT(took, GetParam().ideal * 8 / 10);
    EXPECT_LT(took, GetParam().ideal * 2 + 5s);
    EXPECT_EQ(m_dlg.m_nAttempts, 50);
    EXPECT_EQ(Events(), kNoBoxEvents);
    ExpectRunReleasedEverything();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NoAnswerTest,
    ::testing::Values(NoAnswer{"SilentLine", {"--search-reply", "none"}, 17s},
                      NoAnswer{"UnknownAnswerCode", {"--search-reply", "other"}, 10s},
                      NoAnswer{"ThirteenByteReply", {"--search-reply", "partial"}, 10s},
                      // The read finds the reply's byte 12 in its place 13; the reply's last
                      // byte (BB) is left for the next read, which gets nothing after it.
                      NoAnswer{"StrayByteAheadOfTheReply", {"--stray-bytes", "1"}, 17s}),
    [](const ::testing::TestParamInfo<NoAnswer>& param) { return std::string(param.param.name); });

TEST_F(UpdateRunTest, SearchOnAVanishedPortEndsAsPortLostAtOnce) {
    // The adapter is pulled after the first request: the search does not wait out its attempts
    // or its failed-write window, it ends as a search that found no box, the loss said under it.
    StartBox(ImageWithPayload(100), {"--unplug-after-bytes", "14"});
    PressUpdate();
    ASSERT_TRUE(m_box->WaitForOutput("hung up after 14 bytes", 20s)) << m_box->Output();
    const auto lost = Clock::now();
    ASSERT_TRUE(WaitRunEnded(60s));
    EXPECT_LT(Clock::now() - lost, 3s) << "generous for a loaded machine; ideal 0.35 s";
    EXPECT_EQ(m_dlg.m_outcome, RunOutcome::PortLost);
    EXPECT_EQ(m_dlg.m_endPhase, RunPhase::Searching);
    EXPECT_EQ(Events(), (std::vector<std::string>{"disable Select", "disable Update",
                                                  "status Searching STB ...",
                                                  "box Can not find STB !!\n" + kLineLost,
                                                  "status Can not find STB or version error",
                                                  "enable Update", "enable Select"}));
    ExpectRunReleasedEverything();
}

TEST_F(UpdateRunTest, DigestOnAVanishedPortEndsAsADigestErrorAtOnce) {
    // Pulled when the digest arrives: the run ends as a digest that got no echo, the loss said
    // under it, and the status is still the search's.
    StartBox(ImageWithPayload(100), {"--unplug-in", "digest"});
    PressUpdate();
    ASSERT_TRUE(m_box->WaitForOutput("hung up, as a pulled adapter", 20s)) << m_box->Output();
    const auto lost = Clock::now();
    ASSERT_TRUE(WaitRunEnded(60s));
    EXPECT_LT(Clock::now() - lost, 3s) << "generous for a loaded machine; ideal at once";
    EXPECT_EQ(m_dlg.m_outcome, RunOutcome::PortLost);
    EXPECT_EQ(m_dlg.m_endPhase, RunPhase::Digest);
    EXPECT_EQ(Events(), (std::vector<std::string>{"disable Select", "disable Update",
                                                  "status Searching STB ...",
                                                  "box Send Digest Error !!\n" + kLineLost,
                                                  "enable Update", "enable Select"}));
    ExpectRunReleasedEverything();
}

// Boxes found only after unanswered attempts; the count of the attempt that found them.
struct FoundLater {
    const char* name;
    std::vector<std::string> options;
    int attempts;
    const char* why;
};

void PrintTo(const FoundLater& c, std::ostream* os) {
    *os << c.name;
}

class FoundLaterTest : public UpdateRunTest, public ::testing::WithParamInterface<FoundLater> {};

TEST_P(FoundLaterTest, UpdateSucceeds) {
    auto options = GetParam().options;
    options.insert(options.end(), {"--progress", "99", "--progress-interval-ms", "10"});
    StartBox(ImageWithPayload(100), options);
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    EXPECT_EQ(m_dlg.m_nAttempts, GetParam().attempts) << GetParam().why;
    EXPECT_EQ(Events().back(), "box Update Successful !!");
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, FoundLaterTest,
    ::testing::Values(
        // The reply comes 400 ms after the request, when that attempt's read has given up.
        FoundLater{"LateReplyTakenByTheNextAttempt",
                   {"--reply-delay-ms", "400"},
                   1,
                   "found in the second attempt"},
        FoundLater{"AnswersOnlyItsThirdRequest",
                   {"--reply-on-attempt", "3"},
                   2,
                   "found in the third attempt"}),
    [](const ::testing::TestParamInfo<FoundLater>& param) {
        return std::string(param.param.name);
    });

TEST_F(UpdateRunTest, WrongEchoFailsTheDigest) {
    StartBox(ImageWithPayload(100), {"--echo", "wrong"});
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    // The buttons come back only after the message; the status is still the search's.
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "disable Select", "disable Update", "status Searching STB ...",
                            "box Send Digest Error !!", "enable Update", "enable Select"}));
    ExpectRunReleasedEverything();
}

TEST_F(UpdateRunTest, MissingOrReversedAcknowledgementFailsTheTransfer) {
    for (const char* ack : {"none", "01cc"}) {
        SCOPED_TRACE(ack);
        afxconsole::ClearEvents();
        StartBox(ImageWithPayload(5000), {"--ack", ack});
        PressUpdate();
        ASSERT_TRUE(WaitRunEnded(60s));
        const auto events = Events();
        const std::vector<std::string> tail(events.end() - 4, events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"status Check Transfered File ...",
                                                  "box Send File Error !!\n" + kNoAcknowledgement,
                                                  "enable Update", "enable Select"}));
        EXPECT_EQ(m_dlg.m_ctlProgress.GetPos(), 100);
        ExpectRunReleasedEverything();
        m_box.reset();
    }
}

TEST_F(UpdateRunTest, PortVanishingMidStreamEndsAsTransferError) {
    StartBox(ImageWithPayload(20000), {"--unplug-after-bytes", "6000"});
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    EXPECT_EQ(Events().at(Events().size() - 3), "box Send File Error !!\n" + kLineLost);
    ExpectRunReleasedEverything();
}

TEST_F(UpdateRunTest, FlashPhaseGivesUpWhenReportsStop) {
    m_dlg.m_nFlashReportLimitMs = 1500;
    StartBox(ImageWithPayload(100), {"--progress", "10,20", "--progress-interval-ms", "10"});
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    const auto events = Events();
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(
        tail,
        (std::vector<std::string>{
            "pos 20", "box Send File Error !!\nThe box stopped reporting flash progress for 1.5 s.",
            "enable Update", "enable Select"}));
    ExpectRunReleasedEverything();
}

TEST_F(UpdateRunTest, StopEndsTheRunQuietlyWithinHalfASecond) {
    // Stop once in the search, once in the flash phase.
    for (const std::string phase : {"Searching STB ...", "Erasing flash ...."}) {
        SCOPED_TRACE(phase);
        afxconsole::ClearEvents();
        StartBox(ImageWithPayload(100),
                 {"--search-reply", phase == "Searching STB ..." ? "none" : "bb", "--progress",
                  "10", "--progress-interval-ms", "60000"});
        PressUpdate();
        const auto seen = [&] {
            for (const auto& e : Events()) {
                if (e == "status " + phase) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = Clock::now() + 20s;
        while (!seen() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(seen());
        std::this_thread::sleep_for(300ms);
        const auto stopAt = Clock::now();
        m_dlg.m_run.RequestStop();
        ASSERT_TRUE(WaitRunEnded(5s));
        EXPECT_LT(Clock::now() - stopAt, 1500ms) << "generous for a loaded machine; ideal 0.5 s";
        for (const auto& e : Events()) {
            EXPECT_NE(e.rfind("box ", 0), 0u) << "no message box on a stopped run: " << e;
        }
        ExpectRunReleasedEverything();
        m_box.reset();
    }
}

// A run that ends while "Stop and exit?" is open withdraws the question before its own message;
// a withdrawn question counts as No, so the window stays.
TEST_F(UpdateRunTest, RunEndingWithdrawsTheOpenQuestion) {
    StartBox(ImageWithPayload(100), {"--search-reply", "cc", "--reply-delay-ms", "1000"});
    int heldUnderTheMessage = -1;
    afxconsole::SetObserver([&heldUnderTheMessage](const afxconsole::Event& e) {
        if (e.kind == afxconsole::Event::MessageBox && e.text == "STB Version Error!!") {
            heldUnderTheMessage = afxconsole::HeldQuestions();
        }
    });
    afxconsole::SetYesNoAnswer(afxconsole::kHoldQuestion);
    PressUpdate();
    // The user presses Exit and does not answer.
    auto exit = std::async(std::launch::async, [this] {
        m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    const bool withdrawn = exit.wait_for(20s) == std::future_status::ready;
    ASSERT_TRUE(WaitRunEnded(20s));
    afxconsole::SetYesNoAnswer(IDYES);
    if (!withdrawn) {
        AfxWithdrawQuestion(&m_dlg); // lets the waiting thread go before the test ends
        FAIL() << "the question stayed open after the run ended";
    }
    EXPECT_EQ(heldUnderTheMessage, 0) << "the run's message came before the withdrawal";
    const auto events = Events(false);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "box An update is in progress. Stopping now may leave the box unusable. "
                         "Stop and exit?"),
              1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "box STB Version Error!!"), 1);
    EXPECT_FALSE(m_dlg.m_bCloseAfterRun) << "a withdrawn question counts as No";
    EXPECT_FALSE(m_dlg.m_run.StopRequested());
    ExpectRunReleasedEverything();
}

TEST_F(UpdateRunTest, RejectedFileLeavesButtonsAlone) {
    const auto good = ImageWithPayload(100);
    StartBox(good, {"--progress", "99", "--progress-interval-ms", "10"});
    auto bad = good;
    bad[40] ^= 0xFF;
    const std::string goodPath = m_file;
    m_file = m_dir.Write("bad.bin", bad);
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(30s));
    EXPECT_EQ(Events(), (std::vector<std::string>{"box Check File CRC Failed !!\n",
                                                  "box Open File Failed !!"}));
    EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_dlg.m_pImage, nullptr);
    // A new Update can start at once and succeed with a good file.
    m_file = goodPath;
    PressUpdate();
    ASSERT_TRUE(WaitRunEnded(60s));
    EXPECT_EQ(Events().back(), "box Update Successful !!");
}

TEST_F(UpdateRunTest, SecondUpdateDuringARunIsIgnored) {
    StartBox(ImageWithPayload(100), {"--search-reply", "none"});
    PressUpdate();
    ASSERT_TRUE(m_dlg.m_run.IsRunning());
    // The port is in use by the run: a second press must not touch it or start anything.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SELECT, BN_CLICKED), 0);
    std::this_thread::sleep_for(500ms);
    for (const auto& e : Events()) {
        EXPECT_EQ(e.find("Open COM"), std::string::npos) << e;
        EXPECT_NE(e.rfind("text ", 0), 0u) << "Select must not touch the file box: " << e;
    }
    m_dlg.m_run.RequestStop();
    ASSERT_TRUE(WaitRunEnded(5s));
}

TEST_F(UpdateRunTest, PortThatCannotOpenIsReported) {
    setenv("STB_UPDATE_COM4", (m_dir.Path() + "/no-such-port").c_str(), 1);
    m_dlg.m_ctlPort.SetCurSel(3);
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    EXPECT_FALSE(m_dlg.m_run.IsRunning());
    EXPECT_EQ(m_dlg.m_strPort, "COM4");
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"box Open COM4 Failed !!\nNo such port. COM4 is " +
                                        m_dir.Path() + "/no-such-port, as STB_UPDATE_COM4 says."}));
}

} // namespace
