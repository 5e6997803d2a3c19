// The Windows layer in-process: the module path and its folder search, the application title,
// strings and resources, worker threads, files, and the main window from its real template
// (icons, system menu, message boxes owned by it).
#include "afxfile.h"
#include "afxrun.h"
#include "afxwin.h"
#include "afxwin32.h"
#include "resource.h"
#include "serial_port.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <vector>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr UINT kCodePageWestern = 1252;
constexpr UINT kCodePageChinese = 936; // GBK: trail bytes include 0x5C, the backslash
constexpr DWORD kUntouchedCount = 0x5A5A5A5A;

// An application object, as the program has one: the dialog loads its icon through it.
class CTestApp : public CWinApp {};
CTestApp testApp;

TEST(ModulePath, FolderSearchRespectsDoubleByteCharacters) {
    const std::string longFolder =
        "C:\\" + std::string(150, 'd') + "\\" + std::string(120, 'e') + "\\";
    struct Case {
        std::string path;
        UINT codePage;
        std::string folder;
    };
    const Case cases[] = {
        {"C:\\Tools\\stb-update.exe", kCodePageWestern, "C:\\Tools\\"},
        {"stb-update.exe", kCodePageWestern, ""},
        {"C:\\stb-update.exe", kCodePageWestern, "C:\\"},
        {"\\\\server\\share\\tool.exe", kCodePageWestern, "\\\\server\\share\\"},
        // The whole path counts, however long (not its first 99 characters).
        {longFolder + "stb-update.exe", kCodePageWestern, longFolder},
        // "\x95\x5C" is one GBK character whose trail byte equals a backslash.
        {"C:\\Tools\\\x95\x5C.exe", kCodePageChinese, "C:\\Tools\\"},
        {"C:\\\x95\x5C\\tool.exe", kCodePageChinese, "C:\\\x95\x5C\\"},
        {"\x95\x5C", kCodePageChinese, ""},
        // In a single-byte code page the same byte is a backslash.
        {"C:\\Tools\\\x95\x5C.exe", kCodePageWestern, "C:\\Tools\\\x95\x5C"},
        // A lead byte at the very end has no trail byte to take.
        {"C:\\Tools\\\x95", kCodePageChinese, "C:\\Tools\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AfxFolderOfPath(CString(c.path), c.codePage).Str(), c.folder)
            << c.path << " in code page " << c.codePage;
    }
}

TEST(ModulePath, ProgramPathFolderAndTitle) {
    char buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(AfxGetModuleFileName().Str(), std::string(buf, n));
    const std::string folder = AfxGetModuleFolder().Str();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_EQ(folder + "test_win32.exe", std::string(buf, n));
    EXPECT_EQ(AfxGetAppTitle().Str(), "test_win32");
}

TEST(Resources, StringsAndLanguage) {
    CString text;
    EXPECT_TRUE(AfxLoadString(IDS_ABOUTBOX, text));
    EXPECT_EQ(text.Str(), "About NEPRA Update(&A)...");
    EXPECT_FALSE(AfxLoadString(4242, text));
    EXPECT_TRUE(text.IsEmpty());

    // Every resource is stored under Chinese (Simplified, PRC).
    const WORD lang = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    struct Case {
        LPCSTR type;
        UINT id;
    };
    const Case cases[] = {{RT_DIALOG, IDD_ABOUTBOX},
                          {RT_DIALOG, IDD_UPDATE_DIALOG},
                          {RT_GROUP_ICON, IDR_MAINFRAME},
                          {RT_STRING, IDS_ABOUTBOX / 16 + 1}};
    for (const auto& c : cases) {
        EXPECT_NE(FindResourceExA(nullptr, c.type, MAKEINTRESOURCEA(c.id), lang), nullptr) << c.id;
    }
}

const BYTE* ResourceBytes(LPCSTR type, UINT id, DWORD* size) {
    HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(id), type);
    *size = res != nullptr ? SizeofResource(nullptr, res) : 0;
    return res != nullptr ? static_cast<const BYTE*>(LockResource(LoadResource(nullptr, res)))
                          : nullptr;
}

