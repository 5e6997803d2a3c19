// The entry point of a program on the Qt backend: the application object's InitInstance runs the
// whole program (its main window is a modal dialog); a program that returns TRUE from it goes on
// in the application's event loop.
#include "afxwin.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CWinApp* pApp = AfxGetApp();
    if (pApp == nullptr) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        pApp->m_arguments.emplace_back(argv[i]);
    }
    if (!pApp->InitInstance()) {
        return 0;
    }
    return QApplication::exec();
}
