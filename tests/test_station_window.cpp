// stb-update-station with real Qt widgets on the offscreen platform: the window against its
// template, a station of four channels against box emulators (rows turning green or red, counts,
// records, no message box per box), Stop with an update in progress, and the settings the
// window remembers (command-line presets excepted).
#include "afxqt.h"
#include "box_series.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "minisign_tool.h"
#include "port_link.h"
#include "pty_pair.h"
#include "station_dlg.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <set>

// Qt's texts in test messages.
std::ostream& operator<<(std::ostream& os, const QString& s) {
    return os << s.toStdString();
}

namespace {

// The presets a station window is opened with: its rows' ports, its file and its record file.
CStationPresets Presets(std::vector<std::string> ports, std::string file, std::string record) {
    CStationPresets presets;
    presets.ports = std::move(ports);
    presets.file = std::move(file);
    presets.recordPath = std::move(record);
    return presets;
}

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRunLimitMs = 120000; // generous: a loaded two-core machine
// Longer than the station's 2 s absence rule, with room for a loaded machine.
constexpr char kSwapMs[] = "4000";

CWinApp g_app("stb-update-station");

// Answers each message box that comes up, whatever event loop runs at the time.
class BoxWatcher {
public:
    explicit BoxWatcher(int nAnswer) : m_nAnswer(nAnswer) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box == m_last) {
            return;
        }
        m_last = box;
        m_texts.push_back(box->text().toStdString());
        QAbstractButton* button = box->button(m_nAnswer == IDYES  ? QMessageBox::Yes
                                              : m_nAnswer == IDNO ? QMessageBox::No
                                                                  : QMessageBox::Ok);
        if (button == nullptr) {
            button = box->button(QMessageBox::Ok);
        }
        if (button != nullptr) {
            button->click();
        }
    }
    int m_nAnswer;
    QTimer m_timer;
    QPointer<QMessageBox> m_last;
    std::vector<std::string> m_texts;
};

// Holds the next question open, as an operator who has not answered yet: while it is open,
// `during` is called; the question is answered `answer` once `release` says so.
class HeldQuestion {
public:
    HeldQuestion(int answer, std::function<bool()> release, std::function<void()> during)
        : m_answer(answer), m_release(std::move(release)), m_during(std::move(during)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(20);
    }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        if (box != m_box) {
            m_box = box;
            m_texts.push_back(box->text().toStdString());
        }
        m_during();
        if (m_release()) {
            box->button(m_answer == IDYES ? QMessageBox::Yes : QMessageBox::No)->click();
        }
    }
    int m_answer;
    std::function<bool()> m_release;
    std::function<void()> m_during;
    QTimer m_timer;
    QPointer<QMessageBox> m_box;
    std::vector<std::string> m_texts;
};

std::vector<json> ReadRecords(const std::string& path) {
    std::ifstream in(path);
    std::vector<json> records;
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << line;
        if (!record.is_discarded()) {
            records.push_back(record);
        }
    }
    return records;
}

QColor Qc(COLORREF c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

class StationWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test opens the window as for the first time: what an earlier one left in the
        // settings (an operator, a file) is not this one's.
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") +
                      "/stb-update/stb-update-station.ini");
        ImageRecipe recipe;
        recipe.payload = PatternPayload(12000, 5);
        m_file = m_dir.Write("flash.bin", BuildImage(recipe));
    }

    void TearDown() override { Close(); }

    void Open(CStationPresets presets,
              std::function<std::vector<CPortInfo>()> listPorts = ListSerialPorts) {
        // The station's key and head go to a state folder of the test's own.
        if (presets.service.stateDir.empty()) {
            presets.service.stateDir = m_dir.Path() + "/state";
        }
        m_dlg = std::make_unique<CStationDlg>(std::move(presets));
        m_dlg->m_pfnListPorts = std::move(listPorts);
        g_app.m_pMainWnd = m_dlg.get();
        m_window = afxqt::CreateDialogWindow(*m_dlg);
        ASSERT_NE(m_window, nullptr);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window));
    }

    void Close() {
        if (!m_dlg) {
            return;
        }
        if (m_dlg->IsRunning()) {
            BoxWatcher yes(IDYES);
            QTest::mouseClick(Button(IDCANCEL), Qt::LeftButton);
            EXPECT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
        }
        if (m_dlg->ServicePort() != 0) {
            // A served station's core (and its channels' windows) lives as long as the window
            // is open: Exit ends it, as the operator would.
            QTest::mouseClick(Button(IDCANCEL), Qt::LeftButton);
            EXPECT_EQ(m_dlg->ServicePort(), 0);
        }
        afxqt::DestroyDialogWindow(*m_dlg);
        g_app.m_pMainWnd = nullptr;
        m_dlg.reset();
    }

    template <class W> W* Control(int nID) {
        return qobject_cast<W*>(afxqt::WidgetOf(m_dlg->GetDlgItemHandle(nID)));
    }
    QPushButton* Button(int nID) { return Control<QPushButton>(nID); }
    QLabel* State(int row) { return Control<QLabel>(IDC_ST_STATE1 + row); }

    std::string AddBoxes(const std::string& name, int boxes, std::vector<std::string> extra = {}) {
        return StartBoxSeries(m_boxes, m_dir, name, m_file, kSwapMs, boxes, extra);
    }

    std::string Record() const { return m_dir.Path() + "/records.jsonl"; }

    // What a wait that ran out saw: each row's state and each box series' own account.
    std::string Story() {
        std::string story = m_dlg ? m_dlg->Total().Text() : std::string();
        if (m_dlg) {
            story += "\nbanner: " + Control<QLabel>(IDC_ST_BANNER)->text().toStdString();
        }
        for (int row = 0; m_dlg && row < kStationRows; ++row) {
            story += "\nrow " + std::to_string(row + 1) + ": " + State(row)->text().toStdString();
        }
        for (std::size_t i = 0; i < m_boxes.size(); ++i) {
            story += "\n--- box series " + std::to_string(i + 1) + " ---\n" + m_boxes[i]->Output();
        }
        return story;
    }

    TempDir m_dir;
    std::string m_file;
    std::vector<std::unique_ptr<EmulatorProcess>> m_boxes;
    std::unique_ptr<CStationDlg> m_dlg;
    QDialog* m_window = nullptr;
};