TEST(Resources, IconHasTwo32x32Images) {
    DWORD size = 0;
    const BYTE* group = ResourceBytes(RT_GROUP_ICON, IDR_MAINFRAME, &size);
    ASSERT_NE(group, nullptr);
    ASSERT_GE(size, 6u + 2u * 14u);
    WORD count = 0;
    std::memcpy(&count, group + 4, sizeof(count));
    ASSERT_EQ(count, 2);
    int colours[2] = {};
    for (int i = 0; i < 2; ++i) {
        const BYTE* entry = group + 6 + 14 * i;
        EXPECT_EQ(entry[0], 32); // width
        EXPECT_EQ(entry[1], 32); // height
        WORD bits = 0;
        std::memcpy(&bits, entry + 6, sizeof(bits));
        colours[i] = 1 << bits;
    }
    EXPECT_EQ(colours[0] + colours[1], 16 + 256);
}

TEST(Resources, TemplatesKindAndFont) {
    DWORD size = 0;
    const BYTE* about = ResourceBytes(RT_DIALOG, IDD_ABOUTBOX, &size);
    ASSERT_NE(about, nullptr);
    WORD first[2] = {};
    std::memcpy(first, about, sizeof(first));
    EXPECT_FALSE(first[0] == 1 && first[1] == 0xFFFF) << "the About box is a classic template";
    const BYTE* main = ResourceBytes(RT_DIALOG, IDD_UPDATE_DIALOG, &size);
    ASSERT_NE(main, nullptr);
    std::memcpy(first, main, sizeof(first));
    EXPECT_TRUE(first[0] == 1 && first[1] == 0xFFFF) << "the main window is an extended template";
    // The face name in UTF-16, as the resource compiler must have read the UTF-8 file.
    const std::wstring face = L"\x5B8B\x4F53";
    for (const BYTE* dlg : {about, main}) {
        const auto* words = reinterpret_cast<const wchar_t*>(dlg);
        bool found = false;
        for (DWORD i = 0; i + face.size() < size / 2 && !found; ++i) {
            found = std::wmemcmp(words + i, face.c_str(), face.size()) == 0;
        }
        EXPECT_TRUE(found);
    }
}

TEST(Threads, WorkerRunsAtOnceWithItsParameterAndPriority) {
    struct Run {
        HANDLE done;
        LPVOID seen;
        int priority;
    };
    for (int priority : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL}) {
        Run run{CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr, 99};
        CWinThread* thread = AfxBeginThread(
            [](LPVOID p) -> UINT {
                auto* r = static_cast<Run*>(p);
                r->seen = p;
                r->priority = GetThreadPriority(GetCurrentThread());
                SetEvent(r->done);
                return 0;
            },
            &run, priority);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(run.done, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(run.seen, &run);
        EXPECT_EQ(run.priority, priority);
        CloseHandle(run.done);
    }
}

std::string TempFile(const std::string& name, const std::string& content) {
    char dir[MAX_PATH] = {};
    GetTempPathA(sizeof(dir), dir);
    const std::string path = std::string(dir) + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
    return path;
}

// The settings a window remembers live in the user's registry, under the program's own key, and
// come back as they were written; an entry never written gives the default.
TEST(Settings, RememberedUnderTheProgramsKey) {
    const std::string programKey = "Software\\stb-update\\" + AfxGetAppTitle().Str();
    RegDeleteTreeA(HKEY_CURRENT_USER, programKey.c_str());
    const std::string longPath = "C:\\" + std::string(300, 'p') + "\\records.jsonl";
    const char* const texts[] = {"COM12", "", "C:\\Program Files\\flash v2.bin", longPath.c_str()};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(testApp.WriteProfileString("Station", "File", text));
        // An empty value stays empty: the default is for what was never written.
        EXPECT_EQ(testApp.GetProfileString("Station", "File", "default").Str(), text);
    }
    for (const int value : {0, 1, 7}) {
        ASSERT_TRUE(testApp.WriteProfileInt("Station", "Enable1", value));
        EXPECT_EQ(testApp.GetProfileInt("Station", "Enable1", 99), static_cast<UINT>(value));
    }
    EXPECT_EQ(testApp.GetProfileString("Station", "Never", "default").Str(), "default");
    EXPECT_EQ(testApp.GetProfileInt("Station", "Never", 5), 5u);
    EXPECT_EQ(testApp.GetProfileInt("Other", "Enable1", 5), 5u) << "sections are apart";

    DWORD size = 0;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, (programKey + "\\Station").c_str(), "File",
                           RRF_RT_REG_SZ, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, longPath.size() + 1);
    RegDeleteTreeA(HKEY_CURRENT_USER, programKey.c_str());
}

