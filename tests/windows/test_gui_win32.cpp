// stb-update.exe driven from outside, as a user would: the test starts the program, finds its
// window, reads the controls, opens the About box from the system menu, runs an update against the
// box emulator on COM1, reads and dismisses the message boxes, and leaves with Exit in the middle
// of a second update. Then stb-update-station.exe, the same way: its window against its template,
// a station of two channels run to completion, Exit asking while an update runs.
//   STB_GUI_APP   the program to start (a Windows path); flash.bin lies beside it
//   STB_GUI_BOX   1 when a box emulator answers every update on COM1 at the line rate (COM2 is
//                 never connected)
//   STB_GUI_STATION_APP     the station program (a Windows path); without it its test skips
//   STB_GUI_STATION_FILE    the update file the station is given
//   STB_GUI_STATION_RECORD  the record file it is given (absent at the start)
//                 COM6 serves three boxes, the third flashing slowly (30 s before its second
//                 report); COM7 serves three, the second refusing the version.
#include "afxres.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kMainCaption[] = "TELVA Update1.0";
constexpr char kAboutCaption[] = "About NEPRA Update";
constexpr char kDialogClass[] = "#32770";
constexpr DWORD kSendTimeoutMs = 5000;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Text of a window of the other process (WM_GETTEXT is carried across processes).
std::string Text(HWND hWnd) {
    char buf[4096] = {};
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof(buf), reinterpret_cast<LPARAM>(buf),
                             SMTO_ABORTIFHUNG, kSendTimeoutMs, &copied)) {
        return "<no answer>";
    }
    return std::string(buf, copied);
}