TEST_F(StationWindowTest, WindowFollowsItsTemplate) {
    // No present ports: the fixed rows alone.
    Open(CStationPresets{}, [] { return std::vector<CPortInfo>(); });
    EXPECT_EQ(m_window->windowTitle(), "stb-update station");
    EXPECT_EQ(Button(IDC_ST_START)->text(), "&Start");
    EXPECT_EQ(Button(IDC_ST_STOP)->text(), "S&top");
    EXPECT_EQ(Button(IDCANCEL)->text(), "E&xit");
    EXPECT_TRUE(Button(IDC_ST_START)->isDefault());
    EXPECT_FALSE(Button(IDC_ST_STOP)->isDefault());
    // Nothing to stop while idle.
    EXPECT_TRUE(Button(IDC_ST_START)->isEnabled());
    EXPECT_FALSE(Button(IDC_ST_STOP)->isEnabled());
    for (int row = 0; row < kStationRows; ++row) {
        SCOPED_TRACE(row);
        auto* enable = Control<QCheckBox>(IDC_ST_ENABLE1 + row);
        ASSERT_NE(enable, nullptr);
        EXPECT_EQ(enable->text(), QString::number(row + 1));
        auto* port = Control<QComboBox>(IDC_ST_PORT1 + row);
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->count(), 8);
        EXPECT_EQ(port->itemText(0), "COM1");
        EXPECT_EQ(port->itemText(7), "COM8");
        EXPECT_NE(Control<QProgressBar>(IDC_ST_PROGRESS1 + row), nullptr);
        for (int nID : {IDC_ST_STATE1, IDC_ST_TIME1, IDC_ST_GOOD1, IDC_ST_FAILED1}) {
            EXPECT_NE(Control<QLabel>(nID + row), nullptr) << nID;
        }
    }
    // The default record file is in the documents folder.
    EXPECT_TRUE(Control<QLineEdit>(IDC_ST_RECORD)->text().endsWith("/stb-update-records.jsonl"));

    // Tab runs through the file, the record file, the operator, the rows, then the buttons.
    // The serial field and its button work only while the station runs.
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_SERIAL)->isEnabled());
    EXPECT_FALSE(Button(IDC_ST_GIVE_SERIAL)->isEnabled());
    std::vector<QWidget*> order = {Control<QLineEdit>(IDC_ST_FILE), Button(IDC_ST_SELECT),
                                   Control<QLineEdit>(IDC_ST_RECORD), Button(IDC_ST_SELECT_RECORD),
                                   Control<QLineEdit>(IDC_ST_OPERATOR)};
    for (int row = 0; row < kStationRows; ++row) {
        order.push_back(Control<QCheckBox>(IDC_ST_ENABLE1 + row));
        order.push_back(Control<QComboBox>(IDC_ST_PORT1 + row));
    }
    order.push_back(Button(IDC_ST_START));
    order.push_back(Button(IDCANCEL)); // Stop is disabled while idle
    order.front()->setFocus(Qt::TabFocusReason);
    for (std::size_t i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        const bool owned = focus == order[i] || order[i]->isAncestorOf(focus);
        EXPECT_TRUE(owned) << "tab stop " << i;
    }
}

TEST_F(StationWindowTest, FourChannelsTurnGreenOrRedAndCount) {
    // The second series refuses its second box and takes a third; the others take two each.
    const std::vector<std::string> ports = {
        AddBoxes("a", 2), AddBoxes("b", 3, {"--fail-box", "2", "--search-reply", "cc"}),
        AddBoxes("c", 2), AddBoxes("d", 2)};
    Open(Presets(ports, m_file, Record()));
    BoxWatcher watcher(IDOK);
    // The presets fill the first rows and leave the others off.
    for (int row = 0; row < kStationRows; ++row) {
        EXPECT_EQ(Control<QCheckBox>(IDC_ST_ENABLE1 + row)->isChecked(), row < 4);
    }
    EXPECT_EQ(Control<QComboBox>(IDC_ST_PORT1 + 1)->currentText().toStdString(), ports[1]);
    const QString screenshots = QString::fromUtf8(STB_SCREENSHOT_DIR);
    QDir().mkpath(screenshots);
    m_window->grab().save(QDir(screenshots).filePath("stb-update-station-idle.png"));

    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(m_dlg->IsRunning());
    // Locked while the station runs.
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_RECORD)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(IDC_ST_PORT1)->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(IDC_ST_ENABLE1)->isEnabled());
    EXPECT_FALSE(Button(IDC_ST_START)->isEnabled());
    EXPECT_TRUE(Button(IDC_ST_STOP)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
    EXPECT_EQ(State(5)->text(), "off");
    const QString facts = Control<QLabel>(IDC_ST_FILEINFO)->text();
    EXPECT_TRUE(facts.startsWith("12029 bytes, target 01020304050607, image CRC ")) << facts;

    // Every state a row shows, with its colours, as the station goes.
    std::map<int, std::set<std::pair<std::string, QRgb>>> seen;
    bool pictured = false;
    const auto look = [&] {
        for (int row = 0; row < 4; ++row) {
            QLabel* label = State(row);
            const QRgb back = label->autoFillBackground()
                                  ? label->palette().color(QPalette::Window).rgb()
                                  : QRgb(0);
            std::string text = label->text().toStdString();
            const std::size_t space = text.find(' ');
            if (text.rfind("sending", 0) == 0 || text.rfind("flashing", 0) == 0) {
                text = text.substr(0, space);
            }
            seen[row].insert({text, back});
        }
        // Mid-run: boxes done on some rows, the others still at it.
        if (!pictured && m_dlg->Total().boxes >= 2) {
            pictured = true;
            m_window->grab().save(QDir(screenshots).filePath("stb-update-station-running.png"));
        }
        return m_dlg->Total().boxes >= 9;
    };
    ASSERT_TRUE(QTest::qWaitFor(look, kRunLimitMs)) << Story();
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        EXPECT_EQ(m_boxes[i]->Wait(30s), i == 1 ? 1 : 0) << m_boxes[i]->Output();
    }
    // No message box for any box.
    EXPECT_TRUE(watcher.Texts().empty()) << watcher.Texts().front();

    const QRgb green = Qc(StateColors(station::ChannelState::Ok).back).rgb();
    const QRgb red = Qc(StateColors(station::ChannelState::Failed).back).rgb();
    const QRgb blue = Qc(StateColors(station::ChannelState::Sending).back).rgb();
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(seen[row].count({"OK - remove box", green})) << seen[row].size();
        EXPECT_TRUE(seen[row].count({"sending", blue}) || seen[row].count({"flashing", blue}));
        bool red_failed = false;
        for (const auto& [text, colour] : seen[row]) {
            if (text.rfind("FAILED", 0) == 0) {
                EXPECT_EQ(colour, red) << text;
                EXPECT_NE(text.find("remove box"), std::string::npos) << text;
                red_failed = true;
            }
        }
        std::string states;
        for (const auto& [text, colour] : seen[row]) {
            states += text + "; ";
        }
        EXPECT_EQ(red_failed, row == 1) << states;
        EXPECT_EQ(Control<QLabel>(IDC_ST_GOOD1 + row)->text(), "2");
        EXPECT_EQ(Control<QLabel>(IDC_ST_FAILED1 + row)->text(), row == 1 ? "1" : "0");
    }
    EXPECT_TRUE(
        Control<QLabel>(IDC_ST_TOTAL)->text().startsWith("Total: 9 boxes, 8 good, 1 failed"))
        << Control<QLabel>(IDC_ST_TOTAL)->text();
    // Nine boxes in a few seconds say nothing yet of an hour's rate.
    EXPECT_FALSE(Control<QLabel>(IDC_ST_TOTAL)->text().contains("boxes per hour"))
        << Control<QLabel>(IDC_ST_TOTAL)->text();

    std::map<std::string, std::vector<std::string>> outcomes;
    for (const json& r : ReadRecords(Record())) {
        outcomes[r["port"]].push_back(r["outcome"]);
        EXPECT_EQ(r["file"], m_file);
        EXPECT_EQ(r["target_id"], "01020304050607");
        EXPECT_EQ(facts.right(8).toLower().toStdString(), r["image_crc"]);
    }
    EXPECT_EQ(outcomes[ports[0]], (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(outcomes[ports[1]], (std::vector<std::string>{"ok", "version-error", "ok"}));
    EXPECT_EQ(outcomes[ports[2]], (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(outcomes[ports[3]], (std::vector<std::string>{"ok", "ok"}));

    // The emulators are gone: their rows wait for their ports, in amber; Stop ends the station
    // at once.
    const QRgb amber = Qc(StateColors(station::ChannelState::PortMissing).back).rgb();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (int row = 0; row < 4; ++row) {
                if (State(row)->text() != "port missing" ||
                    State(row)->palette().color(QPalette::Window).rgb() != amber) {
                    return false;
                }
            }
            return true;
        },
        kRunLimitMs));
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
    EXPECT_TRUE(Button(IDC_ST_START)->isEnabled());
    EXPECT_TRUE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
    EXPECT_TRUE(watcher.Texts().empty());
}