TEST(Files, ExclusiveReadAndNoDevices) {
    const std::string path = TempFile("stb-test-cfile.bin", "0123456789");
    {
        CFile file;
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareExclusive));
        EXPECT_EQ(file.GetLength(), 10u);
        // Nobody else gets the file while it is held, not even for reading.
        HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        if (other != INVALID_HANDLE_VALUE) {
            CloseHandle(other);
        }
        char buf[16] = {};
        DWORD n = 0;
        EXPECT_TRUE(file.Read(buf, sizeof(buf), &n));
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(std::string(buf, n), "0123456789");
    }
    // Closed with the object: the file can be deleted at once.
    EXPECT_TRUE(DeleteFileA(path.c_str()));

    CFile device;
    EXPECT_FALSE(device.Open("NUL", CFile::modeRead | CFile::shareExclusive));
    EXPECT_FALSE(device.IsOpen());
}

TEST(SerialPort, ClosedPortAndMissingPort) {
    constexpr DWORD kUntouched = kUntouchedCount;
    CSerialPort port;
    std::uint8_t buf[16] = {};
    DWORD count = kUntouched;
    EXPECT_EQ(port.Read(buf, 14, &count), 0);
    EXPECT_EQ(count, kUntouched);
    EXPECT_EQ(port.Write(buf, 14, &count), 0);
    EXPECT_EQ(count, kUntouched);
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.Close(), 1);
    // A port that does not exist, by either kind of name: no message box, closed afterwards.
    for (const char* name : {"COM77", "\\\\.\\COM78"}) {
        EXPECT_EQ(port.Open(name, 115200), 0) << name;
        EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
        // The system's cause is kept for the reason line.
        EXPECT_EQ(port.GetLastFailure().nKind, CSerialFailure::Missing) << name;
        EXPECT_NE(port.GetLastFailure().dwCode, 0u) << name;
        EXPECT_EQ(OpenFailureMessage(name, port.GetLastFailure()).Str(),
                  std::string("Open ") + name + " Failed !!\nNo such port.");
    }
}

// A port whose box no longer reads (the test command stops the emulator behind it, as a hung
// adapter would): the write waits for room, and a stop request ends it all the same.
TEST(SerialPort, StopRequestEndsAWriteTheBoxDoesNotTake) {
    const char* name = std::getenv("STB_WIN32_STALLED_PORT");
    if (name == nullptr) {
        GTEST_SKIP() << "STB_WIN32_STALLED_PORT is not set";
    }
    constexpr DWORD kSize = 4 * 1024 * 1024;
    // Shared with the writing thread, which must not outlive what it uses if the write hangs.
    auto run = std::make_shared<CRunControl>();
    ASSERT_TRUE(run->Begin());
    auto port = std::make_shared<CSerialPort>();
    port->SetRunControl(run.get());
    ASSERT_EQ(port->Open(name, 115200), 1);
    auto out = std::make_shared<std::vector<std::uint8_t>>(kSize, 0x42);
    auto written = std::make_shared<DWORD>(kUntouchedCount);
    std::packaged_task<BOOL()> task(
        [run, port, out, written]() { return port->Write(out->data(), kSize, written.get()); });
    auto result = task.get_future();
    std::thread writer(std::move(task));

    std::this_thread::sleep_for(500ms);
    const bool blocked = result.wait_for(0ms) == std::future_status::timeout;
    const auto stopAt = std::chrono::steady_clock::now();
    run->RequestStop();
    const bool ended = result.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - stopAt;
    run->End();
    if (!ended) {
        // Nothing else can end the write: leave the thread behind rather than hang.
        writer.detach();
        FAIL() << "a stop request does not end a blocked write";
    }
    writer.join();
    if (!blocked) {
        GTEST_SKIP() << "the write was never held up: " << *written << " bytes taken at once";
    }
    EXPECT_LT(took, 2000ms) << "generous for a loaded machine; ideal 50 ms";
    EXPECT_EQ(result.get(), 0);
    EXPECT_LT(*written, kSize);
    EXPECT_EQ(port->Close(), 1);
}