LRESULT Send(HWND hWnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(hWnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
    return static_cast<LRESULT>(result);
}

std::string ClassOf(HWND hWnd) {
    char name[256] = {};
    GetClassNameA(hWnd, name, sizeof(name));
    return name;
}

bool SameText(const std::string& a, const std::string& b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
           CSTR_EQUAL;
}

// Polls until the condition holds or the time is up; the last answer.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A visible dialog window owned by hOwner with the given caption (empty: any caption).
HWND OwnedDialog(HWND hOwner, const std::string& caption) {
    struct Search {
        HWND hOwner;
        const std::string* caption;
        HWND found;
    } search{hOwner, &caption, nullptr};
    EnumWindows(
        [](HWND hWnd, LPARAM lParam) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lParam);
            if (IsWindowVisible(hWnd) && GetWindow(hWnd, GW_OWNER) == s->hOwner &&
                ClassOf(hWnd) == kDialogClass &&
                (s->caption->empty() || Text(hWnd) == *s->caption)) {
                s->found = hWnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> Children(HWND hDlg) {
    std::vector<HWND> children;
    for (HWND h = GetWindow(hDlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        children.push_back(h);
    }
    return children;
}

// The message box's own text: its one static control with text.
std::string MessageBoxText(HWND hBox) {
    for (HWND h : Children(hBox)) {
        if (SameText(ClassOf(h), "Static") && !Text(h).empty()) {
            return Text(h);
        }
    }
    return "<none>";
}

const AFX_DLGTEMPLATE& Template(UINT nID) {
    for (const AFX_DLGTEMPLATE* t = afxDialogTable; t->nID != 0; ++t) {
        if (t->nID == nID) {
            return *t;
        }
    }
    throw std::runtime_error("no template");
}

// The live controls, in creation (= template) order, against the control table.
void ExpectControlsAsTable(HWND hDlg, UINT nTemplate, const std::vector<int>& ownText = {}) {
    const AFX_DLGTEMPLATE& t = Template(nTemplate);
    const std::vector<HWND> children = Children(hDlg);
    ASSERT_EQ(children.size(), static_cast<size_t>(t.nItems));
    for (int i = 0; i < t.nItems; ++i) {
        const AFX_DLGITEM& item = t.pItems[i];
        HWND h = children[static_cast<size_t>(i)];
        SCOPED_TRACE("control " + std::to_string(i) + " (" + std::to_string(item.nID) + ")");
        // A classic template keeps 16-bit ids (IDC_STATIC reads 0xFFFF), an extended one 32-bit.
        EXPECT_EQ(GetDlgCtrlID(h) & 0xFFFF, item.nID & 0xFFFF);
        EXPECT_TRUE(SameText(ClassOf(h), item.lpszClass)) << ClassOf(h);
        const auto style = static_cast<DWORD>(GetWindowLongA(h, GWL_STYLE));
        // Controls add state bits of their own; every bit of the template must be there, except
        // the border and scroll bar that edit, progress and combo controls take over as their own
        // frame and list.
        const DWORD expected = item.dwStyle & ~static_cast<DWORD>(WS_BORDER | WS_VSCROLL);
        EXPECT_EQ(style & expected, expected)
            << std::hex << "live 0x" << style << ", template 0x" << item.dwStyle;
        const bool hasOwnText =
            !SameText(item.lpszClass, "EDIT") && !SameText(item.lpszClass, "COMBOBOX") &&
            item.nIconID == 0 &&
            std::find(ownText.begin(), ownText.end(), static_cast<int>(item.nID)) == ownText.end();
        if (hasOwnText) {
            EXPECT_EQ(Text(h), item.lpszText);
        }
        if (item.nIconID != 0) {
            EXPECT_NE(Send(h, STM_GETICON), 0) << "the icon static shows no icon";
        }
    }
}

POINT Centre(HWND hWnd) {
    RECT r{};
    GetWindowRect(hWnd, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A program of ours started for a test and ended, if it still runs, with the test.
class ProgramTest : public ::testing::Test {
protected:
    // Starts the command line and waits until the window with the caption is shown: it exists
    // before its initialisation (the port list included) has ended, and is shown after it.
    void StartProgram(const std::string& app, std::string commandLine, const char* caption) {
        ASSERT_EQ(FindWindowA(kDialogClass, caption), nullptr) << "a program is already up";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateProcessA(app.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &si, &m_process))
            << "cannot start " << app << ", error " << GetLastError();
        ASSERT_TRUE(WaitFor(
            [&] {
                m_hMain = FindWindowA(kDialogClass, caption);
                return m_hMain != nullptr && IsWindowVisible(m_hMain);
            },
            60s))
            << "the window \"" << caption << "\" was not shown";
        WaitForInputIdle(m_process.hProcess, 10000);
    }

    void TearDown() override {
        if (m_process.hProcess != nullptr) {
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_process.hProcess, 99);
            }
            CloseHandle(m_process.hThread);
            CloseHandle(m_process.hProcess);
        }
    }

    PROCESS_INFORMATION m_process{};
    HWND m_hMain = nullptr;
};

class ProgramGui : public ProgramTest {
protected:
    void SetUp() override {
        m_app = Env("STB_GUI_APP");
        ASSERT_FALSE(m_app.empty()) << "STB_GUI_APP is not set";
        StartProgram(m_app, "\"" + m_app + "\"", kMainCaption);
    }

    HWND Item(int nID) const { return GetDlgItem(m_hMain, nID); }

    void Click(HWND hDlg, int nID) {
        PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, nID)));
    }

    // Waits for the next message box of the program, checks how it is shown, and returns it.
    HWND WaitMessageBox(std::chrono::milliseconds limit) {
        HWND hBox = nullptr;
        WaitFor([&] { return (hBox = OwnedDialog(m_hMain, "stb-update")) != nullptr; }, limit);
        return hBox;
    }

    void Dismiss(HWND hBox) {
        PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hBox); }, 10s)) << "the box stays";
    }

    std::string m_app;
};