TEST_F(StationWindowTest, StopLetsTheUpdateFinishAndAgainAbortsIt) {
    const std::string port = AddBoxes("slow", 2, {"--progress-interval-ms", "400"});
    Open(Presets({port}, m_file, Record()));
    BoxWatcher yes(IDYES);
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return State(0)->text().startsWith("flashing"); }, kRunLimitMs))
        << State(0)->text();
    // Once: no box is armed again, the update in progress goes on.
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    EXPECT_TRUE(m_dlg->IsStopping());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
    EXPECT_TRUE(yes.Texts().empty());
    EXPECT_EQ(State(0)->text(), "OK - remove box");

    // Started again, the second box; Stop twice asks, and Yes aborts the update.
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return State(0)->text().startsWith("flashing"); }, kRunLimitMs))
        << State(0)->text();
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
    ASSERT_EQ(yes.Texts().size(), 1u);
    EXPECT_NE(yes.Texts()[0].find("Abort"), std::string::npos) << yes.Texts()[0];

    std::vector<std::string> outcomes;
    for (const json& r : ReadRecords(Record())) {
        outcomes.push_back(r["outcome"]);
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "stopped"}));
}

// A record file that stops taking records: a banner says so, no box is armed, the rows go on
// (no message box stops them); once the file takes records again the banner goes and the
// station takes the next box.
TEST_F(StationWindowTest, RecordFaultIsABannerAndTheRowsGoOn) {
    const std::string port = m_dir.Path() + "/a";
    // The next box only after the fault is mended: one put in while arming is held is taken for
    // the box that was updated.
    m_boxes.push_back(std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--boxes", "2", "--image", m_file, "--swap-ms", "20000",
                                 "--link", port, "--progress-interval-ms", "150"}));
    Open(Presets({port}, m_file, Record()));
    BoxWatcher ok(IDOK);
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return State(0)->text().startsWith("flashing"); }, kRunLimitMs))
        << State(0)->text();
    std::remove(Record().c_str());
    ASSERT_EQ(mkdir(Record().c_str(), 0755), 0);

    QLabel* banner = Control<QLabel>(IDC_ST_BANNER);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->text().isEmpty(); }, kRunLimitMs));
    EXPECT_TRUE(banner->text().contains("Records cannot be written")) << banner->text();
    EXPECT_TRUE(banner->text().contains("1 record waits")) << banner->text();
    EXPECT_EQ(banner->palette().color(QPalette::Window).rgb(), Qc(RGB(0xC6, 0x28, 0x28)).rgb());
    // The row tells its box's result, and holds it: no search for a next box.
    EXPECT_TRUE(QTest::qWaitFor([this] { return State(0)->text() == "OK - remove box"; }, 10000))
        << State(0)->text();
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 4500) {
        QTest::qWait(100);
        ASSERT_EQ(State(0)->text(), "OK - remove box");
    }
    EXPECT_TRUE(ok.Texts().empty()) << ok.Texts().front();

    ASSERT_EQ(rmdir(Record().c_str()), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return banner->text().isEmpty(); }, kRunLimitMs))
        << banner->text();
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << Story();
    EXPECT_EQ(ReadRecords(Record()).size(), 2u);
}

// While the Exit question is open no box is armed; No goes on where the station was.
TEST_F(StationWindowTest, ExitQuestionHoldsArmingAndNoResumes) {
    const std::string port = m_dir.Path() + "/a";
    m_boxes.push_back(std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--boxes", "2", "--image", m_file, "--swap-ms", "20000",
                                 "--link", port, "--progress-interval-ms", "300"}));
    Open(Presets({port}, m_file, Record()));
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return State(0)->text().startsWith("flashing"); }, kRunLimitMs))
        << State(0)->text();
    // Asked during the update; the box ends while the question is open, and stays put.
    QElapsedTimer okFor;
    std::set<std::string> seen;
    HeldQuestion no(
        IDNO, [&] { return okFor.isValid() && okFor.elapsed() > 4500; },
        [&] {
            const std::string text = State(0)->text().toStdString();
            if (!okFor.isValid() && text == "OK - remove box") {
                okFor.start();
            }
            if (okFor.isValid()) {
                seen.insert(text);
            }
        });
    QTest::mouseClick(Button(IDCANCEL), Qt::LeftButton);
    ASSERT_EQ(no.Texts().size(), 1u);
    EXPECT_NE(no.Texts()[0].find("Stop and exit?"), std::string::npos) << no.Texts()[0];
    EXPECT_EQ(seen, (std::set<std::string>{"OK - remove box"}));
    // No: the station goes on and takes the next box.
    EXPECT_TRUE(m_dlg->IsRunning());
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << Story();
}