// A port whose other end never answers (the test command puts a silent box emulator behind it).
TEST(SerialPort, SilentLineTimeOutsAndLineSettings) {
    const char* name = std::getenv("STB_WIN32_SILENT_PORT");
    if (name == nullptr) {
        GTEST_SKIP() << "STB_WIN32_SILENT_PORT is not set";
    }
    CSerialPort port;
    ASSERT_EQ(port.Open(name, 115200), 1);
    // (A second open of the same port is refused on Windows; Wine does not enforce the share
    // mode on serial devices, so it is not checked here.)

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(GetCommState(port.m_hPort, &dcb));
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(port.m_hPort, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 10u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);

    // 10 ms per requested byte on a silent line, with a tolerance for a loaded machine.
    struct Case {
        DWORD bytes;
        long minMs;
        long maxMs;
    };
    for (const Case c : {Case{14, 100, 400}, Case{2, 10, 250}}) {
        std::uint8_t buf[16] = {};
        DWORD count = kUntouchedCount;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.Read(buf, c.bytes, &count), 0);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_EQ(count, 0u);
        EXPECT_GE(ms, c.minMs) << c.bytes << " bytes";
        EXPECT_LE(ms, c.maxMs) << c.bytes << " bytes";
    }
    std::uint8_t request[14] = {'T', 'E', 'L', 'V', 'A', '0'};
    DWORD written = 0;
    EXPECT_EQ(port.Write(request, sizeof(request), &written), 1);
    EXPECT_EQ(written, sizeof(request));
    EXPECT_EQ(port.Close(), 1);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
}

// The main window from its real template, on this thread's modal loop; the checks run on a
// second thread, as the worker of an update would.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0) {
            GTEST_SKIP() << "no display";
        }
    }

    void RunWithWindow(const std::function<void(CUpdateDlg&)>& checks,
                       const std::function<void(CUpdateDlg&)>& before = nullptr) {
        CUpdateDlg dlg;
        if (before) {
            before(dlg);
        }
        testApp.m_pMainWnd = &dlg;
        std::thread side([&] {
            for (int i = 0; i < 500 && (dlg.m_hWnd == nullptr || !IsWindowVisible(dlg.m_hWnd));
                 ++i) {
                Sleep(20);
            }
            if (dlg.m_hWnd != nullptr) {
                checks(dlg);
                PostMessageA(dlg.m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
        });
        const intptr_t result = dlg.DoModal();
        side.join();
        testApp.m_pMainWnd = nullptr;
        EXPECT_EQ(result, IDCANCEL);
    }
};

TEST_F(MainWindow, IconsAndSystemMenu) {
    RunWithWindow([](CUpdateDlg& dlg) {
        HWND hWnd = dlg.m_hWnd;
        ASSERT_NE(dlg.m_hIcon, nullptr);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hWnd, WM_GETICON, ICON_BIG, 0)),
                  dlg.m_hIcon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hWnd, WM_GETICON, ICON_SMALL, 0)),
                  dlg.m_hIcon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hWnd, WM_QUERYDRAGICON, 0, 0)), dlg.m_hIcon);

        HMENU menu = GetSystemMenu(hWnd, FALSE);
        ASSERT_NE(menu, nullptr);
        const int count = GetMenuItemCount(menu);
        ASSERT_GE(count, 2);
        EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
        char text[128] = {};
        GetMenuStringA(menu, static_cast<UINT>(count - 1), text, sizeof(text), MF_BYPOSITION);
        EXPECT_STREQ(text, "About NEPRA Update(&A)...");
        MENUITEMINFOA info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE;
        ASSERT_TRUE(GetMenuItemInfoA(menu, static_cast<UINT>(count - 2), TRUE, &info));
        EXPECT_NE(info.fType & MFT_SEPARATOR, 0u);

        // Minimised, the window paints its icon itself; restored, the dialog paints as usual.
        // (Wine's X11 driver may take a moment to tell the new state.)
        const auto settles = [hWnd](bool iconic) {
            for (int i = 0; i < 100 && (IsIconic(hWnd) != FALSE) != iconic; ++i) {
                Sleep(20);
            }
            return (IsIconic(hWnd) != FALSE) == iconic;
        };
        SendMessageA(hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        EXPECT_TRUE(settles(true));
        UpdateWindow(hWnd);
        SendMessageA(hWnd, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_TRUE(settles(false));
    });
}

