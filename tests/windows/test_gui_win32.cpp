// stb-update.exe driven from outside, as a user would: the test starts the program, finds its
// window, reads the controls, opens the About box from the system menu, runs an update against the
// box emulator on COM1, reads and dismisses the message boxes, and leaves with Exit in the middle
// of a second update.
//   STB_GUI_APP   the program to start (a Windows path); flash.bin lies beside it
//   STB_GUI_BOX   1 when a box emulator answers every update on COM1 at the line rate (COM2 is
//                 never connected)
#include "afxres.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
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
void ExpectControlsAsTable(HWND hDlg, UINT nTemplate) {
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
        const bool hasOwnText = !SameText(item.lpszClass, "EDIT") &&
                                !SameText(item.lpszClass, "COMBOBOX") && item.nIconID == 0;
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

class ProgramGui : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = Env("STB_GUI_APP");
        ASSERT_FALSE(m_app.empty()) << "STB_GUI_APP is not set";
        ASSERT_EQ(FindWindowA(kDialogClass, kMainCaption), nullptr) << "a program is already up";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        std::string cmd = "\"" + m_app + "\"";
        ASSERT_TRUE(CreateProcessA(m_app.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &m_process))
            << "cannot start " << m_app << ", error " << GetLastError();
        ASSERT_TRUE(WaitFor(
            [this] { return (m_hMain = FindWindowA(kDialogClass, kMainCaption)) != nullptr; }, 30s))
            << "the main window did not appear";
        // The window exists before its initialisation (the port list included) has ended; it
        // is shown after it.
        ASSERT_TRUE(WaitFor([this] { return IsWindowVisible(m_hMain) != FALSE; }, 30s))
            << "the main window was not shown";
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
    PROCESS_INFORMATION m_process{};
    HWND m_hMain = nullptr;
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

    // Select, then a file confirmed: the file box shows the file's full path. Select, then
    // Cancel: a path typed into the box and not yet taken by Update is replaced by the stored one.
    const std::string chosen = folder + "other.bin";
    ASSERT_TRUE(CopyFileA((folder + "flash.bin").c_str(), chosen.c_str(), FALSE));
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "Select, Open" : "Select, Cancel");
        const std::string typed = "C:\\typed-but-not-taken.bin";
        SendMessageTimeoutA(Item(IDC_FILE), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()),
                            SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
        Click(m_hMain, IDC_SELECT);
        HWND hOpen = nullptr;
        ASSERT_TRUE(WaitFor(
            [&] {
                hOpen = OwnedDialog(m_hMain, "");
                return hOpen != nullptr && Text(hOpen) != "stb-update";
            },
            30s))
            << "no file dialog";
        if (confirm) {
            // The file name box of the dialog: a combo box (newer layout) or an edit box.
            HWND hName = GetDlgItem(hOpen, 0x047C);
            hName = hName != nullptr ? hName : GetDlgItem(hOpen, 0x0480);
            ASSERT_NE(hName, nullptr);
            SendMessageTimeoutA(hName, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(chosen.c_str()),
                                SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
        }
        PostMessageA(hOpen, WM_COMMAND, MAKEWPARAM(confirm ? IDOK : IDCANCEL, BN_CLICKED), 0);
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hOpen); }, 20s));
        EXPECT_TRUE(WaitFor([&] { return Text(Item(IDC_FILE)) == chosen; }, 5s))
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

} // namespace