// Start checks the file once: a rejected file shows its messages, and nothing starts.
TEST_F(StationWindowTest, RejectedFileShowsItsMessagesAndNothingStarts) {
    std::vector<std::uint8_t> badHead = BuildImage(ImageRecipe{});
    badHead[3] ^= 0x01; // a header byte changed, its CRC not
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"missing", m_dir.Path() + "/missing.bin", {"Open File Failed !!\nno such file"}},
        {"header CRC",
         m_dir.Write("bad-head.bin", badHead),
         {"Check Head CRC Failed !!\n", "Open File Failed !!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(Presets({m_dir.Path() + "/no-port"}, c.file, Record()));
        BoxWatcher watcher(IDOK);
        QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.Texts().size() >= c.messages.size(); },
                                    kRunLimitMs));
        QTest::qWait(200); // no further message follows
        EXPECT_EQ(watcher.Texts(), c.messages);
        EXPECT_FALSE(m_dlg->IsRunning());
        EXPECT_EQ(m_dlg->ChannelOf(0), nullptr);
        EXPECT_TRUE(Button(IDC_ST_START)->isEnabled());
        EXPECT_FALSE(Button(IDC_ST_STOP)->isEnabled());
        EXPECT_TRUE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
        EXPECT_TRUE(Control<QLabel>(IDC_ST_FILEINFO)->text().isEmpty());
        EXPECT_TRUE(State(0)->text().isEmpty()) << State(0)->text();
        EXPECT_FALSE(QFile::exists(QString::fromStdString(Record()))) << "a record file was made";
        Close();
    }
}

// With a trusted release key, Start refuses an unsigned file with a message box that says why
// (no port opened, no record); signed, the file's facts name the signer and so do the records.
TEST_F(StationWindowTest, TrustedKeyRefusesAnUnsignedFileAndNamesTheSigner) {
    const auto key = minisigntool::MakeKey(m_dir.Path(), "release");
    ASSERT_FALSE(key.pub.empty());
    const std::string port = AddBoxes("signed", 1);
    CStationPresets presets = Presets({port}, m_file, Record());
    std::string error;
    ASSERT_TRUE(ParseStationArguments({"--trusted-key", key.pub.c_str()}, presets, error)) << error;
    Open(presets);
    {
        BoxWatcher watcher(IDOK);
        QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.Texts().empty(); }, kRunLimitMs));
        EXPECT_EQ(watcher.Texts()[0].rfind("Open File Failed !!\nnot signed: its signature", 0), 0u)
            << watcher.Texts()[0];
        EXPECT_FALSE(m_dlg->IsRunning());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(Record())));
    }
    ASSERT_TRUE(minisigntool::Sign(key, m_file, false, "fw 3.2.1 release"));
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    const std::string id = minisigntool::KeyIdOf(key.pub);
    EXPECT_TRUE(
        Control<QLabel>(IDC_ST_FILEINFO)
            ->text()
            .endsWith(QString::fromStdString(", signed by key " + id + ": fw 3.2.1 release")))
        << Control<QLabel>(IDC_ST_FILEINFO)->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([this] { return ReadRecords(Record()).size() == 1; }, kRunLimitMs));
    const json record = ReadRecords(Record())[0];
    EXPECT_EQ(record["signer_key_id"], id);
    EXPECT_EQ(record["signed_comment"], "fw 3.2.1 release");
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
}

// The Operator field goes into every record: a control character in it (an escape sequence, a
// tab) is said in a message box and nothing starts; the spaces and line end a scanner leaves
// around a name are no part of it.
TEST_F(StationWindowTest, OperatorWithAControlCharacterStartsNothing) {
    struct Case {
        const char* name;
        QString text;
        bool starts;
    };
    const Case cases[] = {
        {"an escape sequence", QString::fromUtf8("Ann\x1B[2J"), false},
        {"a tab inside", QString::fromUtf8("Ann\tLee"), false},
        {"a line end around it", QString::fromUtf8(" J\xC3\xB6rg\r\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(Presets({m_dir.Path() + "/no-port"}, m_file, Record()));
        Control<QLineEdit>(IDC_ST_OPERATOR)->setText(c.text);
        BoxWatcher watcher(IDOK);
        QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
        if (c.starts) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return m_dlg->IsRunning(); }, kRunLimitMs));
            EXPECT_TRUE(watcher.Texts().empty());
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !watcher.Texts().empty(); }, kRunLimitMs));
            ASSERT_EQ(watcher.Texts().size(), 1u);
            EXPECT_NE(watcher.Texts()[0].find("Operator: the name holds a control character"),
                      std::string::npos)
                << watcher.Texts()[0];
            EXPECT_FALSE(m_dlg->IsRunning());
            EXPECT_EQ(m_dlg->ChannelOf(0), nullptr);
            EXPECT_FALSE(QFile::exists(QString::fromStdString(Record()))) << "a record file";
        }
        Close();
        std::remove(Record().c_str());
    }
}

TEST_F(StationWindowTest, RowsListThePresentPortsBelowTheFixedOnes) {
    std::vector<CPortInfo> present(2);
    present[0].strName = "/dev/ttyUSB7";
    present[0].strDescription = "Test adapter";
    present[1].strName = "COM3"; // opened by a fixed row already
    Open(CStationPresets{}, [&present] { return present; });
    for (int row = 0; row < kStationRows; ++row) {
        auto* port = Control<QComboBox>(IDC_ST_PORT1 + row);
        ASSERT_EQ(port->count(), 9) << row;
        EXPECT_EQ(port->itemText(8).toStdString(), PortRowText(present[0]));
    }
    Control<QComboBox>(IDC_ST_PORT1 + 2)->setCurrentIndex(8);
    EXPECT_EQ(m_dlg->RowPortName(2), "/dev/ttyUSB7");
    EXPECT_EQ(m_dlg->RowPortName(1), "COM2");
    // The adapter goes: its row keeps the name, to be tried when it is back.
    present.erase(present.begin());
    m_dlg->RefreshPortLists();
    EXPECT_EQ(Control<QComboBox>(IDC_ST_PORT1 + 2)->count(), 8);
    EXPECT_EQ(m_dlg->RowPortName(2), "/dev/ttyUSB7");
}

