// The operating-system part of the layer on Linux: pauses, worker threads, the module path.
#include "afxwin.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <memory>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

void Sleep(DWORD dwMilliseconds) {
    // The split keeps tv_nsec below one billion, as nanosleep requires: 2500 ms becomes 2 s and
    // 500000000 ns.
    timespec req{static_cast<time_t>(dwMilliseconds / 1000),
                 static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    timespec rem{};
    // A signal handler can cut the pause short, so it resumes with the time left; any other error
    // ends it.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int, UINT, DWORD,
                           LPSECURITY_ATTRIBUTES) {
    auto thread = std::make_unique<CWinThread>(pfnThreadProc, pParam);
    // Taken before the move into the closure below, which leaves `thread` null.
    CWinThread* pThread = thread.get();
    try {
        // The thread owns its object and deletes it when it ends; the caller's pointer is only
        // good for telling success from failure.
        std::thread([owned = std::move(thread)]() {
            owned->m_pfnThreadProc(owned->m_pThreadParams);
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return pThread;
}

CString AfxGetModuleFileName() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return CString();
        }
        // readlink cuts a long path without an error, so a full buffer counts as truncated: 256
        // bytes read into 256 means another try with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            return CString(buf.data(), static_cast<int>(n));
        }
        buf.resize(buf.size() * 2);
    }
}

CString AfxGetModuleFolder() {
    const CString path = AfxGetModuleFileName();
    // The slash stays on the result; a path without one gives -1 + 1 = 0 characters, an empty
    // folder.
    return path.Left(path.ReverseFind('/') + 1);
}

CString AfxGetAppTitle() {
    const CWinApp* app = AfxGetApp();
    if (app != nullptr && !app->m_strAppName.IsEmpty()) {
        return app->m_strAppName;
    }
    const CString path = AfxGetModuleFileName();
    CString name = path.Mid(path.ReverseFind('/') + 1);
    const int dot = name.ReverseFind('.');
    // Only the last extension goes: "tool.1.bin" gives "tool.1", while ".tool", with its dot at 0,
    // stays whole.
    return dot > 0 ? name.Left(dot) : name;
}

CString AfxGetDocumentsFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return CString();
    }
    CString folder(home);
    // back() needs a non-empty string, which the check of HOME above ensures.
    if (folder.Str().back() != '/') {
        folder += "/";
    }
    struct stat info {};
    const CString documents = folder + "Documents/";
    if (stat(documents, &info) == 0 && S_ISDIR(info.st_mode)) {
        return documents;
    }
    return folder;
}
