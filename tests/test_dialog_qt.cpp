// The Linux dialog with real Qt widgets on the offscreen platform: the window as its template
// describes it, the About box from the window's menu, message boxes, the file dialog, presses
// during a run, leaving during a run, and whole runs driven by the Update button.
#include "afxqt.h"
#include "afxres.h"
#include "image_builder.h"
#include "temp_dir.h"
#include "update_app.h"
#include "update_dlg.h"
#ifdef STB_TEST_WITH_EMULATOR
#include "emulator_process.h"
#endif

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Qt's texts in test messages.
std::ostream& operator<<(std::ostream& os, const QString& s) {
    // Stands outside the unnamed namespace, in the global namespace of QString itself, so that
    // argument-dependent lookup finds it from inside the templates of gtest.
    return os << s.toStdString();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

// Answers the modal windows and menus that come up, whatever event loop is running at the
// time (a modal dialog blocks the test's own code): each new one goes to the handler once.
class ModalWatcher {
public:
    // The timer fires in whichever event loop is running, including the nested loop of a modal
    // dialog. Create the watcher before the action that opens a window, because a call such as a
    // click may not return until the window has been answered.
    explicit ModalWatcher(std::function<void(QWidget*)> handler) : m_handler(std::move(handler)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }
    // Counts windows and menus, one for each that was handed to the handler. Zero therefore means
    // that nothing came up while the watcher lived.
    int Count() const { return m_nSeen; }

private:
    // Looks at the front popup or modal window and either ignores it, passes it to the handler, or
    // forces it closed when it has been open too long.
    void Poll() {
        // A handler may run the event loop itself, for instance with QTest::qWait, and the timer
        // then fires inside it. Without this check the handler could be entered again before its
        // first call has finished. A window that opens meanwhile waits for a later poll.
        if (m_bBusy) {
            return;
        }
        // Popups are asked for first because a menu is not a modal widget, and it lies in front of
        // any dialog that is open behind it.
        QWidget* w = QApplication::activePopupWidget();
        if (w == nullptr) {
            w = QApplication::activeModalWidget();
        }
        // A window that exists but is not shown yet is left for a later poll, so handlers see it
        // in its final state and can click on it.
        if (w == nullptr || !w->isVisible()) {
            return;
        }
        for (const Seen& seen : m_seen) {
            if (seen.widget == w) {
                // A handler that failed to dismiss its window must not hang the test.
                if (seen.timer.hasExpired(kDismissLimitMs)) {
                    // The time runs from just before the handler's first call. Rejecting a dialog
                    // ends its modal loop, so the blocked test continues and reports this failure
                    // instead of waiting forever.
                    ADD_FAILURE() << "a " << w->metaObject()->className() << " stayed open";
                    if (auto* dialog = qobject_cast<QDialog*>(w)) {
                        dialog->done(QDialog::Rejected);
                    } else {
                        w->close();
                    }
                }
                return;
            }
        }
        // The entry is stored before the handler runs, so that a window that survives its handler
        // is recognised at the next poll and is not handed over again.
        m_seen.push_back(Seen{w, QElapsedTimer()});
        m_seen.back().timer.start();
        ++m_nSeen;
        m_bBusy = true;
        m_handler(w);
        m_bBusy = false;
    }

    std::function<void(QWidget*)> m_handler;
    QTimer m_timer;
    static constexpr qint64 kDismissLimitMs = 5000;
    struct Seen {
        // A QPointer turns null when its widget is destroyed. A later window that happens to get
        // the same address is therefore still taken as new.
        QPointer<QWidget> widget;
        QElapsedTimer timer;
    };
    std::vector<Seen> m_seen;
    int m_nSeen = 0;
    bool m_bBusy = false;
};

// What a message box showed.
struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool modal = false;
    QWidget* parent = nullptr;
    // True when the box was the application's current modal window at the time it was read.
    bool ownerBlocked = false;
};

// Has to be called while the box is open. The values are copied because the box is usually gone by
// the time the test compares them; the parent pointer is kept just for comparison.
SeenBox Read(QMessageBox* box) {
    SeenBox seen;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    // A box without a default button returns null here, which is recorded as NoButton.
    seen.defaultButton = box->defaultButton() != nullptr ? box->standardButton(box->defaultButton())
                                                         : QMessageBox::NoButton;
    seen.modal = box->isModal();
    seen.parent = box->parentWidget();
    seen.ownerBlocked = QGuiApplication::modalWindow() == box->windowHandle();
    return seen;
}