TEST_F(StationWindowTest, SettingsAreRememberedButNotThePresets) {
    const std::string file = m_dir.Path() + "/remembered.bin";
    const std::string records = m_dir.Path() + "/remembered.jsonl";
    Open(CStationPresets{});
    Control<QLineEdit>(IDC_ST_FILE)->setText(QString::fromStdString(file));
    Control<QLineEdit>(IDC_ST_RECORD)->setText(QString::fromStdString(records));
    Control<QCheckBox>(IDC_ST_ENABLE1 + 2)->setChecked(true);
    Control<QComboBox>(IDC_ST_PORT1 + 2)->setCurrentIndex(4);
    QTest::mouseClick(Button(IDCANCEL), Qt::LeftButton);
    Close();
    const QString ini =
        qEnvironmentVariable("XDG_CONFIG_HOME") + "/stb-update/stb-update-station.ini";
    EXPECT_TRUE(QFile::exists(ini)) << ini;

    const auto expectRemembered = [&] {
        EXPECT_EQ(Control<QLineEdit>(IDC_ST_FILE)->text().toStdString(), file);
        EXPECT_EQ(Control<QLineEdit>(IDC_ST_RECORD)->text().toStdString(), records);
        EXPECT_TRUE(Control<QCheckBox>(IDC_ST_ENABLE1 + 2)->isChecked());
        EXPECT_EQ(Control<QComboBox>(IDC_ST_PORT1 + 2)->currentText(), "COM5");
    };
    Open(CStationPresets{});
    expectRemembered();
    Close();

    // Presets for one run: shown, used, never written back.
    Open(Presets({"/dev/preset0", "/dev/preset1"}, "/tmp/preset.bin", ""));
    EXPECT_EQ(Control<QLineEdit>(IDC_ST_FILE)->text(), "/tmp/preset.bin");
    EXPECT_EQ(Control<QComboBox>(IDC_ST_PORT1 + 1)->currentText(), "/dev/preset1");
    EXPECT_TRUE(Control<QCheckBox>(IDC_ST_ENABLE1 + 1)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(IDC_ST_ENABLE1 + 2)->isChecked());
    QTest::mouseClick(Button(IDCANCEL), Qt::LeftButton);
    Close();
    Open(CStationPresets{});
    expectRemembered();
}

// --require-serial: no row searches for a box until its serial is given. A scanner types the
// serial into the serial field and ends it with Enter: it lands in the row under the mouse
// pointer, else in the next row waiting for one.
TEST_F(StationWindowTest, ScannedSerialsLandInTheRowUnderThePointerElseTheNextWaiting) {
    // A second box each, so that the lines stay after the first.
    const std::string a = AddBoxes("a", 2);
    const std::string b = AddBoxes("b", 2);
    CStationPresets presets;
    presets.file = m_file;
    presets.recordPath = Record();
    presets.slotRows = {{"A1", a}, {"B1", b}};
    presets.operatorName = "Ann";
    presets.requireSerial = true;
    Open(presets);
    BoxWatcher watcher(IDOK);
    EXPECT_EQ(Control<QComboBox>(IDC_ST_PORT1 + 1)->currentText().toStdString(), "B1=" + b);
    EXPECT_EQ(m_dlg->RowSlotName(1), "B1");
    EXPECT_EQ(m_dlg->RowPortName(1), b);
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(m_dlg->IsRunning());
    auto* serial = Control<QLineEdit>(IDC_ST_SERIAL);
    EXPECT_TRUE(serial->hasFocus());
    EXPECT_TRUE(Button(IDC_ST_GIVE_SERIAL)->isDefault());
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_OPERATOR)->isEnabled());

    // Both rows wait for their serials, and nothing is searched for meanwhile.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return State(0)->text() == "scan serial" && State(1)->text() == "scan serial"; },
        kRunLimitMs))
        << State(0)->text() << " / " << State(1)->text();
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 3000) {
        QTest::qWait(100);
        ASSERT_EQ(State(0)->text(), "scan serial");
        ASSERT_EQ(State(1)->text(), "scan serial");
    }

    // Pointed at the second row: its serial, and its box is updated.
    QCursor::setPos(State(1)->mapToGlobal(State(1)->rect().center()));
    QTest::keyClicks(serial, "SN-B");
    QTest::keyClick(serial, Qt::Key_Return);
    EXPECT_TRUE(serial->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([this] { return State(1)->text().startsWith("OK - remove box"); },
                                kRunLimitMs))
        << State(1)->text();
    EXPECT_EQ(State(0)->text(), "scan serial");
    // Pointing at no row: the next row waiting for one.
    QCursor::setPos(m_window->mapToGlobal(QPoint(-50, -50)));
    QTest::keyClicks(serial, " SN-A ");
    QTest::keyClick(serial, Qt::Key_Enter);
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << State(0)->text();
    // The first box has left its line: the next one waits for its serial again.
    EXPECT_TRUE(QTest::qWaitFor([this] { return State(1)->text() == "scan serial"; }, kRunLimitMs))
        << State(1)->text();
    EXPECT_TRUE(watcher.Texts().empty());
    Close();

    std::map<std::string, std::pair<json, json>> bySlot;
    for (const json& r : ReadRecords(Record())) {
        bySlot[r["slot"]] = {r["serial"], r["operator"]};
    }
    EXPECT_EQ(bySlot["A1"], (std::pair<json, json>{"SN-A", "Ann"}));
    EXPECT_EQ(bySlot["B1"], (std::pair<json, json>{"SN-B", "Ann"}));
}

// A box left on the line after its update: its row says "remove box" in amber and takes no box;
// a scanned serial, with the pointer on no row, lands in that row and its box is updated.
TEST_F(StationWindowTest, RowWhoseBoxStaysSaysRemoveBoxUntilAScannedSerialTakesIt) {
    const std::string link = m_dir.Path() + "/a";
    m_boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
        "--serve", "--boxes", "2", "--image", m_file, "--answer-every-search", "--link", link,
        "--progress-interval-ms", "20"}));
    ASSERT_FALSE(m_boxes.back()->PtyPath().empty()) << m_boxes.back()->Output();
    Open(Presets({link}, m_file, Record()));
    BoxWatcher watcher(IDOK);
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(m_dlg->IsRunning());

    const QRgb amber = Qc(StateColors(station::ChannelState::RemoveBox).back).rgb();
    const auto removeBox = [this, amber] {
        return State(0)->text() == "remove box" &&
               State(0)->palette().color(QPalette::Window).rgb() == amber;
    };
    ASSERT_TRUE(QTest::qWaitFor(removeBox, kRunLimitMs)) << State(0)->text().toStdString();
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 3000) {
        QTest::qWait(100);
        ASSERT_TRUE(removeBox()) << State(0)->text().toStdString();
    }
    EXPECT_EQ(m_dlg->Total().boxes, 1);

    QCursor::setPos(m_window->mapToGlobal(QPoint(-50, -50)));
    auto* serial = Control<QLineEdit>(IDC_ST_SERIAL);
    QTest::keyClicks(serial, "SN-2");
    QTest::keyClick(serial, Qt::Key_Return);
    EXPECT_TRUE(serial->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << State(0)->text().toStdString();
    EXPECT_TRUE(watcher.Texts().empty());
    Close();

    const std::vector<json> records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]["serial"].is_null());
    EXPECT_EQ(records[1]["serial"], "SN-2");
}

