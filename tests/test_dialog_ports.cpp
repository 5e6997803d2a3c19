// The dialog's port list on the console backend: the eight fixed rows first, the present ports
// below them, refreshed when the list drops down, and an update through an added row against the
// box emulator.
#include "afxconsole.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CPortInfo Port(const std::string& name, const std::string& description = std::string()) {
    CPortInfo p;
    p.strName = name;
    p.strDescription = description;
    return p;
}

// Each test fills m_present, creates the dialog without a screen, and then sends it the WM_COMMAND
// messages that a user's actions would cause.
class DialogPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        // COM1 is the PC's own first port here, whatever an earlier test mapped it to.
        unsetenv("STB_UPDATE_COM1");
        // The lister returns a copy of m_present as it is at the time of the call, so a test can
        // change the vector later and the next refresh sees the new ports.
        m_dlg.m_pfnListPorts = [this] { return m_present; };
    }
    void TearDown() override {
        // A run still going reports through the dialog, so it has to end before the observer is
        // taken away and before the fixture destroys m_dlg.
        m_dlg.m_run.WaitEnded();
        afxconsole::SetObserver(nullptr);
    }
    void Create() { afxconsole::CreateDialogWindow(m_dlg); }
    // Sends the notification a combo box gives its parent when it opens. SendMessage returns after
    // the handler, so the refreshed rows can be read at once.
    void DropDown() { m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PORT, CBN_DROPDOWN), 0); }
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (int i = 0; i < m_dlg.m_ctlPort.GetCount(); ++i) {
            CString text;
            m_dlg.m_ctlPort.GetLBText(i, text);
            rows.push_back(text.Str());
        }
        return rows;
    }
    // The fixed rows take indexes 0 to 7, so the first added port is row 8 and the second is row
    // 9.
    static std::vector<std::string> Fixed(std::vector<std::string> added) {
        std::vector<std::string> rows = {"COM1", "COM2", "COM3", "COM4",
                                         "COM5", "COM6", "COM7", "COM8"};
        rows.insert(rows.end(), added.begin(), added.end());
        return rows;
    }

    // Declared before m_dlg and therefore destroyed after it, because the dialog's lister reads
    // this vector.
    std::vector<CPortInfo> m_present;
    CUpdateDlg m_dlg;
};

TEST_F(DialogPortsTest, FixedRowsFirstPresentPortsBelow) {
    // ttyS0 is what COM1 opens: it is not listed twice.
    m_present = {Port("/dev/ttyACM0", "Uno R3"), Port("/dev/ttyS0", "Serial port"),
                 Port("/dev/ttyUSB0", "FT232R USB UART"), Port("/dev/ttyUSB1")};
    Create();
    EXPECT_EQ(Rows(),
              Fixed({"/dev/ttyACM0 - Uno R3", "/dev/ttyUSB0 - FT232R USB UART", "/dev/ttyUSB1"}));
    EXPECT_EQ(m_dlg.m_ctlPort.GetCurSel(), 0);
    EXPECT_EQ(m_dlg.SelectedPortName(), "COM1");
    // Row 9 is the second added port: ttyACM0 is row 8, and ttyS0 takes no row of its own. The
    // name returned is the bare path, without the description shown in the list.
    m_dlg.m_ctlPort.SetCurSel(9);
    EXPECT_EQ(m_dlg.SelectedPortName(), "/dev/ttyUSB0");
}