// Clicks the real button, so the box closes along the same path as for a user. If the button is
// missing, the assertion leaves just this function: the box stays open until the watcher rejects
// it after five seconds.
void Press(QMessageBox* box, QMessageBox::StandardButton which) {
    QAbstractButton* button = box->button(which);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Goes from the control's number to its window handle, then to the Qt widget. The cast gives null
// when the widget is of another kind, so a wrong control type shows up as a missing control.
template <class T> T* Control(CWnd& dlg, int nID) {
    return qobject_cast<T*>(afxqt::WidgetOf(dlg.GetDlgItemHandle(nID)));
}

// The test executable's own name without extension: the caption of its message boxes.
QString AppTitle() {
    // completeBaseName drops just the last suffix: a name such as a.b.exe gives a.b.
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// The table ends with an entry whose nID is 0, so 0 cannot be looked up. An unknown number fails
// the test, yet the first entry is returned so that the caller still has a valid reference.
const AFX_DLGTEMPLATE& Template(UINT nID) {
    for (const AFX_DLGTEMPLATE* t = afxDialogTable; t->nID != 0; ++t) {
        if (t->nID == nID) {
            return *t;
        }
    }
    ADD_FAILURE() << "no template " << nID;
    return afxDialogTable[0];
}

// Whether one rectangle sits in the middle of another, to the pixel.
bool CentredIn(const QRect& inner, const QRect& outer) {
    // QRectF keeps the half pixels that QRect::center would round away. A window 101 wide in an
    // area 200 wide can start at 49 or 50, which puts its centre at 99.5 or 100.5 against 100, so
    // a small tolerance is needed.
    const QPointF d = QRectF(inner).center() - QRectF(outer).center();
    return qAbs(d.x()) <= 1.0 && qAbs(d.y()) <= 1.0;
}

// Where the pictures of the windows go: $STB_SCREENSHOT_DIR, else the build's folder for them.
QString ScreenshotDir() {
    // A variable that is set but empty counts as not set.
    const QString dir = qEnvironmentVariableIsEmpty("STB_SCREENSHOT_DIR")
                            ? QStringLiteral(STB_SCREENSHOT_DIR)
                            : qEnvironmentVariable("STB_SCREENSHOT_DIR");
    // Creates missing parent folders too, and does no harm when the folder exists, so each test
    // can call this without caring which one runs first.
    QDir().mkpath(dir);
    return dir;
}

// Focus on a child inside the control counts as the control's own, since a control may be built of
// several widgets. No focus at all gives false.
bool Owns(QWidget* control, QWidget* focus) {
    return focus != nullptr && (focus == control || control->isAncestorOf(focus));
}

// A pseudo-terminal with nobody on the box's side: the line stays silent. COMn is mapped to it.
class SilentLine {
public:
    // Publishes the terminal's path as STB_UPDATE_COMn, for example STB_UPDATE_COM1 for port 1.
    // The variable is set only after the terminal was opened, granted and unlocked, so tests check
    // Ok() before they start a run.
    explicit SilentLine(int nPort) : m_name("STB_UPDATE_COM" + std::to_string(nPort)) {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process. The descriptor stays open for the object's lifetime, because closing this side
        // would hang up the line instead of leaving it silent.
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd >= 0 && grantpt(m_fd) == 0 && unlockpt(m_fd) == 0) {
            setenv(m_name.c_str(), ptsname(m_fd), 1);
        }
    }
    ~SilentLine() {
        // The mapping goes first, so that it does not name a terminal that has been closed.
        unsetenv(m_name.c_str());
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // A copy would close the same descriptor and remove the same variable a second time.
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;
    bool Ok() const { return m_fd >= 0 && std::getenv(m_name.c_str()) != nullptr; }

private:
    std::string m_name;
    int m_fd = -1;
};

// ---------------------------------------------------------------------------------------------
// The main window, created from its template and shown without a modal loop of its own, so that
// the test drives it from outside.

class QtDialogTest : public ::testing::Test {
public:
    // Builds the window step by step where the program would run it modally. The assertions
    // matter: gtest skips the test's body after a fatal failure here, so tests can use the control
    // pointers without checking them.
    void SetUp() override {
        // Message boxes are expected to have the application's main window as their parent, so it
        // is set before anything can show one.
        theApp.m_pMainWnd = &m_dlg;
        // The ports present are the test's, not this machine's.
        m_dlg.m_pfnListPorts = [this] { return m_present; };
        // The port lister has to be set before this call, since creating the dialog already fills
        // the port list.
        m_window = afxqt::CreateDialogWindow(m_dlg);
        ASSERT_NE(m_window, nullptr);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window));
        m_window->activateWindow();
        // Getting the focus may fail without spoiling tests that do not need it, so the wait is
        // short and its result is not asserted here. Tests that depend on the focus assert
        // isActiveWindow themselves.
        const bool active = QTest::qWaitForWindowActive(m_window, 1000);
        (void)active; // checked where the focus matters
        m_update = Control<QPushButton>(m_dlg, IDC_UPDATE);
        m_exit = Control<QPushButton>(m_dlg, IDCANCEL);
        m_select = Control<QPushButton>(m_dlg, IDC_SELECT);
        m_port = Control<QComboBox>(m_dlg, IDC_PORT);
        m_file = Control<QLineEdit>(m_dlg, IDC_FILE);
        m_status = Control<QLabel>(m_dlg, IDC_STATUS);
        m_progress = Control<QProgressBar>(m_dlg, IDC_PROGRESS);
        // Catches both a control that was not created and one whose widget has another type, as
        // either leaves a null pointer.
        ASSERT_TRUE(m_update && m_exit && m_select && m_port && m_file && m_status && m_progress);
    }

    void TearDown() override {
        // A failed assertion, or a test that answers No to the question, can leave a run going. It
        // has to end before the window goes, because its worker still calls into the controls.
        if (m_dlg.m_run.IsRunning()) {
            // Whatever the run still shows is answered, so that it can end.
            ModalWatcher closer([](QWidget* w) {
                // Done directly instead of by a button click, because the boxes still to come may
                // have different buttons.
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    box->done(QMessageBox::Ok);
                }
            });
            m_dlg.m_run.RequestStop();
            // Waits with the event loop running. A blocking wait would stop the calls the worker
            // makes to this thread, and the run could not end.
            EXPECT_TRUE(QTest::qWaitFor([this] { return !m_dlg.m_run.IsRunning(); }, 30000));
        }
        // Lets what is already queued reach the window while it still exists.
        QCoreApplication::processEvents();
        afxqt::DestroyDialogWindow(m_dlg);
        // Cleared after the window is destroyed, so that the application does not keep a pointer
        // to a dialog that is about to go with the fixture.
        theApp.m_pMainWnd = nullptr;
    }

    // Waits, with the event loop running, until the run has ended.
    bool WaitRunEnded(int ms) {
        // Returns false when the time runs out, so callers assert the result before they look at
        // the state a finished run leaves.
        return QTest::qWaitFor([this] { return !m_dlg.m_run.IsRunning(); }, ms);
    }

    // Empty unless a test fills it, which leaves the eight COM rows. A later change shows up at
    // the next drop-down.
    std::vector<CPortInfo> m_present;
    CUpdateDlg m_dlg;
    // The window and the controls below belong to the dialog's window. The pointers hold until
    // TearDown destroys it.
    QDialog* m_window = nullptr;
    QPushButton* m_update = nullptr;
    QPushButton* m_exit = nullptr;
    QPushButton* m_select = nullptr;
    QComboBox* m_port = nullptr;
    QLineEdit* m_file = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Dialog units

TEST(DialogUnits, ConvertWithTheFontsBaseUnits) {
    // Base units of 6 x 12, the usual 9-point font of the template at 96 dpi.
    struct Case {
        int x, y, cx, cy;
        QRect expected;
    };
    // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
    // height. With 6 x 12 both factors are 1.5: 280 gives 420, and 91 gives 136.5, which rounds up
    // to 137. Position and size are rounded separately, so 37 becomes 56 while a width of 50
    // becomes 75.
    const Case cases[] = {
        {0, 0, 280, 91, QRect(0, 0, 420, 137)}, // the main window's client area
        {37, 71, 50, 14, QRect(56, 107, 75, 21)},
        {229, 8, 38, 12, QRect(344, 12, 57, 18)},
        {13, 48, 254, 10, QRect(20, 72, 381, 15)},
        {0, 0, 235, 55, QRect(0, 0, 353, 83)}, // the About box
    };
    for (const Case& c : cases) {
        EXPECT_EQ(afxqt::MapDialogRect(c.x, c.y, c.cx, c.cy, {6, 12}), c.expected)
            << c.x << "," << c.y << " " << c.cx << "x" << c.cy;
    }
    // Other base units scale each axis on its own.
    EXPECT_EQ(afxqt::MapDialogRect(4, 8, 4, 8, {8, 16}), QRect(8, 16, 8, 16));
}

// Sizes are set in pixels to be independent of the screen's resolution. The height can be compared
// exactly with the font's metrics; the width depends on the installed font, so it is only required
// to be positive and to grow.
TEST(DialogUnits, BaseUnitsFollowTheFont) {
    QFont small = QApplication::font();
    small.setPixelSize(10);
    QFont large = small;
    large.setPixelSize(20);
    const afxqt::BaseUnits s = afxqt::DialogBaseUnits(small);
    const afxqt::BaseUnits l = afxqt::DialogBaseUnits(large);
    EXPECT_GT(s.cx, 0);
    EXPECT_EQ(s.cy, QFontMetrics(small).height());
    EXPECT_GT(l.cx, s.cx);
    EXPECT_GT(l.cy, s.cy);
}