TEST_F(MainWindow, MessageBoxFromAWorkerIsOwnedByTheWindow) {
    RunWithWindow([](CUpdateDlg& dlg) {
        std::atomic<HWND> box{nullptr};
        std::thread dismisser([&] {
            for (int i = 0; i < 500 && box == nullptr; ++i) {
                HWND found = nullptr;
                EnumWindows(
                    [](HWND h, LPARAM p) -> BOOL {
                        char cls[32] = {};
                        GetClassNameA(h, cls, sizeof(cls));
                        char caption[64] = {};
                        GetWindowTextA(h, caption, sizeof(caption));
                        if (std::string(cls) == "#32770" && std::string(caption) == "test_win32") {
                            *reinterpret_cast<HWND*>(p) = h;
                            return FALSE;
                        }
                        return TRUE;
                    },
                    reinterpret_cast<LPARAM>(&found));
                if (found != nullptr) {
                    box = found;
                    break;
                }
                Sleep(20);
            }
            HWND h = box;
            if (h != nullptr) {
                EXPECT_EQ(GetWindow(h, GW_OWNER), dlg.m_hWnd);
                EXPECT_FALSE(IsWindowEnabled(dlg.m_hWnd));
                // The exclamation icon, which the layer adds.
                const HICON shown =
                    reinterpret_cast<HICON>(SendDlgItemMessageA(h, 0x0440, STM_GETICON, 0, 0));
                EXPECT_EQ(shown, LoadIconA(nullptr, MAKEINTRESOURCEA(32515))); // IDI_EXCLAMATION
                PostMessageA(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            }
        });
        // Shown from this (non-window) thread, which waits in it like the update's worker.
        EXPECT_EQ(AfxMessageBox("Update Successful !!", MB_OK), IDOK);
        dismisser.join();
        EXPECT_NE(box.load(), nullptr) << "no message box";
        EXPECT_TRUE(IsWindowEnabled(dlg.m_hWnd));
    });
}

// The real combo box tells the window that its list drops down: the ports present are listed
// again below the eight fixed rows, the chosen one stays chosen.
TEST_F(MainWindow, PortListRefreshedWhenItDropsDown) {
    std::mutex mutex;
    std::vector<CPortInfo> present;
    const auto port = [](const char* name, const char* description) {
        CPortInfo p;
        p.strName = name;
        p.strDescription = description;
        return p;
    };
    const auto setPresent = [&](std::vector<CPortInfo> ports) {
        std::lock_guard<std::mutex> lock(mutex);
        present = std::move(ports);
    };
    setPresent({port("COM3", "Communications Port"), port("COM12", "USB Serial Port (CH340)")});
    RunWithWindow(
        [&](CUpdateDlg& dlg) {
            HWND hPort = GetDlgItem(dlg.m_hWnd, IDC_PORT);
            const auto rows = [hPort] {
                std::vector<std::string> texts;
                const auto count = SendMessageA(hPort, CB_GETCOUNT, 0, 0);
                for (LRESULT i = 0; i < count; ++i) {
                    char text[128] = {};
                    SendMessageA(hPort, CB_GETLBTEXT, static_cast<WPARAM>(i),
                                 reinterpret_cast<LPARAM>(text));
                    texts.push_back(text);
                }
                return texts;
            };
            std::vector<std::string> expected = {"COM1", "COM2", "COM3", "COM4",
                                                 "COM5", "COM6", "COM7", "COM8"};
            std::vector<std::string> start = expected;
            start.push_back("COM12 - USB Serial Port (CH340)");
            EXPECT_EQ(rows(), start);
            EXPECT_EQ(SendMessageA(hPort, CB_GETCURSEL, 0, 0), 0);

            SendMessageA(hPort, CB_SETCURSEL, 8, 0);
            setPresent({port("COM11", "Prolific"), port("COM12", "USB Serial Port (CH340)")});
            SendMessageA(hPort, CB_SHOWDROPDOWN, TRUE, 0);
            SendMessageA(hPort, CB_SHOWDROPDOWN, FALSE, 0);
            // The open list is wide enough for its long rows; the box keeps its size.
            RECT box{};
            GetWindowRect(hPort, &box);
            EXPECT_GT(SendMessageA(hPort, CB_GETDROPPEDWIDTH, 0, 0), box.right - box.left);
            expected.push_back("COM11 - Prolific");
            expected.push_back("COM12 - USB Serial Port (CH340)");
            EXPECT_EQ(rows(), expected);
            EXPECT_EQ(SendMessageA(hPort, CB_GETCURSEL, 0, 0), 9);
            EXPECT_EQ(dlg.SelectedPortName(), "COM12");
        },
        [&](CUpdateDlg& dlg) {
            dlg.m_pfnListPorts = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return present;
            };
        });
}