// A widened window gives its room to the rows' state column; the columns right of it move
// along. The template's own width already holds a failure with its reason.
TEST_F(StationWindowTest, WiderWindowStretchesTheRows) {
    Open(CStationPresets{}, [] { return std::vector<CPortInfo>(); });
    const QString failure = "FAILED: STB Version Error!! - remove box";
    EXPECT_GE(State(0)->width(), State(0)->fontMetrics().horizontalAdvance(failure));
    const int stateWidth = State(7)->width();
    const int failedLeft = Control<QLabel>(IDC_ST_FAILED1 + 7)->x();
    const int exitLeft = Button(IDCANCEL)->x();
    const int fileWidth = Control<QLineEdit>(IDC_ST_FILE)->width();
    m_window->resize(m_window->width() + 240, m_window->height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return State(7)->width() == stateWidth + 240; }, 5000))
        << State(7)->width();
    EXPECT_EQ(Control<QLabel>(IDC_ST_FAILED1 + 7)->x(), failedLeft + 240);
    EXPECT_EQ(Button(IDCANCEL)->x(), exitLeft + 240);
    EXPECT_EQ(Control<QLineEdit>(IDC_ST_FILE)->width(), fileWidth + 240);
    // Never smaller than the template: every control stays in the window.
    m_window->resize(100, 100);
    EXPECT_GE(m_window->width(), State(7)->x() + stateWidth);
    EXPECT_GE(m_window->height(), Button(IDCANCEL)->y() + Button(IDCANCEL)->height());
    EXPECT_GE(m_window->height(), State(7)->y() + State(7)->height());
}

// A slot's port box tells, when the mouse rests on it, the device the slot's link led to when
// its channel opened it last: after a box, and after the adapter came back as another device.
// A port's own row has no such tip.
TEST_F(StationWindowTest, SlotTipTellsTheDeviceItsLinkReaches) {
    const std::string socket = m_dir.Path() + "/pci-0000:00:14.0-usb-0:3:1.0-port0";
    auto first = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--boxes", "1", "--image", m_file, "--swap-ms", kSwapMs,
                                 "--progress-interval-ms", "20"});
    ASSERT_FALSE(first->PtyPath().empty()) << first->Output();
    PointLink(socket, first->PtyPath());
    CStationPresets presets = Presets({m_dir.Path() + "/no-port"}, m_file, Record());
    presets.slotRows = {{"A1", socket}};
    Open(presets);
    BoxWatcher watcher(IDOK);
    auto* plain = Control<QComboBox>(IDC_ST_PORT1);
    auto* slot = Control<QComboBox>(IDC_ST_PORT1 + 1);
    EXPECT_TRUE(slot->toolTip().isEmpty()) << slot->toolTip();
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(m_dlg->IsRunning());
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 1; }, kRunLimitMs))
        << State(1)->text();
    const QString firstTip = QString::fromStdString("Slot A1 reaches " + first->PtyPath());
    EXPECT_TRUE(QTest::qWaitFor([&] { return slot->toolTip() == firstTip; }, 5000))
        << slot->toolTip();
    EXPECT_TRUE(plain->toolTip().isEmpty()) << plain->toolTip();
    // Shown over the box's field while the box is locked, where the mouse rests.
    ASSERT_FALSE(slot->isEnabled());
    QWidget* field = slot->lineEdit() != nullptr ? static_cast<QWidget*>(slot->lineEdit()) : slot;
    const QPoint at = field->rect().center();
    QHelpEvent hover(QEvent::ToolTip, at, field->mapToGlobal(at));
    QApplication::sendEvent(field, &hover);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible(); }, 5000));
    EXPECT_EQ(QToolTip::text().toStdString(), firstTip.toStdString());
    QToolTip::hideText();

    // Unplugged: the link goes with the device, and comes back leading to another one. The
    // link goes first: once the device is gone its number is free for any other program's
    // pseudo-terminal, which a link still there would lead the station to.
    std::remove(socket.c_str());
    EXPECT_EQ(first->Wait(30s), 0) << first->Output();
    ASSERT_TRUE(QTest::qWaitFor([this] { return State(1)->text() == "port missing"; }, kRunLimitMs))
        << State(1)->text();
    // The freed pseudo-terminal is taken, so that the adapter comes back as another one. Its
    // box answers only after the station has seen the line silent for its absence rule.
    const PtyPair taken;
    auto second = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--boxes", "1", "--image", m_file, "--swap-ms", kSwapMs,
                                 "--progress-interval-ms", "20", "--first-box-after-ms", "9000"});
    ASSERT_FALSE(second->PtyPath().empty()) << second->Output();
    ASSERT_NE(second->PtyPath(), first->PtyPath());
    PointLink(socket, second->PtyPath());
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << State(1)->text() << "; " << second->Output();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return slot->toolTip().toStdString() == "Slot A1 reaches " + second->PtyPath(); },
        5000))
        << slot->toolTip();
    EXPECT_TRUE(watcher.Texts().empty()) << watcher.Texts().front();
}

// Ports with stable names are offered by them, with where they sit: a row remembers the USB
// socket, not the ttyUSB number of the day.
TEST_F(StationWindowTest, RowsOfferStableNamesWithTheirSocket) {
    std::vector<CPortInfo> present(1);
    present[0].strName = "/dev/ttyUSB3";
    present[0].strDescription = "FT232R USB UART";
    present[0].strLocation = "usb 1-2";
    present[0].strStableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    present[0].strSocketName = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    Open(CStationPresets{}, [&present] { return present; });
    auto* combo = Control<QComboBox>(IDC_ST_PORT1 + 3);
    ASSERT_EQ(combo->count(), 9);
    EXPECT_EQ(combo->itemText(8).toStdString(),
              present[0].strSocketName + " (/dev/ttyUSB3, usb 1-2, FT232R USB UART)");
    combo->setCurrentIndex(8);
    EXPECT_EQ(m_dlg->RowPortName(3), present[0].strSocketName);
    EXPECT_EQ(m_dlg->RowSlotName(3), "");
    // Back as another ttyUSB in the same socket: still the row's choice.
    present[0].strName = "/dev/ttyUSB0";
    m_dlg->RefreshPortLists();
    EXPECT_EQ(combo->currentIndex(), 8);
    EXPECT_EQ(m_dlg->RowPortName(3), present[0].strSocketName);
}