TEST(FileFilter, ConvertsToQtNameFilters) {
    struct Case {
        const char* filter;
        QStringList expected;
    };
    // The input is pairs of text and pattern separated by bars, ended by one bar or two. The
    // pattern in the text's own parentheses is replaced by the real one in Qt's form, and
    // semicolons become spaces. The pattern *.* becomes *, because Qt would otherwise demand a dot
    // in the name. An empty filter gives an empty list.
    const Case cases[] = {
        {"Binary File(*.bin)|*.bin|All Files(*.*)|*.*||", {"Binary File (*.bin)", "All Files (*)"}},
        {"Images|*.bin;*.img||", {"Images (*.bin *.img)"}},
        {"Any|*.*|", {"Any (*)"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(afxqt::ConvertFilter(c.filter), c.expected) << c.filter;
    }
}

// ---------------------------------------------------------------------------------------------
// The start state

TEST_F(QtDialogTest, StartState) {
    ASSERT_EQ(m_port->count(), 8);
    for (int row = 0; row < 8; ++row) {
        // The row index is one less than the port number: row 0 is COM1 and row 7 is COM8.
        EXPECT_EQ(m_port->itemText(row), QStringLiteral("COM%1").arg(row + 1));
    }
    EXPECT_EQ(m_port->currentIndex(), 0);
    EXPECT_EQ(m_port->currentText(), "COM1");
    EXPECT_EQ(m_status->text(), "All OK");
    // The default file is looked for beside the executable, not in the current folder, so the
    // expected path is built from the application's own folder.
    EXPECT_EQ(m_file->text(), QDir(QCoreApplication::applicationDirPath()).filePath("flash.bin"));
    EXPECT_EQ(m_progress->minimum(), 0);
    EXPECT_EQ(m_progress->maximum(), 100);
    EXPECT_EQ(m_progress->value(), 0);
    // The casts give the list one element type; the controls are of different classes and the type
    // could not be deduced otherwise.
    for (QWidget* w : {static_cast<QWidget*>(m_update), static_cast<QWidget*>(m_exit),
                       static_cast<QWidget*>(m_select), static_cast<QWidget*>(m_port),
                       static_cast<QWidget*>(m_file)}) {
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
    }
    EXPECT_EQ(m_window->windowTitle(), "TELVA Update1.0");
    EXPECT_FALSE(m_window->windowIcon().isNull());
    // An icon object can be non-null and still have nothing to draw, so a real picture is
    // requested as well.
    EXPECT_FALSE(m_window->windowIcon().pixmap(32, 32).isNull());

    // Just one of the three buttons may be the default, as that is the one Enter presses.
    EXPECT_TRUE(m_update->isDefault());
    EXPECT_FALSE(m_exit->isDefault());
    EXPECT_FALSE(m_select->isDefault());
    EXPECT_EQ(m_update->text(), "Update");
    EXPECT_EQ(m_exit->text(), "Exit");
    EXPECT_EQ(m_select->text(), "Select");
    // The member must hold the same path as the file box. The folder is joined to the name without
    // a separator, so it has to end with one.
    EXPECT_EQ(m_dlg.m_strFile, AfxGetModuleFolder() + "flash.bin");
}

TEST_F(QtDialogTest, TabOrderStartsAtUpdate) {
    ASSERT_TRUE(m_window->isActiveWindow()) << "the offscreen window must take the focus";
    // Update stands at both ends of the list: the first entry is the starting focus, and the last
    // shows that the tab order closes into a ring without other stops.
    QWidget* const order[] = {m_update, m_exit, m_port, m_file, m_select, m_update};
    EXPECT_TRUE(Owns(m_update, QApplication::focusWidget()));
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
        // The key goes to whatever has the focus at that moment, so one wrong stop also shifts the
        // following ones. The first failure is the one to look at.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(Owns(order[i], QApplication::focusWidget()))
            << "tab stop " << i << " is " << QApplication::focusWidget()->metaObject()->className();
    }
}

TEST_F(QtDialogTest, FixedSizeMinimiseBoxAndNoMaximiseBox) {
    // The expected size comes from the template and the window's own font, because a number of
    // pixels would hold just for one font.
    const AFX_DLGTEMPLATE& t = Template(IDD_UPDATE_DIALOG);
    const afxqt::BaseUnits units = afxqt::DialogBaseUnits(m_window->font());
    EXPECT_EQ(m_window->size(), afxqt::MapDialogRect(0, 0, t.cx, t.cy, units).size());
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(m_window->minimumSize(), m_window->size());
    EXPECT_EQ(m_window->maximumSize(), m_window->size());
    const Qt::WindowFlags flags = m_window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    // Centred on the screen's work area.
    const QRect area = m_window->screen()->availableGeometry();
    // The frame is compared, not the client area, so the title bar counts when the window is
    // centred.
    EXPECT_TRUE(CentredIn(m_window->frameGeometry(), area));
}

// Every control of the template at its place, converted with the window font's base units, in
// the template's order; the layout keeps its shape whatever the font.
TEST_F(QtDialogTest, ControlsAtTheirTemplatePositions) {
    const AFX_DLGTEMPLATE& t = Template(IDD_UPDATE_DIALOG);
    const afxqt::BaseUnits units = afxqt::DialogBaseUnits(m_window->font());
    // Direct children come in the order they were created, which is what lets the loop below match
    // them to template items by index. Deeper widgets, such as the edit line inside the combo box,
    // would break that match.
    const QList<QWidget*> children = m_window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    std::vector<QWidget*> controls;
    for (QWidget* w : children) {
        // Dialogs and menus owned by the window are its children too, but they are windows of
        // their own and have no template entry.
        if (!w->isWindow() && w->metaObject()->className() != QStringLiteral("QShortcut")) {
            controls.push_back(w);
        }
    }
    // Has to be a fatal check, since the loop and the fixed indexes further down rely on one
    // widget for each item.
    ASSERT_EQ(static_cast<int>(controls.size()), t.nItems);
    const QRect client = m_window->rect();
    for (int i = 0; i < t.nItems; ++i) {
        const AFX_DLGITEM& item = t.pItems[i];
        const QRect expected = afxqt::MapDialogRect(item.x, item.y, item.cx, item.cy, units);
        QWidget* w = controls[static_cast<size_t>(i)];
        EXPECT_EQ(w->pos(), expected.topLeft()) << "control " << i;
        EXPECT_EQ(w->width(), expected.width()) << "control " << i;
        if (item.nID != IDC_PORT) { // the closed combo box is one line, not its list's height
            EXPECT_EQ(w->height(), expected.height()) << "control " << i;
        }
        // Guards against a template entry that converts correctly but lies partly outside the
        // client area, where the user could not see it.
        EXPECT_TRUE(client.contains(w->geometry())) << "control " << i << " leaves the window";
    }
    // The shape: the buttons on one row below the status frame, the status line and the bar
    // inside the frame, the port list left of the file box.
    auto* frame = qobject_cast<QGroupBox*>(controls[7]);
    // The frame is item 7 of the template. The comparisons below use it, so another kind of widget
    // at that place must end the test.
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->title(), "Status");
    EXPECT_EQ(m_update->y(), m_exit->y());
    EXPECT_GT(m_update->y(), frame->geometry().bottom());
    EXPECT_TRUE(frame->geometry().contains(m_status->geometry()));
    EXPECT_TRUE(frame->geometry().contains(m_progress->geometry()));
    EXPECT_LT(m_port->geometry().right(), m_file->x());
    EXPECT_LT(m_file->geometry().right(), m_select->x());
    EXPECT_EQ(qobject_cast<QLabel*>(controls[2])->text(), "COM");
    EXPECT_EQ(qobject_cast<QLabel*>(controls[4])->text(), "File");
}

// ---------------------------------------------------------------------------------------------
// The About box

struct AboutClose {
    const char* name;
    // Runs in the watcher's handler while the box's modal loop is active, and has to make the box
    // close.
    std::function<void(QDialog*)> close;
};

