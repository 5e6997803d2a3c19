// The Qt backend's hand-off of calls to the GUI thread, and its conversion of texts.
#include "afx_qt_internal.h"

namespace afxqt::detail {

std::mutex& HandOff() {
    static std::mutex mutex;
    return mutex;
}

QString ToQ(const CString& s) {
    return QString::fromLocal8Bit(s.Str().c_str(), s.GetLength());
}

CString FromQ(const QString& s) {
    return CString(s.toLocal8Bit().toStdString());
}
} // namespace afxqt::detail
