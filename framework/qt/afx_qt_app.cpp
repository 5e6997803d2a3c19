// The Qt backend's application services: icons, settings, message boxes.
#include "afx_qt_internal.h"

#include <QFile>
#include <QMessageBox>
#include <QSettings>

#include <algorithm>
#include <cstdio>

using namespace afxqt::detail;

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    {
        // An icon made already is handed out on any thread without waiting for the GUI thread,
        // which may itself be waiting for the caller.
        std::lock_guard<std::mutex> lock(S().iconMutex);
        const auto it = S().icons.find(nIDResource);
        if (it != S().icons.end() && it->second) {
            return it->second.get();
        }
    }
    return OnGui([nIDResource]() -> HICON {
        std::lock_guard<std::mutex> lock(S().iconMutex);
        auto& icon = S().icons[nIDResource];
        if (!icon) {
            for (const AFX_ICON_ENTRY* e = afxIconTable; e->lpszFile != nullptr; ++e) {
                const QString path = QStringLiteral(":/") + QString::fromUtf8(e->lpszFile);
                if (e->nID == nIDResource && QFile::exists(path)) {
                    icon = std::make_unique<HICON__>();
                    icon->icon = QIcon(path);
                    break;
                }
            }
        }
        return icon.get();
    });
}

namespace {

// The application's settings: an INI file of QSettings, ~/.config/stb-update/<title>.ini.
QSettings Settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("stb-update"),
                     ToQ(AfxGetAppTitle()));
}

QString SettingsKey(LPCTSTR lpszSection, LPCTSTR lpszEntry) {
    return ToQ(CString(lpszSection)) + QLatin1Char('/') + ToQ(CString(lpszEntry));
}

} // namespace

CString CWinApp::GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault) {
    const QVariant value = Settings().value(SettingsKey(lpszSection, lpszEntry));
    return value.isValid() ? FromQ(value.toString()) : CString(lpszDefault);
}

BOOL CWinApp::WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue) {
    QSettings settings = Settings();
    settings.setValue(SettingsKey(lpszSection, lpszEntry), ToQ(CString(lpszValue)));
    settings.sync();
    return settings.status() == QSettings::NoError ? TRUE : FALSE;
}

UINT CWinApp::GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault) {
    bool ok = false;
    const int value = Settings().value(SettingsKey(lpszSection, lpszEntry)).toInt(&ok);
    return static_cast<UINT>(ok ? value : nDefault);
}

BOOL CWinApp::WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue) {
    QSettings settings = Settings();
    settings.setValue(SettingsKey(lpszSection, lpszEntry), nValue);
    settings.sync();
    return settings.status() == QSettings::NoError ? TRUE : FALSE;
}

void AfxShowCommandLineText(LPCTSTR lpszText) {
    std::fputs(lpszText, stdout);
    std::fflush(stdout);
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    int nAnswer = IDOK;
    if (AfxRouteMessageBox(lpszText, nType, nAnswer)) {
        return nAnswer;
    }
    const CString text(lpszText);
    return OnGui([&text, nType]() -> int {
        QWidget* owner = MainWidget();
        QMessageBox box(owner);
        box.setWindowTitle(ToQ(AfxGetAppTitle()));
        box.setTextFormat(Qt::PlainText);
        box.setText(ToQ(text));
        switch (nType & 0xF0u) {
        case 0x10u: // MB_ICONHAND
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case 0x40u: // MB_ICONASTERISK
            box.setIcon(QMessageBox::Information);
            break;
        default: // the framework's exclamation icon when the caller names none
            box.setIcon(QMessageBox::Warning);
            break;
        }
        const bool yesNo = (nType & 0x0Fu) == MB_YESNO;
        if (yesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton((nType & 0xF00u) == MB_DEFBUTTON2 ? QMessageBox::No
                                                                   : QMessageBox::Yes);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        // Modal to its owner, as a message box owned by the main window is.
        box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        if (!yesNo) {
            box.exec();
            return IDOK;
        }
        const CWnd* main = AfxGetMainWnd();
        auto& questions = S().questions;
        questions.emplace_back(main != nullptr ? main->m_hWnd : nullptr, &box);
        ++g_nOpenQuestions;
        const int answer = box.exec();
        --g_nOpenQuestions;
        questions.erase(std::remove_if(questions.begin(), questions.end(),
                                       [&box](const auto& q) { return q.second == &box; }),
                        questions.end());
        return answer == QMessageBox::Yes ? IDYES : IDNO;
    });
}

void AfxWithdrawQuestion(const CWnd* pOwner) {
    // Every run ends with this call: without an open question it needs nothing of the GUI
    // thread, so a worker never waits on a window that is busy elsewhere just to learn that.
    if (g_nOpenQuestions.load() == 0) {
        return;
    }
    const HWND hOwner = pOwner != nullptr ? pOwner->m_hWnd : nullptr;
    OnGui([hOwner] {
        for (const auto& [hWnd, box] : S().questions) {
            if (hWnd == hOwner && box != nullptr) {
                box->done(QMessageBox::No);
            }
        }
    });
}