// --listen: the window serves its one core. A run starts over the API or with Start, the window
// follows either; an upload lands in the file box; the rows and the record file stay fixed.
TEST_F(StationWindowTest, ServedWindowRunsFromItsApiAndItsButtons) {
    const std::vector<std::string> ports = {AddBoxes("a", 2), AddBoxes("b", 2)};
    CStationPresets presets = Presets(ports, m_file, Record());
    presets.listen = "127.0.0.1:0";
    presets.service.stateDir = m_dir.Path() + "/state";
    ASSERT_EQ(mkdir(presets.service.stateDir.c_str(), 0700), 0);
    Open(presets);
    BoxWatcher watcher(IDOK);
    const int port = m_dlg->ServicePort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(m_window->windowTitle().endsWith(
        QString::fromStdString(" - serving on http://127.0.0.1:" + std::to_string(port) + "/")))
        << m_window->windowTitle();
    httplib::Client api("127.0.0.1", port);
    api.set_read_timeout(30, 0);
    const auto station = [&api] {
        auto res = api.Get("/api/v1/station");
        return res && res->status == 200 ? json::parse(res->body) : json();
    };
    json snap = station();
    EXPECT_EQ(snap["state"], "idle");
    EXPECT_EQ(snap["channels"].size(), 2u);
    // The rows and the record file are the API's too: fixed for the window's life.
    EXPECT_FALSE(Control<QComboBox>(IDC_ST_PORT1)->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(IDC_ST_ENABLE1)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_RECORD)->isEnabled());
    EXPECT_TRUE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
    EXPECT_TRUE(Button(IDC_ST_START)->isEnabled());

    // Started over the API: the window locks and shows the run.
    auto res = api.Post("/api/v1/station/start", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->IsRunning(); }, kRunLimitMs));
    EXPECT_FALSE(Button(IDC_ST_START)->isEnabled());
    EXPECT_TRUE(Button(IDC_ST_STOP)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(IDC_ST_FILE)->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << Story();
    EXPECT_EQ(State(0)->text(), "OK - remove box");
    EXPECT_EQ(State(1)->text(), "OK - remove box");
    // No new image while boxes run; stopped over the API, the window ends the run.
    std::string image;
    {
        std::ifstream in(m_file, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    res = api.Put("/api/v1/image", image, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    res = api.Post("/api/v1/station/stop", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
    EXPECT_TRUE(Button(IDC_ST_START)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(IDC_ST_PORT1)->isEnabled());
    EXPECT_EQ(station()["state"], "idle");

    // A rejected upload leaves the file box as it was; an accepted one is the box's file.
    const QString before = Control<QLineEdit>(IDC_ST_FILE)->text();
    res = api.Put("/api/v1/image", std::string("not an update file"), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    QTest::qWait(600); // a few of the window's ticks
    EXPECT_EQ(Control<QLineEdit>(IDC_ST_FILE)->text(), before);
    res = api.Put("/api/v1/image", image, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string kept = presets.service.stateDir + "/image.bin";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Control<QLineEdit>(IDC_ST_FILE)->text().toStdString() == kept; }, kRunLimitMs))
        << Control<QLineEdit>(IDC_ST_FILE)->text();

    // Started with the window's button, with the operator of its field: the API sees the run
    // and cannot start a second one.
    Control<QLineEdit>(IDC_ST_OPERATOR)->setText("Ada");
    QTest::mouseClick(Button(IDC_ST_START), Qt::LeftButton);
    ASSERT_TRUE(m_dlg->IsRunning());
    res = api.Post("/api/v1/station/start", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(station()["state"], "running");
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_dlg->Total().good >= 2; }, kRunLimitMs))
        << Story();
    QTest::mouseClick(Button(IDC_ST_STOP), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_dlg->IsRunning(); }, kRunLimitMs));
    EXPECT_EQ(station()["state"], "idle");
    EXPECT_TRUE(watcher.Texts().empty()) << watcher.Texts().front();

    const std::vector<json> records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]["outcome"], "ok");
        EXPECT_EQ(records[i]["file"], i < 2 ? m_file : kept);
        EXPECT_EQ(records[i]["operator"], i < 2 ? json() : json("Ada"));
    }
    // Over the API, the same records.
    res = api.Get("/api/v1/records");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["records"].size(), 4u) << res->body;
}

// A window that cannot serve (its port is taken) says why and does not open as a station.
TEST_F(StationWindowTest, ServedWindowThatCannotListenSaysWhy) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    CStationPresets presets;
    std::string error;
    ASSERT_TRUE(
        ParseStationArguments({"--port", "COM1", "--record", Record().c_str(), "--listen",
                               ("127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(),
                               "--state-dir", m_dir.Path().c_str(), m_file.c_str()},
                              presets, error))
        << error;
    BoxWatcher watcher(IDOK);
    Open(presets);
    close(taken);
    // The window ended itself (as Exit does) before it was ever a station.
    EXPECT_EQ(m_window->result(), IDCANCEL);
    ASSERT_EQ(watcher.Texts().size(), 1u);
    EXPECT_EQ(watcher.Texts()[0].rfind("The station cannot serve its API: ", 0), 0u)
        << watcher.Texts()[0];
    EXPECT_EQ(m_dlg->ServicePort(), 0);
    EXPECT_FALSE(m_dlg->IsRunning());
}