TEST_F(ProgramGui, StartStateAboutBoxUpdateAndExit) {
    // The window as the template makes it: minimise box, no maximise box, fixed size, own
    // taskbar button, centred on the work area.
    const auto style = static_cast<DWORD>(GetWindowLongA(m_hMain, GWL_STYLE));
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME),
              static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME));
    EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    EXPECT_NE(GetWindowLongA(m_hMain, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const POINT centre = Centre(m_hMain);
    EXPECT_NEAR(centre.x, (work.left + work.right) / 2, 2);
    EXPECT_NEAR(centre.y, (work.top + work.bottom) / 2, 2);

    ExpectControlsAsTable(m_hMain, IDD_UPDATE_DIALOG);

    // Start state: status, ports, default file beside the program (its whole path), progress.
    EXPECT_EQ(Text(Item(IDC_STATUS)), "All OK");
    HWND hPort = Item(IDC_PORT);
    const auto row = [hPort](int n) {
        // Across processes the row comes as UTF-16 whatever the caller asks for: ask for that.
        wchar_t name[128] = {};
        DWORD_PTR length = 0;
        SendMessageTimeoutW(hPort, CB_GETLBTEXT, static_cast<WPARAM>(n),
                            reinterpret_cast<LPARAM>(name), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                            &length);
        return std::wstring(name, length);
    };
    // The eight fixed rows first; below them the ports present that are not among them. The
    // prefix's COM10 is one of those (Wine lists it in the registry's SERIALCOMM map).
    const int rows = static_cast<int>(Send(hPort, CB_GETCOUNT));
    ASSERT_GE(rows, 9);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(row(n), L"COM" + std::to_wstring(n + 1));
    }
    int com10Row = -1;
    for (int n = 8; n < rows; ++n) {
        const std::wstring text = row(n);
        for (int fixed = 1; fixed <= 8; ++fixed) {
            const std::wstring name = L"COM" + std::to_wstring(fixed);
            EXPECT_NE(text.substr(0, text.find(L' ')), name) << "listed twice";
        }
        if (text == L"COM10" || text.rfind(L"COM10 - ", 0) == 0) {
            com10Row = n;
        }
    }
    ASSERT_GE(com10Row, 8) << "COM10 is not listed";
    EXPECT_EQ(Send(hPort, CB_GETCURSEL), 0);
    EXPECT_EQ(Text(hPort), "COM1");
    const std::string folder = m_app.substr(0, m_app.rfind('\\') + 1);
    EXPECT_EQ(Text(Item(IDC_FILE)), folder + "flash.bin");
    EXPECT_EQ(Send(Item(IDC_PROGRESS), PBM_GETRANGE, TRUE), 0);
    EXPECT_EQ(Send(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE), 100);
    EXPECT_EQ(Send(Item(IDC_PROGRESS), PBM_GETPOS), 0);
    for (int id : {IDC_UPDATE, IDC_SELECT, IDCANCEL}) {
        EXPECT_TRUE(IsWindowEnabled(Item(id))) << id;
    }
    // Update is the default button and has the focus.
    EXPECT_EQ(Send(m_hMain, DM_GETDEFID), MAKELRESULT(IDC_UPDATE, DC_HASDEFID));
    GUITHREADINFO gui{};
    gui.cbSize = sizeof(gui);
    ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(m_hMain, nullptr), &gui));
    EXPECT_EQ(gui.hwndFocus, Item(IDC_UPDATE));
    // (The window's icons are checked in-process by test_win32: Wine answers WM_GETICON and
    // WM_QUERYDRAGICON from another process with 0 without delivering them.)

    // The About box from the system menu command, owned by the main window and centred over it;
    // OK closes it. Any command from 0x0010 to 0x001F opens it; the close box closes it too.
    for (const WPARAM command : {WPARAM{IDM_ABOUTBOX}, WPARAM{0x001F}}) {
        SCOPED_TRACE("system command " + std::to_string(command));
        PostMessageA(m_hMain, WM_SYSCOMMAND, command, 0);
        HWND hAbout = nullptr;
        ASSERT_TRUE(WaitFor(
            [&] { return (hAbout = OwnedDialog(m_hMain, kAboutCaption)) != nullptr; }, 10s));
        EXPECT_FALSE(IsWindowEnabled(m_hMain)) << "the About box is not modal";
        ExpectControlsAsTable(hAbout, IDD_ABOUTBOX);
        const POINT aboutCentre = Centre(hAbout);
        const POINT mainCentre = Centre(m_hMain);
        EXPECT_NEAR(aboutCentre.x, mainCentre.x, 2);
        EXPECT_NEAR(aboutCentre.y, mainCentre.y, 2);
        if (command == IDM_ABOUTBOX) {
            Click(hAbout, IDOK);
        } else {
            PostMessageA(hAbout, WM_CLOSE, 0, 0);
        }
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hAbout); }, 10s));
        EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(m_hMain) != FALSE; }, 5s));
    }
    EXPECT_EQ(Text(Item(IDC_STATUS)), "All OK");

    // Select opens in the folder of the file in the box: a bare name confirmed there is that
    // folder's file (the program's working folder is another, and no folder was used before).
    // Then a full path confirmed: the file box shows it. Select, then Cancel: a path typed into
    // the box and not yet taken by Update is replaced by the stored one.
    const std::string named = folder + "named.bin";
    const std::string chosen = folder + "other.bin";
    for (const std::string& copy : {named, chosen}) {
        ASSERT_TRUE(CopyFileA((folder + "flash.bin").c_str(), copy.c_str(), FALSE));
    }
    struct SelectCase {
        const char* name;
        bool typeFirst;    // a path typed into the file box before Select
        std::string typed; // into the dialog's file name box; empty: Cancel
        std::string stored;
    };
    const SelectCase selects[] = {
        {"Select, a bare name, Open", false, "named.bin", named},
        {"Select, a full path, Open", true, chosen, chosen},
        {"Select, Cancel", true, "", chosen},
    };
    for (const SelectCase& c : selects) {
        SCOPED_TRACE(c.name);
        if (c.typeFirst) {
            const std::string typed = "C:\\typed-but-not-taken.bin";
            SendMessageTimeoutA(Item(IDC_FILE), WM_SETTEXT, 0,
                                reinterpret_cast<LPARAM>(typed.c_str()), SMTO_ABORTIFHUNG,
                                kSendTimeoutMs, nullptr);
        }
        Click(m_hMain, IDC_SELECT);
        HWND hOpen = nullptr;
        ASSERT_TRUE(WaitFor(
            [&] {
                hOpen = OwnedDialog(m_hMain, "");
                return hOpen != nullptr && Text(hOpen) != "stb-update";
            },
            30s))
            << "no file dialog";
        const bool confirm = !c.typed.empty();
        if (confirm) {
            // The file name box of the dialog: a combo box (newer layout) or an edit box.
            HWND hName = GetDlgItem(hOpen, 0x047C);
            hName = hName != nullptr ? hName : GetDlgItem(hOpen, 0x0480);
            ASSERT_NE(hName, nullptr);
            SendMessageTimeoutA(hName, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed.c_str()),
                                SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
        }
        PostMessageA(hOpen, WM_COMMAND, MAKEWPARAM(confirm ? IDOK : IDCANCEL, BN_CLICKED), 0);
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hOpen); }, 20s));
        EXPECT_TRUE(WaitFor([&] { return Text(Item(IDC_FILE)) == c.stored; }, 5s))
            << Text(Item(IDC_FILE));
    }

    // Minimise and restore through the system menu keep working.
    PostMessageA(m_hMain, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(WaitFor([&] { return IsIconic(m_hMain) != FALSE; }, 10s));
    PostMessageA(m_hMain, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_TRUE(WaitFor([&] { return IsIconic(m_hMain) == FALSE; }, 10s));

    if (Env("STB_GUI_BOX") == "1") {
        // A whole update through the listed COM10: the buttons are taken away while the box is
        // busy and given back before the final message, which the main window owns.
        Send(Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(com10Row));
        Click(m_hMain, IDC_UPDATE);
        bool sawDisabled = false;
        HWND hBox = nullptr;
        WaitFor(
            [&] {
                sawDisabled = sawDisabled || (!IsWindowEnabled(Item(IDC_UPDATE)) &&
                                              !IsWindowEnabled(Item(IDC_SELECT)));
                return (hBox = OwnedDialog(m_hMain, "stb-update")) != nullptr;
            },
            120s);
        ASSERT_NE(hBox, nullptr) << "no message box; status: " << Text(Item(IDC_STATUS));
        EXPECT_TRUE(sawDisabled);
        EXPECT_EQ(MessageBoxText(hBox), "Update Successful !!");
        EXPECT_EQ(Text(Item(IDC_STATUS)).rfind("Updating ... ", 0), 0u) << Text(Item(IDC_STATUS));
        EXPECT_GE(Send(Item(IDC_PROGRESS), PBM_GETPOS), 99);
        EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
        EXPECT_TRUE(IsWindowEnabled(Item(IDC_SELECT)));
        EXPECT_FALSE(IsWindowEnabled(m_hMain)) << "the message box is not modal";
        Dismiss(hBox);
    }

    // COM2 leads nowhere: the port does not open, and the message names it, with the reason
    // on its second line (its words are the system's).
    Send(Item(IDC_PORT), CB_SETCURSEL, 1);
    Click(m_hMain, IDC_UPDATE);
    HWND hBox = WaitMessageBox(20s);
    ASSERT_NE(hBox, nullptr);
    const std::string failed = MessageBoxText(hBox);
    EXPECT_EQ(failed.substr(0, failed.find('\n')), "Open COM2 Failed !!") << failed;
    EXPECT_GT(failed.size(), failed.find('\n') + 1) << "no reason line: " << failed;
    Dismiss(hBox);
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));

    if (Env("STB_GUI_BOX") == "1") {
        // Exit while an update runs asks first; Yes stops the run and the program ends once its
        // worker has ended.
        Send(Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(com10Row));
        Click(m_hMain, IDC_UPDATE);
        ASSERT_TRUE(WaitFor(
            [&] { return Text(Item(IDC_STATUS)).rfind("Transfering File... ", 0) == 0; }, 30s))
            << "the second update did not start streaming: " << Text(Item(IDC_STATUS));
        Click(m_hMain, IDCANCEL);
        HWND hAsk = WaitMessageBox(10s);
        ASSERT_NE(hAsk, nullptr) << "Exit during an update did not ask";
        EXPECT_EQ(MessageBoxText(hAsk).rfind("An update is in progress.", 0), 0u)
            << MessageBoxText(hAsk);
        EXPECT_NE(GetDlgItem(hAsk, IDYES), nullptr);
        EXPECT_NE(GetDlgItem(hAsk, IDNO), nullptr);
        PostMessageA(hAsk, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    } else {
        // Exit ends the program.
        Click(m_hMain, IDCANCEL);
    }
    ASSERT_EQ(WaitForSingleObject(m_process.hProcess, 15000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(m_process.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

constexpr char kStationCaption[] = "stb-update station";
constexpr auto kStationLimit = 180s; // generous: Wine on a loaded two-core machine

class StationGui : public ProgramTest {
protected:
    void SetUp() override {
        m_app = Env("STB_GUI_STATION_APP");
        if (m_app.empty()) {
            GTEST_SKIP() << "STB_GUI_STATION_APP is not set";
        }
        m_file = Env("STB_GUI_STATION_FILE");
        m_record = Env("STB_GUI_STATION_RECORD");
        ASSERT_FALSE(m_file.empty() || m_record.empty()) << "STB_GUI_STATION_FILE or _RECORD";
        StartProgram(m_app,
                     "\"" + m_app + "\" --port COM6,COM7 --record \"" + m_record + "\" \"" +
                         m_file + "\"",
                     kStationCaption);
    }

    HWND Item(int nID) const { return GetDlgItem(m_hMain, nID); }
    std::string RowText(int nFirstID, int row) const { return Text(Item(nFirstID + row)); }

    void Click(int nID) {
        PostMessageA(m_hMain, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(nID)));
    }

    // Any window of the program that shows the update dialog's caption: a channel's window is
    // never to be seen.
    void LookForChannelWindows() {
        HWND hChannel = FindWindowA(kDialogClass, kMainCaption);
        m_bChannelSeen = m_bChannelSeen || (hChannel != nullptr && IsWindowVisible(hChannel));
    }

    std::string m_app;
    std::string m_file;
    std::string m_record;
    bool m_bChannelSeen = false;
};

TEST_F(StationGui, TwoChannelsRunToCompletionAndExitAsksDuringAnUpdate) {
    // The window as its template makes it; the program fills the total line itself.
    ExpectControlsAsTable(m_hMain, IDD_STATION_DIALOG, {IDC_ST_TOTAL});
    EXPECT_EQ(Text(Item(IDC_ST_TOTAL)), "Total: 0 boxes, 0 good, 0 failed");
    EXPECT_EQ(Send(m_hMain, DM_GETDEFID), MAKELRESULT(IDC_ST_START, DC_HASDEFID));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_ST_START)));
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_ST_STOP)));
    // The command line's presets: its file and record file, its ports on the first rows.
    EXPECT_EQ(Text(Item(IDC_ST_FILE)), m_file);
    EXPECT_EQ(Text(Item(IDC_ST_RECORD)), m_record);
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE("row " + std::to_string(row + 1));
        EXPECT_EQ(Send(Item(IDC_ST_ENABLE1 + row), BM_GETCHECK),
                  row < 2 ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_GE(Send(Item(IDC_ST_PORT1 + row), CB_GETCOUNT), 8);
    }
    EXPECT_EQ(RowText(IDC_ST_PORT1, 0), "COM6");
    EXPECT_EQ(RowText(IDC_ST_PORT1, 1), "COM7");

    // Start: the file is checked and shown, the controls are locked, both rows run.
    Click(IDC_ST_START);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(Item(IDC_ST_START)); }, 20s));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_ST_STOP)));
    for (int id : {IDC_ST_FILE, IDC_ST_RECORD, IDC_ST_SELECT, IDC_ST_ENABLE1, IDC_ST_PORT1}) {
        EXPECT_FALSE(IsWindowEnabled(Item(id))) << id;
    }
    EXPECT_EQ(Text(Item(IDC_ST_FILEINFO)).find(" bytes, target 01020304050607, image CRC "),
              std::string("65565").size())
        << Text(Item(IDC_ST_FILEINFO));
    EXPECT_EQ(RowText(IDC_ST_STATE1, 2), "off");

    // Five boxes through: four good, one refused; every state of the rows as they go.
    std::vector<std::string> seen[2];
    const auto note = [&](int row) {
        std::string state = RowText(IDC_ST_STATE1, row);
        state = state.substr(0, state.find(' '));
        if (seen[row].empty() || seen[row].back() != state) {
            seen[row].push_back(state);
        }
    };
    const bool five = WaitFor(
        [&] {
            note(0);
            note(1);
            LookForChannelWindows();
            return Text(Item(IDC_ST_TOTAL)).rfind("Total: 5 boxes, 4 good, 1 failed", 0) == 0;
        },
        kStationLimit);
    std::string states;
    for (int row = 0; row < 2; ++row) {
        for (const std::string& state : seen[row]) {
            states += state + " ";
        }
        states += "| ";
    }
    ASSERT_TRUE(five) << Text(Item(IDC_ST_TOTAL)) << "; states: " << states;
    EXPECT_TRUE(OwnedDialog(m_hMain, "") == nullptr) << "a message box for a box";
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE("row " + std::to_string(row + 1) + ": " + states);
        EXPECT_NE(std::find(seen[row].begin(), seen[row].end(), "OK"), seen[row].end());
        const bool sawWork =
            std::find(seen[row].begin(), seen[row].end(), "sending") != seen[row].end() ||
            std::find(seen[row].begin(), seen[row].end(), "flashing") != seen[row].end();
        EXPECT_TRUE(sawWork);
        EXPECT_EQ(std::find(seen[row].begin(), seen[row].end(), "FAILED:") != seen[row].end(),
                  row == 1);
    }
    EXPECT_EQ(RowText(IDC_ST_GOOD1, 1), "2");
    EXPECT_EQ(RowText(IDC_ST_FAILED1, 1), "1");

    // The third box on COM6 flashes slowly: Exit asks, and No leaves the station running.
    ASSERT_TRUE(WaitFor(
        [&] {
            LookForChannelWindows();
            return RowText(IDC_ST_STATE1, 0).rfind("flashing", 0) == 0;
        },
        kStationLimit))
        << RowText(IDC_ST_STATE1, 0);
    EXPECT_EQ(RowText(IDC_ST_GOOD1, 0), "2");
    Click(IDCANCEL);
    HWND hAsk = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (hAsk = OwnedDialog(m_hMain, "")) != nullptr; }, 20s))
        << "Exit during an update did not ask";
    EXPECT_EQ(MessageBoxText(hAsk).rfind("An update is in progress.", 0), 0u)
        << MessageBoxText(hAsk);
    EXPECT_NE(GetDlgItem(hAsk, IDYES), nullptr);
    ASSERT_NE(GetDlgItem(hAsk, IDNO), nullptr);
    PostMessageA(hAsk, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hAsk); }, 10s));
    EXPECT_TRUE(IsWindowVisible(m_hMain));
    EXPECT_EQ(WaitForSingleObject(m_process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Stop: no box is taken any more, the update in progress finishes, and the station ends.
    Click(IDC_ST_STOP);
    EXPECT_TRUE(WaitFor(
        [&] { return Text(Item(IDC_ST_TOTAL)).find("stopping") != std::string::npos; }, 10s))
        << Text(Item(IDC_ST_TOTAL));
    ASSERT_TRUE(WaitFor(
        [&] {
            LookForChannelWindows();
            return IsWindowEnabled(Item(IDC_ST_START)) != FALSE;
        },
        kStationLimit))
        << RowText(IDC_ST_STATE1, 0);
    EXPECT_EQ(Text(Item(IDC_ST_TOTAL)), "Total: 6 boxes, 5 good, 1 failed");
    EXPECT_EQ(RowText(IDC_ST_STATE1, 0), "OK - remove box");
    EXPECT_EQ(RowText(IDC_ST_GOOD1, 0), "3");
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_ST_STOP)));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_ST_FILE)));
    EXPECT_FALSE(m_bChannelSeen) << "a channel's window was shown";

    // A record per box, on disk once the station has ended.
    std::ifstream records(m_record);
    int lines = 0;
    int good = 0;
    for (std::string line; std::getline(records, line); ++lines) {
        good += line.find("\"outcome\":\"ok\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(good, 5);

    // Idle, Exit closes at once.
    Click(IDCANCEL);
    ASSERT_EQ(WaitForSingleObject(m_process.hProcess, 15000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(m_process.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

} // namespace