// A window made with Create works unseen, as a station's channels do: it is never shown, not even
// while it is being made, and the brushes of its coloured statics go with it.
std::vector<HWND> g_shownWindows; // WM_SHOWWINDOW (shown) seen on this thread

LRESULT CALLBACK WatchShowWindow(int code, WPARAM wParam, LPARAM lParam) {
    const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && msg->message == WM_SHOWWINDOW && msg->wParam != 0) {
        g_shownWindows.push_back(msg->hwnd);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(MainWindow, CreatedWindowIsNeverShownAndGivesItsBrushesBack) {
    g_shownWindows.clear();
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, &WatchShowWindow, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    CUpdateDlg dlg;
    const BOOL created = dlg.Create(IDD_UPDATE_DIALOG, nullptr);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
    }
    UnhookWindowsHookEx(hook);
    ASSERT_TRUE(created);
    EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
    EXPECT_EQ(std::count(g_shownWindows.begin(), g_shownWindows.end(), dlg.m_hWnd), 0)
        << "the window was shown while it was made";
    // It works all the same: its controls are there and filled.
    EXPECT_GE(SendMessageA(GetDlgItem(dlg.m_hWnd, IDC_PORT), CB_GETCOUNT, 0, 0), 8);

    const COLORREF white = RGB(0xFF, 0xFF, 0xFF);
    const COLORREF blue = RGB(0x1F, 0x5F, 0xBF);
    HDC hDC = CreateCompatibleDC(nullptr);
    ASSERT_NE(hDC, nullptr);
    dlg.m_ctlStatus.SetColors(white, blue);
    const auto brush = reinterpret_cast<HBRUSH>(
        SendMessageA(dlg.m_hWnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hDC),
                     reinterpret_cast<LPARAM>(dlg.m_ctlStatus.m_hWnd)));
    ASSERT_NE(brush, nullptr);
    EXPECT_EQ(GetObjectType(brush), static_cast<DWORD>(OBJ_BRUSH));
    LOGBRUSH painted{};
    ASSERT_EQ(GetObjectA(brush, sizeof painted, &painted), static_cast<int>(sizeof painted));
    EXPECT_EQ(painted.lbColor, blue);
    EXPECT_EQ(GetBkColor(hDC), blue);
    EXPECT_EQ(GetTextColor(hDC), white);
    DeleteDC(hDC);

    dlg.DestroyWindow();
    EXPECT_EQ(GetObjectType(brush), 0u) << "the brush outlived its static";
}

// The station's template has a sizing frame: its window never gets smaller than the template
// made it, and grows. A control's tip is found over the control, over a combo box's field, and
// over the control's place in the dialog (where the mouse tells the dialog while the control is
// disabled); an updated tip is found at all of them.
class CTipDlg : public CDialog {
public:
    CTipDlg() : CDialog(IDD_STATION_DIALOG) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        m_port.m_hWnd = GetDlgItemHandle(IDC_ST_PORT2);
        m_bTips = m_tips.Create(this) && m_tips.AddTool(&m_port, "first tip");
        return TRUE;
    }
    CComboBox m_port;
    CToolTipCtrl m_tips;
    BOOL m_bTips = FALSE;
};