// Each round takes the whole path: a context menu event on the window, the A key in the menu, then
// the About box, which is read and closed in one of four ways. The window is reused, so each way
// must leave it as it was.
TEST_F(QtDialogTest, AboutFromTheWindowMenuAndEveryWayToCloseIt) {
    const AboutClose ways[] = {
        {"OK button",
         [](QDialog* d) {
             // Clicks each push button found. The test requires elsewhere that there is exactly
             // one, so this is the OK button.
             for (QPushButton* b : d->findChildren<QPushButton*>()) {
                 QTest::mouseClick(b, Qt::LeftButton);
             }
         }},
        {"Enter", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }},
        {"Esc", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"close box", [](QDialog* d) { d->close(); }},
    };
    // This text is in the file box but not in the dialog's member. If the About box caused the
    // controls to be refilled from the members, it would be lost.
    m_file->setText("/typed/path.bin");
    for (const AboutClose& way : ways) {
        SCOPED_TRACE(way.name);
        QStringList menuTexts;
        int menuSeparators = 0;
        // Null both before the box is opened and after it is destroyed. The wait further down
        // therefore also asks for two windows seen, the menu and the box, to tell the two cases
        // apart.
        QPointer<QDialog> about;
        QString aboutTitle;
        QStringList labels;
        bool iconShown = false;
        bool okIsDefaultAndFocused = false;
        bool modal = false;
        QWidget* parent = nullptr;
        QSize size;
        QRect geometry;
        // The handler writes to the locals above by reference. The watcher is declared after them
        // and so is destroyed first, before any of them goes out of scope.
        ModalWatcher watcher([&](QWidget* w) {
            if (auto* menu = qobject_cast<QMenu*>(w)) {
                for (QAction* a : menu->actions()) {
                    if (a->isSeparator()) {
                        ++menuSeparators;
                    } else {
                        menuTexts << a->text();
                    }
                }
                // The entry's accelerator, as a technician would press it.
                QTest::keyClick(menu, Qt::Key_A);
                // The About box arrives in a second call of this handler, from a later poll. That
                // needs this call to return first, as polls do nothing while a handler is busy.
                return;
            }
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog == nullptr) {
                return;
            }
            about = dialog;
            aboutTitle = dialog->windowTitle();
            for (QLabel* l : dialog->findChildren<QLabel*>()) {
                // A label with a picture is the icon; the rest are text lines, kept in the order
                // they were created so they can be checked by index.
                if (!l->pixmap().isNull()) {
                    iconShown = true;
                } else {
                    labels << l->text();
                }
            }
            const QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
            // The dialog's own focusWidget is asked instead of the application's, so the answer
            // does not depend on the window being active.
            okIsDefaultAndFocused = buttons.size() == 1 && buttons[0]->text() == "OK" &&
                                    buttons[0]->isDefault() && dialog->focusWidget() == buttons[0];
            modal = dialog->isModal();
            parent = dialog->parentWidget();
            // Size and position are copied now, because the box no longer exists when they are
            // compared.
            size = dialog->size();
            geometry = dialog->frameGeometry();
            way.close(dialog);
        });
        // The event carries the same point twice, in window and in screen coordinates, as a real
        // right click would.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                m_window->mapToGlobal(QPoint(5, 5)));
        // Delivers the event directly. The watcher's timer keeps firing in the event loops started
        // from here, so the menu can be answered even if this call has not returned.
        QApplication::sendEvent(m_window, &event);

        ASSERT_TRUE(QTest::qWaitFor([&] { return about.isNull() && watcher.Count() >= 2; }, 5000))
            << "the About box did not open and close";
        EXPECT_TRUE(menuTexts.contains("About NEPRA Update(&A)...")) << menuTexts.join("; ");
        EXPECT_EQ(menuTexts.last(), "About NEPRA Update(&A)...");
        EXPECT_EQ(menuSeparators, 1);
        EXPECT_EQ(aboutTitle, "About NEPRA Update");
        ASSERT_EQ(labels.size(), 2);
        EXPECT_EQ(labels[0], "NEPRA Update Version1.1");
        EXPECT_FALSE(labels[1].isEmpty());
        EXPECT_TRUE(iconShown);
        EXPECT_TRUE(okIsDefaultAndFocused);
        EXPECT_TRUE(modal);
        EXPECT_EQ(parent, m_window);
        const AFX_DLGTEMPLATE& t = Template(IDD_ABOUTBOX);
        // The box is measured with the main window's font, so both windows must use the same base
        // units.
        EXPECT_EQ(size,
                  afxqt::MapDialogRect(0, 0, t.cx, t.cy, afxqt::DialogBaseUnits(m_window->font()))
                      .size());
        // The box is centred over its owner, not on the screen.
        EXPECT_TRUE(CentredIn(geometry, m_window->frameGeometry()));
        // Nothing in the main window changed.
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_EQ(m_file->text(), "/typed/path.bin");
        EXPECT_EQ(m_status->text(), "All OK");
    }
}

// The window's menu from the keyboard, and its Close entry: the usual cancel, no question when
// no run is in progress.
TEST_F(QtDialogTest, WindowMenuFromTheKeyboardAndItsCloseEntry) {
    ASSERT_TRUE(m_window->isActiveWindow());
    QStringList texts;
    ModalWatcher watcher([&](QWidget* w) {
        auto* menu = qobject_cast<QMenu*>(w);
        // An unexpected dialog is closed, not ignored. It still counts, so the check for exactly
        // one window at the end would fail.
        if (menu == nullptr) {
            w->close();
            return;
        }
        for (QAction* a : menu->actions()) {
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        }
        QTest::keyClick(menu, Qt::Key_C); // "&Close"
    });
    QTest::keyClick(m_window, Qt::Key_Space, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_window->isVisible(); }, 3000));
    EXPECT_EQ(texts, QStringList({"Mi&nimize", "&Close", "-", "About NEPRA Update(&A)..."}));
    // The dialog's result is the command number passed when it closed, so the menu entry ends the
    // window the same way as Exit.
    EXPECT_EQ(m_window->result(), IDCANCEL);
    EXPECT_EQ(watcher.Count(), 1) << "no question when no run is in progress";
}