TEST(StationArgumentsTest, ServiceOptions) {
    TempDir dir;
    const std::string tokenPath = dir.Path() + "/token";
    std::ofstream(tokenPath) << "window-token-0123456789abcdef\n";
    ::chmod(tokenPath.c_str(), 0600);
    const std::string openPath = dir.Path() + "/open-token";
    std::ofstream(openPath) << "window-token-0123456789abcdef\n";
    ::chmod(openPath.c_str(), 0644);
    const CString token = tokenPath.c_str();
    const CString open = openPath.c_str();
    ::unsetenv("CREDENTIALS_DIRECTORY");
    struct Case {
        std::vector<CString> args;
        bool ok;
        std::string host;
        int port;
        bool plain;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {{"--listen", "8080", "f.bin"}, true, "127.0.0.1", 8080, false, {}},
        {{"--listen=[::1]:8081", "--state-dir", "/tmp/x"}, true, "::1", 8081, false, {}},
        {{"--listen", "0.0.0.0:8080"}, false, "", 0, false, {}}, // beyond loopback, no token
        {{"--listen", "127.0.0.1:99999"}, false, "", 0, false, {}},
        {{"--listen"}, false, "", 0, false, {}},
        // Every station has its state folder (its key, its head), served or not.
        {{"--state-dir", "/tmp/x", "f.bin"}, true, "127.0.0.1", 0, false, {}},
        {{"--token-file", "/nonexistent/token", "--listen", "8080"}, false, "", 0, false, {}},
        {{"--token-file", open, "--listen", "8080"}, false, "", 0, false, {}}, // others read it
        // Beyond loopback with a token: HTTPS, or plain HTTP when asked for.
        {{"--token-file", token, "--listen", "0.0.0.0:8080"}, false, "", 0, false, {}},
        {{"--token-file", token, "--listen", "0.0.0.0:8080", "--allow-plain-http"},
         true,
         "0.0.0.0",
         8080,
         true,
         {}},
        {{"--listen", "8080", "--allow-plain-http"}, false, "", 0, false, {}},
        {{"--allow-plain-http", "f.bin"}, false, "", 0, false, {}}, // without --listen
        // Host names beyond the loopback ones, with a token only.
        {{"--token-file", token, "--listen", "8080", "--allow-host", "Line3.example",
          "--allow-host=192.0.2.7"},
         true,
         "127.0.0.1",
         8080,
         false,
         {"line3.example", "192.0.2.7"}},
        {{"--listen", "8080", "--allow-host", "line3.example"}, false, "", 0, false, {}},
        {{"--token-file", token, "--listen", "8080", "--allow-host", "line3:8080"},
         false,
         "",
         0,
         false,
         {}},
        {{"--token-file", token, "--listen", "8080", "--allow-host"}, false, "", 0, false, {}},
    };
    for (const Case& c : cases) {
        CStationPresets presets;
        std::string error;
        std::string line;
        for (const CString& arg : c.args) {
            line += std::string(arg.Str()) + " ";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(ParseStationArguments(c.args, presets, error), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok) << error;
        EXPECT_EQ(error.find("window-token"), std::string::npos) << error;
        if (c.ok) {
            EXPECT_EQ(presets.service.host, c.host);
            EXPECT_EQ(presets.service.port, c.port);
            EXPECT_FALSE(presets.service.stateDir.empty());
            EXPECT_EQ(presets.service.allowPlainHttp, c.plain);
            EXPECT_EQ(presets.service.allowHosts, c.hosts);
        }
    }
}

TEST(StationArgumentsTest, PortsRecordAndFile) {
    struct Case {
        std::vector<CString> args;
        bool ok;
        std::vector<std::string> ports;
        std::string file;
        std::string record;
    };
    const Case cases[] = {
        {{"--port", "COM1,COM2", "--port=/dev/ttyUSB0", "f.bin"},
         true,
         {"COM1", "COM2", "/dev/ttyUSB0"},
         "f.bin",
         ""},
        {{"--record", "r.jsonl", "f.bin"}, true, {}, "f.bin", "r.jsonl"},
        {{"--port"}, false, {}, "", ""},
        {{"--colour", "f.bin"}, false, {}, "", ""},
        {{"a.bin", "b.bin"}, false, {}, "", ""},
        {{"--port", "1,2,3,4,5,6,7,8,9"}, false, {}, "", ""},
        {{"--slot", "A1=/dev/x"}, true, {}, "", ""},
        {{"--slot", "A 1=/dev/x"}, false, {}, "", ""},
        {{"--port", "1,2,3,4,5,6,7", "--slot", "A1=/a", "--slot", "A2=/b"}, false, {}, "", ""},
    };
    for (const Case& c : cases) {
        CStationPresets presets;
        std::string error;
        EXPECT_EQ(ParseStationArguments(c.args, presets, error), c.ok) << c.args.size();
        if (c.ok) {
            EXPECT_EQ(presets.ports, c.ports);
            EXPECT_EQ(presets.file, c.file);
            EXPECT_EQ(presets.recordPath, c.record);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // The station's name in its records, in either form; without a value it is an error.
    for (const std::vector<CString>& args : {std::vector<CString>{"--station-name", "line 3"},
                                             std::vector<CString>{"--station-name=line 3"}}) {
        CStationPresets presets;
        std::string error;
        EXPECT_TRUE(ParseStationArguments(args, presets, error)) << error;
        EXPECT_EQ(presets.stationName, "line 3");
    }
    CStationPresets presets;
    std::string error;
    EXPECT_FALSE(ParseStationArguments({"--station-name"}, presets, error));
}

// The records database's URI: taken as given, refused when it carries a password (which the
// refusal never repeats).
TEST(StationArgumentsTest, RecordsDatabase) {
    struct Case {
        std::vector<CString> args;
        bool ok;
        std::string uri;
    };
    const Case cases[] = {
        {{"--records-db", "postgresql://st@db/stb", "f.bin"}, true, "postgresql://st@db/stb"},
        {{"--records-db=service=line1", "f.bin"}, true, "service=line1"},
        {{"--records-db", "postgresql://st:Secret4711@db/stb", "f.bin"}, false, ""},
        {{"--records-db=host=db password=Secret4711"}, false, ""},
        {{"--records-db"}, false, ""},
    };
    for (const Case& c : cases) {
        CStationPresets presets;
        std::string error;
        EXPECT_EQ(ParseStationArguments(c.args, presets, error), c.ok) << c.args.size();
        EXPECT_EQ(presets.recordsDb, c.uri);
        EXPECT_EQ(error.find("Secret4711"), std::string::npos) << error;
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
}

// Names that go into every record and onto terminals: control characters are refused, in
// either form of the option; other characters, accented ones too, are taken.
TEST(StationArgumentsTest, NamesWithoutControlCharacters) {
    struct Case {
        std::vector<CString> args;
        bool ok;
        std::string operatorName;
        std::string stationName;
    };
    const Case cases[] = {
        {{"--operator", "Ann Lee", "--station-name", "line 3"}, true, "Ann Lee", "line 3"},
        {{"--operator=J\xC3\xB6rg", "--station-name=L\xC3\xADnea-3"},
         true,
         "J\xC3\xB6rg",
         "L\xC3\xADnea-3"},
        {{"--operator", "Ann\x1B[2J"}, false, "", ""}, // an escape sequence
        {{"--operator=Ann\nBob"}, false, "", ""},      // a line feed
        {{"--operator", "Ann\tLee"}, false, "", ""},   // a tab
        {{"--operator", "Ann\x7F"}, false, "", ""},    // DEL
        {{"--station-name", "line\xC2\x9B"
                            "3"},
         false,
         "",
         ""},                                         // C1 CSI as UTF-8
        {{"--station-name=line 3\r"}, false, "", ""}, // a carriage return
    };
    for (const Case& c : cases) {
        CStationPresets presets;
        std::string error;
        SCOPED_TRACE(c.args[0].Str());
        EXPECT_EQ(ParseStationArguments(c.args, presets, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(presets.operatorName, c.operatorName);
            EXPECT_EQ(presets.stationName, c.stationName);
        } else {
            EXPECT_NE(error.find("control character"), std::string::npos) << error;
        }
    }
}

TEST(StationArgumentsTest, SlotsOperatorAndSerials) {
    CStationPresets presets;
    std::string error;
    ASSERT_TRUE(ParseStationArguments({"--slot", "A1=/dev/serial/by-path/x", "--slot=B1=COM3",
                                       "--operator", "Ann", "--require-serial", "f.bin"},
                                      presets, error))
        << error;
    ASSERT_EQ(presets.slotRows.size(), 2u);
    EXPECT_EQ(presets.slotRows[0].name, "A1");
    EXPECT_EQ(presets.slotRows[0].port, "/dev/serial/by-path/x");
    EXPECT_EQ(presets.slotRows[1].name, "B1");
    EXPECT_EQ(presets.slotRows[1].port, "COM3");
    EXPECT_EQ(presets.operatorName, "Ann");
    EXPECT_TRUE(presets.requireSerial);
    EXPECT_EQ(presets.file, "f.bin");
}

} // namespace
