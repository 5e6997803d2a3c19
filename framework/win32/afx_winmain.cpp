// The program's entry point on Windows: the application object does everything in InitInstance.
#include "afxstart.h"
#include "afxwin.h"

#include <cstdlib>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    AfxStartProcess();
    // The progress bar's window class must exist before the dialog template is read.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp* pApp = AfxGetApp();
    if (pApp == nullptr) {
        return 1;
    }
    for (int i = 1; i < __argc; ++i) {
        pApp->m_arguments.emplace_back(__argv[i]);
    }
    if (pApp->InitInstance()) {
        // An application that keeps running after InitInstance gets the usual message loop.
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        return static_cast<int>(msg.wParam);
    }
    return 0;
}