TEST_F(QtDialogTest, EverySystemCommandOfTheAboutRangeOpensTheBox) {
    // Windows keeps the low four bits of a system command for itself, so they are masked off
    // before comparing. 0x0010, 0x0011 and 0x001F all become 0x0010, while 0x0020 stays different.
    for (UINT nID : {0x0010u, 0x0011u, 0x001Fu}) {
        QString title;
        ModalWatcher watcher([&](QWidget* w) {
            title = w->windowTitle();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        // Returns after the box has been closed, so the title is already filled in on the next
        // line.
        m_dlg.SendMessage(WM_SYSCOMMAND, nID, 0);
        EXPECT_EQ(title, "About NEPRA Update") << nID;
    }
    // A command outside the range opens nothing.
    ModalWatcher watcher([](QWidget* w) { w->close(); });
    m_dlg.SendMessage(WM_SYSCOMMAND, 0x0020, 0);
    // The watcher polls every 10 ms, so this leaves several polls in which a wrongly opened window
    // would be counted.
    QTest::qWait(50);
    EXPECT_EQ(watcher.Count(), 0);
    EXPECT_TRUE(m_window->isVisible());
}

// ---------------------------------------------------------------------------------------------
// Message boxes and the Update command's failures

TEST_F(QtDialogTest, PortThatDoesNotOpenIsReportedInAModalBoxOwnedByTheWindow) {
    // Maps COM3 to a path that does not exist, so the open fails in the same way on every machine,
    // and the message can be compared in full.
    setenv("STB_UPDATE_COM3", "/nonexistent/stb-update-port", 1);
    struct Case {
        const char* name;
        std::function<void(QtDialogTest&)> choose;
        QString message;
    };
    // The port number is the row index plus one: row 2 gives COM3. With no row selected the index
    // is -1 and the number becomes 0, so typing COM9 is reported as COM0.
    const Case cases[] = {
        {"row 2", [](QtDialogTest& t) { t.m_port->setCurrentIndex(2); },
         "Open COM3 Failed !!\nNo such port. COM3 is /nonexistent/stb-update-port, as "
         "STB_UPDATE_COM3 says."},
        // Typing over the port list's text leaves no row selected: the number is 0.
        {"typed",
         [](QtDialogTest& t) {
             t.m_port->setFocus();
             t.m_port->lineEdit()->selectAll();
             QTest::keyClicks(t.m_port->lineEdit(), "COM9");
         },
         "Open COM0 Failed !!\nNo such port."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose(*this);
        std::vector<SeenBox> boxes;
        ModalWatcher watcher([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                boxes.push_back(Read(box));
                Press(box, QMessageBox::Ok);
            }
        });
        // The failure is reported from within the click's handler, which waits for the box to be
        // closed. The results are therefore complete when this call returns.
        QTest::mouseClick(m_update, Qt::LeftButton);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_EQ(boxes[0].caption, AppTitle());
        EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_TRUE(boxes[0].modal);
        EXPECT_TRUE(boxes[0].ownerBlocked);
        EXPECT_EQ(boxes[0].parent, m_window);
        // A port that fails to open must end the command before a run starts, so the status line
        // keeps its idle text.
        EXPECT_FALSE(m_dlg.m_run.IsRunning());
        EXPECT_EQ(m_status->text(), "All OK");
    }
    unsetenv("STB_UPDATE_COM3");
}

// ---------------------------------------------------------------------------------------------
// Select

TEST_F(QtDialogTest, SelectCancelledAndConfirmed) {
    TempDir dir;
    const std::string chosen = dir.Write("other.bin", {1, 2, 3});
    // The path the dialog holds at the start, which a cancelled selection has to bring back.
    const QString stored = m_file->text();
    struct Case {
        const char* name;
        bool confirm;
        QString expected;
    };
    // Cancel comes first because it expects the path from the start; confirming replaces that
    // stored path.
    const Case cases[] = {
        {"cancel", false, stored},
        {"confirm", true, QString::fromStdString(chosen)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written to the widget and not to the dialog's member, so the test can tell which of the
        // two is shown afterwards.
        m_file->setText("/typed/not/taken.bin");
        QStringList filters;
        QString selectedFilter;
        QWidget* parent = nullptr;
        ModalWatcher watcher([&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            if (fd == nullptr) {
                w->close();
                return;
            }
            filters = fd->nameFilters();
            selectedFilter = fd->selectedNameFilter();
            parent = fd->parentWidget();
            if (c.confirm) {
                // The full path typed into the name box, as a technician may.
                auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
                // The name box belongs to Qt's own file dialog; a native one would not have it. A
                // failure here leaves just the handler, and the watcher then rejects the dialog
                // after its time limit.
                ASSERT_NE(name, nullptr);
                name->setText(QString::fromStdString(chosen));
                // QFileDialog declares accept as protected, while it is public in QDialog. The
                // call is virtual, so the file dialog's own version runs and takes over the typed
                // name.
                static_cast<QDialog*>(fd)->accept();
            } else {
                fd->reject();
            }
        });
        QTest::mouseClick(m_select, Qt::LeftButton);
        EXPECT_EQ(watcher.Count(), 1);
        EXPECT_EQ(filters, QStringList({"Binary File (*.bin)", "All Files (*)"}));
        EXPECT_EQ(selectedFilter, "Binary File (*.bin)");
        EXPECT_EQ(parent, m_window);
        // The file box shows the stored path: the typed one is gone either way.
        EXPECT_EQ(m_file->text(), c.expected);
        if (c.confirm) {
            EXPECT_EQ(m_dlg.m_strFile, CString(chosen));
        }
    }
}

// Select opens in the folder of the file in the file box, on that file, with the size and the
// date shown whole.
TEST_F(QtDialogTest, SelectOpensInTheFolderOfTheFileBox) {
    TempDir dir;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.Path() + "/updates")));
    // The size column is measured later, and a file of six digits gives it a text wide enough to
    // be cut if the column is too narrow.
    const std::string file = dir.Write("updates/flash.bin", std::vector<std::uint8_t>(123456));
    // Only the file box is changed here. The dialog must read it when Select is pressed, or it
    // would open in the folder of the path stored at the start.
    m_file->setText(QString::fromStdString(file));
    QString folder;
    QStringList selected;
    std::vector<std::pair<int, int>> columns; // width shown, width needed
    ModalWatcher watcher([&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        if (fd == nullptr) {
            w->close();
            return;
        }
        folder = fd->directory().absolutePath();
        selected = fd->selectedFiles();
        auto* view = fd->findChild<QTreeView*>();
        // The file model reads the folder in the background, so the view can be empty for a while
        // after the dialog has appeared.
        if (view != nullptr &&
            QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 5000)) {
            // The header follows its contents once the file's details have come in.
            const auto measure = [&] {
                // The function is called repeatedly until the widths fit, so the results of the
                // previous attempt are dropped and the last attempt remains for the checks.
                columns.clear();
                // Column 0 is the file name, which may be shortened. The columns after it hold the
                // details that have to be readable.
                for (int column = 1; column < view->header()->count(); ++column) {
                    if (!view->header()->isSectionHidden(column)) {
                        // sizeHintForColumn is protected in QTreeView and public in its base
                        // class, hence the cast. The virtual call still uses the tree view's own
                        // measurement.
                        columns.emplace_back(
                            view->header()->sectionSize(column),
                            static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column));
                    }
                }
                // Also true for an empty list, which is why the test later demands at least two
                // columns before it compares widths.
                return std::all_of(columns.begin(), columns.end(),
                                   [](const auto& c) { return c.first >= c.second; });
            };
            const bool fits = QTest::qWaitFor(measure, 5000);
            (void)fits; // the columns say which one is cut
        }
        fd->reject();
    });
    QTest::mouseClick(m_select, Qt::LeftButton);
    EXPECT_EQ(watcher.Count(), 1);
    EXPECT_EQ(folder, QFileInfo(QString::fromStdString(file)).absolutePath());
    EXPECT_EQ(selected, QStringList({QFileInfo(QString::fromStdString(file)).absoluteFilePath()}));
    ASSERT_GE(columns.size(), 2u) << "size and date columns";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_GE(columns[i].first, columns[i].second) << "column " << i + 1 << " is cut";
    }
}

// ---------------------------------------------------------------------------------------------
// Runs on a silent line: the failing run, presses during a run, leaving during a run

TEST_F(QtDialogTest, SilentLineFailsWithItsMessagesAndIgnoresPressesDuringTheRun) {
    // The whole search has to run out here: fifty attempts of 340 ms make about 17 seconds, so
    // this test is slow by nature.
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    // Port 1 is used because COM1 is the row selected when the window opens, so no selection is
    // needed.
    SilentLine line(1);
    ASSERT_TRUE(line.Ok());
    m_file->setText(QString::fromStdString(file));

    std::vector<SeenBox> boxes;
    bool buttonsDisabledDuringSearch = false;
    ModalWatcher watcher([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(Read(box));
            Press(box, QMessageBox::Ok);
        } else {
            // Windows of other kinds are recorded as well, so that a file dialog opened by mistake
            // makes the list of boxes wrong instead of passing unnoticed.
            SeenBox other;
            other.caption = w->windowTitle();
            other.text = w->metaObject()->className();
            boxes.push_back(other);
            w->close();
        }
    });
    QTest::mouseClick(m_update, Qt::LeftButton);
    // The click returns while the run is still going. A run that never started would otherwise be
    // noticed much later, as a timeout.
    ASSERT_TRUE(m_dlg.m_run.IsRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_status->text() == "Searching STB ..."; }, 5000));
    // Update and Select are the commands that could disturb a run. The other controls stay usable,
    // above all Exit, which is the way to stop.
    buttonsDisabledDuringSearch = !m_update->isEnabled() && !m_select->isEnabled();
    EXPECT_TRUE(buttonsDisabledDuringSearch);
    EXPECT_TRUE(m_exit->isEnabled());
    EXPECT_TRUE(m_port->isEnabled());
    EXPECT_TRUE(m_file->isEnabled());

    // A press that reached the window anyway (say, just before the buttons were disabled) is
    // ignored: no second port open ("Open COM1 Failed !!"), no file dialog.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    // A message sent this way reaches the dialog although the button is disabled, so it is the
    // dialog's own check for a running update that is tested.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SELECT, BN_CLICKED), 0);
    QTest::qWait(100);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(m_file->text(), QString::fromStdString(file));

    // Fifty search attempts of about 340 ms each.
    ASSERT_TRUE(WaitRunEnded(60000));
    // Leaves time for a second message box to appear before the boxes are counted.
    QTest::qWait(50);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Can not find STB !!");
    EXPECT_EQ(boxes[0].caption, AppTitle());
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].parent, m_window);
    EXPECT_TRUE(boxes[0].modal);
    EXPECT_EQ(m_status->text(), "Can not find STB or version error");
    EXPECT_TRUE(m_update->isEnabled());
    EXPECT_TRUE(m_select->isEnabled());
    // The end of a run has to release the image and close the port on failure too, or the next
    // update would find the port in use.
    EXPECT_EQ(m_dlg.m_pImage, nullptr);
    EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(m_window->isVisible());
}