TEST_F(MainWindow, SizingDialogKeepsItsTemplateSizeAndControlsHaveTips) {
    CTipDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_STATION_DIALOG, nullptr));
    RECT made{};
    GetWindowRect(dlg.m_hWnd, &made);
    const LONG cx = made.right - made.left;
    const LONG cy = made.bottom - made.top;
    MINMAXINFO info{};
    SendMessageA(dlg.m_hWnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, cx);
    EXPECT_EQ(info.ptMinTrackSize.y, cy);
    struct Size {
        LONG cx, cy; // asked for
        LONG gx, gy; // got
    };
    const Size sizes[] = {
        {100, 100, cx, cy}, {cx + 50, cy + 50, cx + 50, cy + 50}, {cx - 1, cy + 10, cx, cy + 10}};
    for (const Size& s : sizes) {
        SetWindowPos(dlg.m_hWnd, nullptr, 0, 0, s.cx, s.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT now{};
        GetWindowRect(dlg.m_hWnd, &now);
        EXPECT_EQ(now.right - now.left, s.gx) << s.cx << "x" << s.cy;
        EXPECT_EQ(now.bottom - now.top, s.gy) << s.cx << "x" << s.cy;
    }

    ASSERT_TRUE(dlg.m_bTips);
    const HWND hCombo = dlg.m_port.m_hWnd;
    const HWND hField = FindWindowExA(hCombo, nullptr, "Edit", nullptr);
    ASSERT_NE(hField, nullptr);
    RECT place{};
    GetWindowRect(hCombo, &place);
    MapWindowPoints(nullptr, dlg.m_hWnd, reinterpret_cast<LPPOINT>(&place), 2);
    const POINT centre{(place.left + place.right) / 2, (place.top + place.bottom) / 2};
    // The tip found in hWnd at pt; "(none)" where there is none.
    const auto tipAt = [&dlg](HWND hWnd, POINT pt) -> std::string {
        TTHITTESTINFOA hit{};
        hit.hwnd = hWnd;
        hit.pt = pt;
        hit.ti.cbSize = TTTOOLINFOA_V2_SIZE;
        if (!SendMessageA(dlg.m_tips.m_hWnd, TTM_HITTESTA, 0, reinterpret_cast<LPARAM>(&hit))) {
            return "(none)";
        }
        char text[256] = {};
        TTTOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V2_SIZE;
        tool.hwnd = hit.ti.hwnd;
        tool.uId = hit.ti.uId;
        tool.lpszText = text;
        SendMessageA(dlg.m_tips.m_hWnd, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&tool));
        return text;
    };
    const auto expectTip = [&](const std::string& expected) {
        EXPECT_EQ(tipAt(hCombo, POINT{1, 1}), expected);
        EXPECT_EQ(tipAt(hField, POINT{1, 1}), expected);
        EXPECT_EQ(tipAt(dlg.m_hWnd, centre), expected);
        EXPECT_EQ(tipAt(dlg.m_hWnd, POINT{centre.x, place.top - 2}), "(none)");
    };
    expectTip("first tip");
    dlg.m_tips.UpdateTipText("Slot A1 reaches /dev/pts/7", &dlg.m_port);
    expectTip("Slot A1 reaches /dev/pts/7");
    dlg.DestroyWindow();
}

// "Stop and exit?" asked by the window while a run is in progress, withdrawn from another thread
// as the run ends: the question closes, counts as No, and the window stays.
TEST_F(MainWindow, WithdrawnQuestionClosesAsNo) {
    RunWithWindow([](CUpdateDlg& dlg) {
        ASSERT_TRUE(dlg.m_run.Begin()); // a run in progress, as far as the window knows
        PostMessageA(dlg.m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        bool shown = false;
        for (int i = 0; i < 250 && !shown; ++i) {
            Sleep(20);
            shown = !IsWindowEnabled(dlg.m_hWnd); // a box owned by the window disables it
        }
        EXPECT_TRUE(shown) << "the question did not come up";
        const auto start = std::chrono::steady_clock::now();
        AfxWithdrawQuestion(&dlg);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        bool closed = false;
        for (int i = 0; i < 250 && !closed; ++i) {
            closed = IsWindowEnabled(dlg.m_hWnd) != 0;
            Sleep(20);
        }
        EXPECT_TRUE(closed) << "the question stayed open";
        std::printf("withdrawal returned after %lld ms\n", static_cast<long long>(took.count()));
        Sleep(100);
        EXPECT_TRUE(IsWindowVisible(dlg.m_hWnd)) << "a withdrawn question counts as No";
        EXPECT_FALSE(dlg.m_bCloseAfterRun);
        EXPECT_FALSE(dlg.m_run.StopRequested());
        dlg.m_run.End();
        if (!closed) {
            // Answered here, so that the window (and the test) can end.
            EnumWindows(
                [](HWND h, LPARAM owner) -> BOOL {
                    if (GetWindow(h, GW_OWNER) == reinterpret_cast<HWND>(owner)) {
                        PostMessageA(h, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(dlg.m_hWnd));
        }
    });
}

} // namespace
