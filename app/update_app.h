// CUpdateApp: the application object; it runs the main window as a modal dialog.
#pragma once

#include "afxwin.h"

class CUpdateApp : public CWinApp {
public:
    CUpdateApp();

    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};

extern CUpdateApp theApp;