// Update disabled at the start of a run keeps the focus from Exit, as on Windows: a second
// Enter does nothing, and Update has the focus again once the run has ended.
TEST_F(QtDialogTest, EnterDuringARunDoesNothingAndFocusReturnsToUpdate) {
    ASSERT_TRUE(m_window->isActiveWindow()) << "the offscreen window must take the focus";
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    m_file->setText(QString::fromStdString(dir.Write("flash.bin", BuildImage(recipe))));
    SilentLine line(1);
    ASSERT_TRUE(line.Ok());
    std::vector<QString> boxes;
    ModalWatcher watcher([&](QWidget* w) {
        boxes.push_back(w->windowTitle() + ": " + w->metaObject()->className());
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            // If the question about stopping appears by mistake, No keeps the run going, so the
            // later checks still describe a running update.
            Press(box, box->standardButtons().testFlag(QMessageBox::No) ? QMessageBox::No
                                                                        : QMessageBox::Ok);
        } else {
            w->close();
        }
    });

    m_update->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_update->isEnabled(); }, 5000));
    // Qt normally passes the focus on when the focused widget is disabled, and the next tab stop
    // after Update is Exit. An Enter there would ask to stop the update.
    QWidget* focus = QApplication::focusWidget();
    EXPECT_NE(focus, m_exit) << "focus moved to Exit";
    EXPECT_TRUE(focus == nullptr || !focus->isEnabled() || focus == m_window)
        << "focus on " << focus->metaObject()->className();
    // Both the main Enter key and the one on the number pad are tried. keyClick needs a widget, so
    // the window receives the keys when nothing has the focus.
    QTest::keyClick(focus != nullptr ? focus : m_window, Qt::Key_Return);
    QTest::keyClick(focus != nullptr ? focus : m_window, Qt::Key_Enter);
    QTest::qWait(200);
    EXPECT_TRUE(boxes.empty()) << "Enter during the run opened a window";
    EXPECT_TRUE(m_dlg.m_run.IsRunning());

    // Stops the run directly, without the question that Exit would ask, so the list of boxes stays
    // untouched.
    m_dlg.m_run.RequestStop();
    ASSERT_TRUE(WaitRunEnded(10000));
    // The button may be enabled slightly after the run counts as ended, and the focus can return
    // to it just then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_update->isEnabled(); }, 5000));
    EXPECT_EQ(QApplication::focusWidget(), m_update);
}

struct LeaveWay {
    const char* name;
    std::function<void(QtDialogTest&)> leave;
};

// The first parameter is an index into kWays, the second says whether the question is answered
// Yes.
class LeaveDuringRunTest : public QtDialogTest,
                           public ::testing::WithParamInterface<std::tuple<int, bool>> {
public:
    // Public and static so that the test of leaving without a run can go through the same three
    // ways.
    static const LeaveWay kWays[3];
};

const LeaveWay LeaveDuringRunTest::kWays[3] = {
    {"Exit", [](QtDialogTest& t) { QTest::mouseClick(t.m_exit, Qt::LeftButton); }},
    {"Esc", [](QtDialogTest& t) { QTest::keyClick(t.m_window, Qt::Key_Escape); }},
    {"close box", [](QtDialogTest& t) { t.m_window->close(); }},
};

TEST_P(LeaveDuringRunTest, AsksAndStopsOnlyWhenConfirmed) {
    const LeaveWay& way = kWays[std::get<0>(GetParam())];
    const bool confirm = std::get<1>(GetParam());
    SCOPED_TRACE(way.name);
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    // On a silent line the search goes on for many seconds, which leaves enough time to leave in
    // the middle of it.
    SilentLine line(1);
    ASSERT_TRUE(line.Ok());
    m_file->setText(QString::fromStdString(file));
    QTest::mouseClick(m_update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_status->text() == "Searching STB ..."; }, 5000));

    std::vector<SeenBox> boxes;
    ModalWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) {
            w->close();
            return;
        }
        boxes.push_back(Read(box));
        // The question is recognised by its Yes button. Other boxes have just OK and would point
        // to a message that a stopped run should not show.
        if (box->standardButtons().testFlag(QMessageBox::Yes)) {
            Press(box, confirm ? QMessageBox::Yes : QMessageBox::No);
        } else {
            Press(box, QMessageBox::Ok);
        }
    });
    // Returns after the question has been answered, so it is already recorded for the checks that
    // follow.
    way.leave(*this);
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "An update is in progress. Stopping now may leave the box unusable. "
                             "Stop and exit?");
    EXPECT_EQ(boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    // No as the default means that a hasty Enter does not stop the update.
    EXPECT_EQ(boxes[0].defaultButton, QMessageBox::No);
    EXPECT_EQ(boxes[0].parent, m_window);
    EXPECT_TRUE(boxes[0].modal);

    if (confirm) {
        // The run stops at its next read or pause and the window closes after it.
        ASSERT_TRUE(WaitRunEnded(5000));
        // The window closes in reaction to the end of the run, so it may still be visible for a
        // moment and needs a wait of its own.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_window->isVisible(); }, 2000));
        EXPECT_EQ(m_window->result(), IDCANCEL);
        EXPECT_EQ(boxes.size(), 1u) << "a stopped run shows no message of its own";
        EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
        EXPECT_EQ(m_dlg.m_pImage, nullptr);
    } else {
        // Gives a run that was stopped wrongly enough time to end and close the window. The run
        // itself is left going, and TearDown stops it.
        QTest::qWait(300);
        EXPECT_TRUE(m_dlg.m_run.IsRunning());
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_EQ(boxes.size(), 1u);
        EXPECT_EQ(m_status->text(), "Searching STB ...");
    }
}

// Three ways with two answers each make six tests.
INSTANTIATE_TEST_SUITE_P(Ways, LeaveDuringRunTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()));

