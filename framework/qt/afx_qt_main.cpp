// The entry point of a program on the Qt backend: the application object's InitInstance runs the
// whole program (its main window is a modal dialog); a program that returns TRUE from it goes on
// in the application's event loop.
#include "afxstart.h"
#include "afxwin.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt aborts (with a core dump) when its default platform finds no display. Without a display
// and without a platform chosen by the user, say so, and name the program that needs none.
bool DisplayAvailable() {
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

// --help and --version only print: they need no display.
bool OnlyPrints(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h" || option == "--version") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    AfxStartProcess();
    if (!DisplayAvailable() && OnlyPrints(argc, argv)) {
        // Qt still wants a platform to start: one that draws nowhere.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "%s: no display found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                     "stb-update-cli runs the same update without one: "
                     "stb-update-cli --port PORT FILE\n",
                     argc > 0 ? argv[0] : "stb-update");
        return 1;
    }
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