TEST_F(DialogPortsTest, DropDownRefreshesAndKeepsTheSelection) {
    m_present = {Port("/dev/ttyUSB0", "FT232R USB UART")};
    Create();
    ASSERT_EQ(Rows(), Fixed({"/dev/ttyUSB0 - FT232R USB UART"}));
    struct Step {
        const char* name;
        std::vector<CPortInfo> present;
        int select; // row chosen before the drop-down; -2 leaves the selection alone
        std::vector<std::string> rows;
        int selected;
        std::string port;
    };
    // The steps build on each other: each starts with the list and selection the one before left,
    // so their order matters. In the first, ttyUSB0 is chosen at row 8, ttyACM0 then takes that
    // row, and the selection follows ttyUSB0 to row 9.
    const Step steps[] = {
        {"an adapter comes before the chosen one",
         {Port("/dev/ttyACM0"), Port("/dev/ttyUSB0", "FT232R USB UART")},
         8,
         {"/dev/ttyACM0", "/dev/ttyUSB0 - FT232R USB UART"},
         9,
         "/dev/ttyUSB0"},
        {"nothing changed",
         {Port("/dev/ttyACM0"), Port("/dev/ttyUSB0", "FT232R USB UART")},
         -2,
         {"/dev/ttyACM0", "/dev/ttyUSB0 - FT232R USB UART"},
         9,
         "/dev/ttyUSB0"},
        {"the chosen adapter is pulled", {Port("/dev/ttyACM0")}, -2, {"/dev/ttyACM0"}, 0, "COM1"},
        {"a fixed row stays chosen", {}, 4, {}, 4, "COM5"},
        {"an adapter is plugged in",
         {Port("/dev/ttyUSB3", "CH340")},
         -2,
         {"/dev/ttyUSB3 - CH340"},
         4,
         "COM5"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.select == 8) {
            // The row of ttyUSB0 as the list showed it before.
            m_dlg.m_ctlPort.SetCurSel(8);
        } else if (s.select >= 0) {
            m_dlg.m_ctlPort.SetCurSel(s.select);
        }
        // The new ports must be in place before the drop-down, which is when the dialog asks for
        // them.
        m_present = s.present;
        DropDown();
        EXPECT_EQ(Rows(), Fixed(s.rows));
        EXPECT_EQ(m_dlg.m_ctlPort.GetCurSel(), s.selected);
        EXPECT_EQ(m_dlg.SelectedPortName(), s.port.c_str());
    }
}

// An added row opens its own port, and a failure names it with its reason.
TEST_F(DialogPortsTest, UpdateThroughAnAddedRow) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(4096);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    const std::string link = dir.Path() + "/ttyUSB7";
    EmulatorProcess box({"--image", file, "--link", link});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    // Nothing creates ttyUSB9, so that row is listed but its port cannot be opened.
    m_present = {Port(link, "Emulated box"), Port(dir.Path() + "/ttyUSB9", "Pulled adapter")};
    Create();
    ASSERT_EQ(Rows(), Fixed({link + " - Emulated box", dir.Path() + "/ttyUSB9 - Pulled adapter"}));
    m_dlg.m_strFile = file.c_str();
    m_dlg.UpdateData(FALSE);

    afxconsole::ClearEvents();
    // The failing row goes first, which also shows that the dialog can still start an update after
    // a failed open.
    m_dlg.m_ctlPort.SetCurSel(9);
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    // The open fails inside the click's handler and no run starts, so the events can be read
    // without waiting.
    EXPECT_FALSE(m_dlg.m_run.IsRunning());
    std::vector<std::string> boxes;
    for (const auto& e : afxconsole::Events()) {
        if (e.kind == afxconsole::Event::MessageBox) {
            boxes.push_back(e.text.Str());
        }
    }
    EXPECT_EQ(boxes, (std::vector<std::string>{"Open " + dir.Path() +
                                               "/ttyUSB9 Failed !!\nNo such port."}));

    m_dlg.m_ctlPort.SetCurSel(8);
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    EXPECT_EQ(m_dlg.m_strPort, link.c_str());
    const auto until = Clock::now() + 60s;
    while (m_dlg.m_run.IsRunning() && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(m_dlg.m_run.IsRunning());
    EXPECT_EQ(box.Wait(10s), 0) << box.Output();
    // The log still holds the box of the failed open, so only the last event is compared.
    const auto events = afxconsole::Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text.Str(), "Update Successful !!");
}

} // namespace
