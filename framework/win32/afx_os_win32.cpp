// The operating-system part of the layer on Windows: worker threads, the module path, the
// application title and string resources. Sleep is the system's own.
#include "afxwin.h"
#include "afxstart.h"
#include "afxwin32.h"

#include <memory>
#include <process.h>
#include <vector>

namespace {

unsigned __stdcall ThreadStart(void* pParam) {
    // The thread owns its object and deletes it when it ends.
    const std::unique_ptr<CWinThread> thread(static_cast<CWinThread*>(pParam));
    return thread->m_pfnThreadProc(thread->m_pThreadParams);
}

// Index of the last backslash of the text, walking it in the given code page; -1 when none.
int LastBackslash(const std::string& text, UINT nCodePage) {
    int last = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (IsDBCSLeadByteEx(nCodePage, ch) && i + 1 < text.size()) {
            ++i; // the trail byte belongs to this character, whatever its value
        } else if (ch == '\\') {
            last = static_cast<int>(i);
        }
    }
    return last;
}

} // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority,
                           UINT nStackSize, DWORD, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    auto thread = std::make_unique<CWinThread>(pfnThreadProc, pParam);
    unsigned threadId = 0;
    // Created suspended so that the priority is set before the procedure runs; it then runs at
    // once. The pointer handed back only tells success from failure: the thread deletes its
    // object when it ends.
    const auto handle = reinterpret_cast<HANDLE>(_beginthreadex(
        lpSecurityAttrs, nStackSize, ThreadStart, thread.get(), CREATE_SUSPENDED, &threadId));
    if (handle == nullptr) {
        return nullptr;
    }
    CWinThread* pThread = thread.release();
    SetThreadPriority(handle, nPriority);
    ResumeThread(handle);
    CloseHandle(handle);
    return pThread;
}

CString AfxFolderOfPath(const CString& strPath, UINT nCodePage) {
    return strPath.Left(LastBackslash(strPath.Str(), nCodePage) + 1);
}

CString AfxGetModuleFileName() {
    // The whole path, however long: the buffer grows until the path fits with its terminator.
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return CString();
        }
        if (n < buf.size()) {
            return CString(buf.data(), static_cast<int>(n));
        }
        if (buf.size() >= 0x10000) {
            return CString(); // longer than any path the system can hold
        }
        buf.resize(buf.size() * 2);
    }
}

CString AfxGetModuleFolder() {
    return AfxFolderOfPath(AfxGetModuleFileName(), CP_ACP);
}

CString AfxGetAppTitle() {
    const CWinApp* app = AfxGetApp();
    if (app != nullptr && !app->m_strAppName.IsEmpty()) {
        return app->m_strAppName;
    }
    const CString path = AfxGetModuleFileName();
    CString name = path.Mid(LastBackslash(path.Str(), CP_ACP) + 1);
    const int dot = name.ReverseFind('.');
    return dot > 0 ? name.Left(dot) : name;
}

BOOL AfxLoadString(UINT nID, CString& rString) {
    std::vector<char> buf(256);
    for (;;) {
        const int n =
            LoadStringA(GetModuleHandleA(nullptr), nID, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            rString.Empty();
            return FALSE;
        }
        // A string that filled the buffer may have been cut: try again with more room.
        if (static_cast<size_t>(n) + 1 < buf.size() || buf.size() >= 0x10000) {
            rString = CString(buf.data(), n);
            return TRUE;
        }
        buf.resize(buf.size() * 2);
    }
}

CString AfxGetDocumentsFolder() {
    char profile[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("USERPROFILE", profile, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return CString();
    }
    CString folder(profile);
    if (folder.Str().back() != '\\') {
        folder += "\\";
    }
    const CString documents = folder + "Documents\\";
    const DWORD attributes = GetFileAttributesA(documents);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return documents;
    }
    return folder;
}
// The standard handles are the console's or the parent's, never numbers that the program's own
// CreateFile could be given, and a closed pipe makes a write fail without ending the program.
void AfxStartProcess() {}