// Without a run, Exit, Esc and the close box end the window at once, without a question.
TEST_F(QtDialogTest, LeavingWhenIdleAsksNothing) {
    for (const LeaveWay& way : LeaveDuringRunTest::kWays) {
        SCOPED_TRACE(way.name);
        // The previous way has hidden the window. Showing it again also shows that a closed window
        // can be reused.
        m_window->show();
        ModalWatcher watcher([](QWidget* w) { w->close(); });
        way.leave(*this);
        // Checked without a wait: when no run is going, the window closes before the call returns.
        EXPECT_FALSE(m_window->isVisible());
        EXPECT_EQ(m_window->result(), IDCANCEL);
        EXPECT_EQ(watcher.Count(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The program as it starts: InitInstance runs the window modally until Exit.

TEST(QtProgram, InitInstanceRunsTheWindowUntilExit) {
    QString title;
    QRect geometry;
    QRect area;
    bool owned = false;
    QString screenshot;
    // This test has no fixture, because the program creates its own dialog. The main window is
    // modal here, so the watcher receives it like any dialog and does all the work from inside its
    // loop.
    ModalWatcher watcher([&](QWidget* w) {
        title = w->windowTitle();
        geometry = w->frameGeometry();
        area = w->screen()->availableGeometry();
        // Has to be read while the window is open, because the application forgets its main window
        // when InitInstance returns.
        owned = AfxGetMainWnd() != nullptr && afxqt::WidgetOf(AfxGetMainWnd()->m_hWnd) == w;
        // A picture of the window as the technician sees it, installed in a neutral folder
        // rather than the build's.
        for (QLineEdit* edit : w->findChildren<QLineEdit*>()) {
            if (edit->text().endsWith("flash.bin")) {
                edit->setText("/opt/stb-update/flash.bin");
            }
        }
        screenshot = QDir(ScreenshotDir()).filePath("stb-update-main.png");
        w->grab().save(screenshot);
        // Pressing Exit ends the modal loop and lets InitInstance return. If no such button were
        // found, the watcher would reject the window after its limit and the test would fail
        // instead of hanging.
        for (QPushButton* b : w->findChildren<QPushButton*>()) {
            if (b->text() == "Exit") {
                QTest::mouseClick(b, Qt::LeftButton);
            }
        }
    });
    // FALSE is the usual answer of a dialog program: its work is done when the dialog closes, and
    // no message loop should follow.
    EXPECT_EQ(theApp.InitInstance(), FALSE);
    EXPECT_EQ(title, "TELVA Update1.0");
    EXPECT_TRUE(owned) << "message boxes are owned by the main window while it runs";
    EXPECT_TRUE(CentredIn(geometry, area));
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
    EXPECT_TRUE(QFileInfo::exists(screenshot)) << screenshot;
}

// Without a display the program says so and names the one that needs none, instead of Qt's
// abort and core dump.
TEST(QtProgram, WithoutADisplaySaysSoAndExitsOne) {
    // The variables are removed for the child process alone. QT_QPA_PLATFORM has to go too, since
    // it could select the offscreen platform and the program would start. The error stream is
    // joined to the output because popen reads just that.
    const std::string command =
        std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") + STB_UPDATE_PATH +
        "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    std::size_t n = 0;
    // Everything is read before pclose is called. A child with more to say than the pipe holds
    // would otherwise not be able to finish writing.
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output.append(buf, n);
    }
    const int status = pclose(pipe);
    // An abort ends a process by a signal. If a shell in between turns it into an exit code, that
    // is 134 for signal 6, and the next check catches it.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("no display found"), std::string::npos) << output;
    EXPECT_NE(output.find("stb-update-cli"), std::string::npos) << output;
}

TEST_F(QtDialogTest, AboutBoxScreenshot) {
    bool saved = false;
    ModalWatcher watcher([&](QWidget* w) {
        // The picture is taken in the handler, while the box is on screen; after the Esc there is
        // nothing left to grab.
        saved = w->grab().save(QDir(ScreenshotDir()).filePath("stb-update-about.png"));
        QTest::keyClick(w, Qt::Key_Escape);
    });
    m_dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    EXPECT_TRUE(saved);
}

// ---------------------------------------------------------------------------------------------
// The whole update against the box emulator, driven by the Update button

#ifdef STB_TEST_WITH_EMULATOR
TEST_F(QtDialogTest, SuccessfulUpdateAgainstTheEmulator) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(8192);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    const std::string flashOut = dir.Path() + "/flash-out.bin";
    // The percentages are those the emulator reports, 150 ms apart. This is long enough for the
    // sampler below to see each status text.
    EmulatorProcess emulator({"--image", file, "--flash-out", flashOut, "--progress", "10,20,60,99",
                              "--progress-interval-ms", "150"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    // COM1 is the row selected at the start, so mapping it to the emulator's terminal is enough.
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);
    m_file->setText(QString::fromStdString(file));

    // The status texts as the window showed them, and every position of the bar.
    QStringList texts;
    std::vector<int> positions;
    // The signal is sent when the value changes, so repeated reports of the same position add no
    // entry.
    QObject::connect(m_progress, &QProgressBar::valueChanged,
                     [&positions](int v) { positions.push_back(v); });
    // The label has no signal for a changed text, so it is read every 2 ms and a text is stored
    // when it differs from the last one.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (texts.isEmpty() || texts.last() != m_status->text()) {
            texts << m_status->text();
        }
    });
    sampler.start(2);
    std::vector<SeenBox> boxes;
    bool enabledUnderTheBox = false;
    ModalWatcher watcher([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(Read(box));
            // Read while the final message is still open, because after it is closed the buttons
            // would be enabled either way.
            enabledUnderTheBox = m_update->isEnabled() && m_select->isEnabled();
            Press(box, QMessageBox::Ok);
        } else {
            w->close();
        }
    });

    QTest::mouseClick(m_update, Qt::LeftButton);
    ASSERT_TRUE(WaitRunEnded(60000));
    unsetenv("STB_UPDATE_COM1");

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Update Successful !!");
    EXPECT_EQ(boxes[0].caption, AppTitle());
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].parent, m_window);
    EXPECT_TRUE(enabledUnderTheBox) << "the buttons come back before the final message";
    for (const char* expected : {"Searching STB ...", "Erasing flash ....", "Updating ... 10%",
                                 "Updating ... 20%", "Updating ... 60%", "Updating ... 99%"}) {
        EXPECT_TRUE(texts.contains(expected)) << expected << " not seen in " << texts.join(" | ");
    }
    EXPECT_EQ(m_status->text(), "Updating ... 99%");
    // The bar first runs to 100 and then starts again at 10 with the reported percentages. The
    // exact comparison also shows that no position is skipped or repeated. It stays at 99 since
    // that is the last value the emulator reports.
    EXPECT_EQ(positions, (std::vector<int>{33, 66, 100, 10, 20, 60, 99}));
    EXPECT_EQ(m_progress->value(), 99);
    EXPECT_TRUE(m_update->isEnabled());
    EXPECT_TRUE(m_select->isEnabled());
    EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);

    // The emulator's end is awaited before its output file is read, so that the file is complete.
    EXPECT_EQ(emulator.Wait(std::chrono::seconds(10)), 0) << emulator.Output();
    std::vector<std::uint8_t> expectedFlash = recipe.payload;
    // The flash holds four zero bytes after the payload, so 8192 bytes of payload make a file of
    // 8196.
    expectedFlash.insert(expectedFlash.end(), 4, 0);
    EXPECT_EQ(ReadFileBytes(flashOut), expectedFlash);
}

