// The Qt backend's windows: handles are numbers that are never reused, so a handle kept after its
// window was destroyed finds nothing instead of another window.
#include "afx_qt_internal.h"

namespace afxqt::detail {

std::atomic<int> g_nOpenQuestions{0};

State& S() {
    static State state;
    return state;
}

Window* Find(HWND hWnd) {
    const auto it = S().windows.find(hWnd);
    return it != S().windows.end() && it->second->widget != nullptr ? it->second.get() : nullptr;
}

HWND NewWindow(std::unique_ptr<Window> window) {
    HWND hWnd = reinterpret_cast<HWND>(S().nNextHandle++);
    window->sysMenuObject.m_hMenu = &window->sysMenu;
    S().windows[hWnd] = std::move(window);
    return hWnd;
}

LRESULT Dispatch(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hWnd);
    if (w == nullptr || w->pOwner == nullptr) {
        return 0;
    }
    LRESULT result = 0;
    if (!w->pOwner->OnWndMsg(message, wParam, lParam, &result)) {
        result = DefaultProcessing(hWnd, message, wParam, lParam);
    }
    return result;
}

QWidget* MainWidget() {
    const CWnd* main = AfxGetMainWnd();
    return main != nullptr ? afxqt::WidgetOf(main->m_hWnd) : nullptr;
}

} // namespace afxqt::detail