// A port that is present is listed below the fixed rows when the list drops down, and an update
// goes through it.
TEST_F(QtDialogTest, UpdateThroughAPortListedWhenTheListDropsDown) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(4096);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    const std::string link = dir.Path() + "/ttyUSB0";
    EmulatorProcess emulator({"--image", file, "--link", link});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    m_file->setText(QString::fromStdString(file));
    // Remembered before the list grows, so that the closed box can be compared after each refresh.
    const QRect geometry = m_port->geometry();
    CPortInfo box;
    box.strName = link;
    box.strDescription = "FT232R USB UART";
    CPortInfo other;
    other.strName = dir.Path() + "/ttyACM0";

    const QString boxRow = QString::fromStdString(link + " - FT232R USB UART");
    struct Step {
        const char* name;
        std::vector<CPortInfo> present;
        QStringList added;
        int selected;
    };
    // In the first step the box's port becomes row 8 while COM1 stays selected. The loop then
    // selects row 8. In the second step another port takes row 8, and the selection has to follow
    // the box to row 9.
    const Step steps[] = {
        {"plugged in", {box}, {boxRow}, 0},
        {"another one ahead of it",
         {other, box},
         {QString::fromStdString(other.strName), boxRow},
         9},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        m_present = s.present;
        // Opens the real list, which triggers the refresh the same way as a click on the arrow.
        m_port->showPopup();
        QTest::qWait(20);
        // Long rows can be read in the open list, wider than the box.
        EXPECT_GE(m_port->view()->width(), m_port->view()->sizeHintForColumn(0));
        // The view must be wider than the closed box here, which shows that the long row really
        // widened it.
        EXPECT_GT(m_port->view()->width(), geometry.width());
        m_port->hidePopup();
        QStringList rows;
        for (int i = 0; i < m_port->count(); ++i) {
            rows << m_port->itemText(i);
        }
        QStringList expected;
        for (int i = 1; i <= 8; ++i) {
            expected << QStringLiteral("COM%1").arg(i);
        }
        expected << s.added;
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(m_port->currentIndex(), s.selected);
        EXPECT_EQ(m_port->geometry(), geometry) << "the layout does not change";
        // The box's row is chosen; the next refresh must keep it.
        m_port->setCurrentIndex(8);
    }
    // The loop ends by selecting row 8, which after the second step is the other port. The box is
    // at row 9, and the next line makes sure of that.
    m_port->setCurrentIndex(9);
    ASSERT_EQ(m_port->currentText(), boxRow);

    std::vector<SeenBox> boxes;
    ModalWatcher watcher([&](QWidget* w) {
        if (auto* seen = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back(Read(seen));
            Press(seen, QMessageBox::Ok);
        } else {
            w->close();
        }
    });
    QTest::mouseClick(m_update, Qt::LeftButton);
    ASSERT_TRUE(WaitRunEnded(60000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Update Successful !!");
    // The port that is opened is the bare path; the description is for the list alone.
    EXPECT_EQ(m_dlg.m_strPort, link.c_str());
    EXPECT_EQ(emulator.Wait(std::chrono::seconds(10)), 0) << emulator.Output();
}

// Exit -> Yes while the box no longer reads (a hung adapter holds the stream's write): the window
// says it is stopping, does not ask again, and closes promptly.
TEST_F(QtDialogTest, StopDuringABlockedStreamSaysStoppingAndCloses) {
    TempDir dir;
    ImageRecipe recipe;
    // The stream has to outlast the pauses below, about one second in all, so that the stop comes
    // in the middle of it.
    recipe.payload = PatternPayload(256 * 1024); // about 23 s at the line rate
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    EmulatorProcess emulator({"--image", file, "--line-rate"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);
    m_file->setText(QString::fromStdString(file));

    std::vector<SeenBox> boxes;
    ModalWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) {
            w->close();
            return;
        }
        boxes.push_back(Read(box));
        // Answers Yes as soon as the question appears, so the command sent below returns with the
        // stop already requested.
        Press(box, box->standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes
                                                                     : QMessageBox::Ok);
    });
    QTest::mouseClick(m_update, Qt::LeftButton);
    // The worker's control calls need this thread: wait with the event loop running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return emulator.Output().find("digest echoed") != std::string::npos; }, 20000))
        << emulator.Output();
    // The echo of the digest comes before the stream; this pause lets the run get into the stream
    // itself.
    QTest::qWait(300);
    // Freezes the emulator without closing its terminal. The line stays open but nobody reads it,
    // which is different from a port that has been pulled.
    emulator.Signal(SIGSTOP);
    QTest::qWait(700); // the terminal fills up; the write waits for room

    QElapsedTimer sinceStop;
    sinceStop.start();
    // The Exit button's command, delivered at once: the question comes up and is answered Yes.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].buttons.testFlag(QMessageBox::Yes));
    // Already shown when the command returns, so the user sees an answer even though the write is
    // still blocked.
    EXPECT_EQ(m_status->text(), "Stopping...");
    // The run cannot have ended yet: its end passes through this thread's event loop.
    EXPECT_TRUE(m_dlg.m_run.IsRunning());
    // The second Exit must see that a stop is under way. Asking again would open a second box,
    // which the watcher would record.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(boxes.size(), 1u) << "Exit asked again while stopping";

    EXPECT_TRUE(WaitRunEnded(5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_window->isVisible(); }, 5000));
    // Counted from before the question until the window has gone, so it includes the answer as
    // well as the blocked write giving up.
    EXPECT_LT(sinceStop.elapsed(), 2000) << "generous for a loaded machine; ideal 0.5 s";
    EXPECT_EQ(m_status->text(), "Stopping...");
    EXPECT_EQ(boxes.size(), 1u) << "a stopped run shows no message of its own";
    EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
    // A stopped process does not act on a signal such as SIGTERM until it is continued, so the
    // emulator is woken to let it end.
    emulator.Signal(SIGCONT);
    unsetenv("STB_UPDATE_COM1");
}

// A run that ends while "Stop and exit?" is open withdraws the question (answered No: the window
// stays) and then shows its own message.
TEST_F(QtDialogTest, RunEndingWithdrawsTheOpenQuestion) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    // The delay of 1.5 seconds leaves time to open the question before the reply arrives. The
    // reply cc then ends the run with the version error.
    EmulatorProcess emulator({"--image", file, "--search-reply", "cc", "--reply-delay-ms", "1500"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);
    m_file->setText(QString::fromStdString(file));

    std::vector<SeenBox> boxes;
    QPointer<QMessageBox> question;
    // Starts as true, so the check below fails if the run's own message never appears.
    bool questionOpenUnderTheMessage = true;
    ModalWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) {
            w->close();
            return;
        }
        boxes.push_back(Read(box));
        if (box->standardButtons().testFlag(QMessageBox::Yes)) {
            // The watcher tolerates an unanswered window for five seconds. The reply comes well
            // within that, so a question that is not withdrawn is reported as one that stayed
            // open.
            question = box; // left unanswered, as by a user who hesitates
            return;
        }
        // The pointer is null if the question has been destroyed already; if it still exists, it
        // must at least be hidden.
        questionOpenUnderTheMessage = question != nullptr && question->isVisible();
        Press(box, QMessageBox::Ok);
    });
    QTest::mouseClick(m_update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_status->text() == "Searching STB ..."; }, 5000));
    // Returns once the question is gone: withdrawn by the run, not answered here.
    m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    ASSERT_TRUE(WaitRunEnded(30000));
    QTest::qWait(50);
    unsetenv("STB_UPDATE_COM1");

    // The order is checked as well: first the question, then the message of the run that ended
    // behind it.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].buttons.testFlag(QMessageBox::Yes));
    EXPECT_EQ(boxes[1].text, "STB Version Error!!");
    EXPECT_FALSE(questionOpenUnderTheMessage);
    EXPECT_TRUE(m_window->isVisible()) << "a withdrawn question counts as No";
    EXPECT_EQ(m_status->text(), "Can not find STB or version error");
    EXPECT_TRUE(m_update->isEnabled());
}

// The worker waits for its message box: while "Send Digest Error !!" is up, the run is still in
// progress, the buttons are still disabled and the port is still open.
TEST_F(QtDialogTest, WorkerWaitsForItsMessageBox) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    // With no echo of the digest the run ends in its error message, and that message is shown by
    // the worker while the port is in use.
    EmulatorProcess emulator({"--image", file, "--echo", "none"});
    ASSERT_FALSE(emulator.PtyPath().empty()) << emulator.Output();
    setenv("STB_UPDATE_COM1", emulator.PtyPath().c_str(), 1);
    m_file->setText(QString::fromStdString(file));

    std::vector<SeenBox> boxes;
    // These flags start as false, so the checks fail if the box never comes up.
    bool runningUnderTheBox = false;
    bool disabledUnderTheBox = false;
    bool portOpenUnderTheBox = false;
    QString statusUnderTheBox;
    ModalWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) {
            w->close();
            return;
        }
        boxes.push_back(Read(box));
        // A while with the box up: nothing of the run moves on.
        QTest::qWait(300);
        // Read after the pause, so a worker that did not wait would have closed the port and
        // enabled the buttons by now.
        runningUnderTheBox = m_dlg.m_run.IsRunning();
        disabledUnderTheBox = !m_update->isEnabled() && !m_select->isEnabled();
        portOpenUnderTheBox = m_dlg.m_serial.m_hPort != INVALID_HANDLE_VALUE;
        statusUnderTheBox = m_status->text();
        // Closing the box is what lets the worker go on to its cleanup, which the checks after the
        // wait then confirm.
        Press(box, QMessageBox::Ok);
    });
    QTest::mouseClick(m_update, Qt::LeftButton);
    ASSERT_TRUE(WaitRunEnded(30000));
    unsetenv("STB_UPDATE_COM1");

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Send Digest Error !!");
    EXPECT_TRUE(runningUnderTheBox);
    EXPECT_TRUE(disabledUnderTheBox);
    EXPECT_TRUE(portOpenUnderTheBox);
    EXPECT_EQ(statusUnderTheBox, "Searching STB ...");
    EXPECT_TRUE(m_update->isEnabled());
    EXPECT_TRUE(m_select->isEnabled());
    EXPECT_EQ(m_dlg.m_serial.m_hPort, INVALID_HANDLE_VALUE);
}
#endif

} // namespace
