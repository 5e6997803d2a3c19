// The station window's handlers: settings and presets, Start, Stop and Exit, and the tick that
// drives the channels and draws their rows.
#include "station_dlg.h"

#include "port_device.h"
#include "serial_port.h"
#include "station_os.h"
#include "station_signer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>

namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 200ms; // the rows are drawn, and the channels driven, this often
// Posted by the ticker thread and handled by OnTick, so the channels are driven and the rows drawn
// on the window's own thread.
constexpr UINT WM_STATION_TICK = WM_APP + 20;

// The operator's name as the field holds it, or a message box saying why it cannot be recorded.
bool OperatorIsRecordable(const CString& text) {
    std::string error;
    // Trimmed here as it is trimmed for the core in BeginCore and OnStart, so the name checked is
    // the name recorded.
    if (!station::ValidRecordName(station::TrimSerial(text.Str()), "Operator", error)) {
        AfxMessageBox(error.c_str(), MB_OK);
        return false;
    }
    return true;
}

} // namespace

CStationDlg::CStationDlg(CStationPresets presets, CWnd* pParent)
    : CDialog(CStationDlg::IDD, pParent), m_host(std::move(presets)) {}

CStationDlg::~CStationDlg() {
    // A std::thread destroyed while still joinable ends the program, so the ticker is joined
    // before the members go. After Close has run, this finds nothing left to join.
    StopTicks();
    // (The host stops the API before the core goes: the API reaches it from its own threads.)
}

void CStationDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ST_FILE, m_editFile);
    DDX_Control(pDX, IDC_ST_RECORD, m_editRecord);
    DDX_Control(pDX, IDC_ST_FILEINFO, m_ctlFileInfo);
    DDX_Control(pDX, IDC_ST_TOTAL, m_ctlTotal);
    DDX_Control(pDX, IDC_ST_BANNER, m_ctlBanner);
    DDX_Control(pDX, IDC_ST_SELECT, m_btnSelect);
    DDX_Control(pDX, IDC_ST_SELECT_RECORD, m_btnSelectRecord);
    DDX_Control(pDX, IDC_ST_START, m_btnStart);
    DDX_Control(pDX, IDC_ST_STOP, m_btnStop);
    DDX_Control(pDX, IDCANCEL, m_btnExit);
    DDX_Control(pDX, IDC_ST_OPERATOR, m_editOperator);
    DDX_Control(pDX, IDC_ST_SERIAL, m_editSerial);
    DDX_Control(pDX, IDC_ST_GIVE_SERIAL, m_btnGiveSerial);
    // The headers' control ids must stay consecutive, counting up from IDC_ST_HEAD_PROGRESS.
    for (int i = 0; i < 4; ++i) {
        DDX_Control(pDX, IDC_ST_HEAD_PROGRESS + i, m_headers[i]);
    }
    m_rows.Exchange(pDX);
    DDX_Text(pDX, IDC_ST_FILE, m_strFile);
    DDX_Text(pDX, IDC_ST_RECORD, m_strRecord);
    DDX_Text(pDX, IDC_ST_OPERATOR, m_strOperator);
}

BEGIN_MESSAGE_MAP(CStationDlg, CDialog)
ON_BN_CLICKED(IDC_ST_START, CStationDlg::OnStart)
ON_BN_CLICKED(IDC_ST_STOP, CStationDlg::OnStop)
ON_BN_CLICKED(IDC_ST_SELECT, CStationDlg::OnSelect)
ON_BN_CLICKED(IDC_ST_SELECT_RECORD, CStationDlg::OnSelectRecord)
ON_BN_CLICKED(IDC_ST_GIVE_SERIAL, CStationDlg::OnGiveSerial)
ON_MESSAGE(WM_SIZE, CStationDlg::OnSize)
ON_MESSAGE(WM_STATION_TICK, CStationDlg::OnTick)
ON_CBN_DROPDOWN(IDC_ST_PORT1, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT2, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT3, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT4, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT5, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT6, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT7, CStationDlg::OnDropDownPort)
ON_CBN_DROPDOWN(IDC_ST_PORT8, CStationDlg::OnDropDownPort)
END_MESSAGE_MAP()

BOOL CStationDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (const CWinApp* app = AfxGetApp()) {
        const HICON hIcon = app->LoadIcon(IDR_MAINFRAME);
        SetIcon(hIcon, TRUE);
        SetIcon(hIcon, FALSE);
    }
    m_rows.Init();
    LoadSettings();
    RefreshPortLists();
    m_rows.CreateTips(this);
    // Where the template put what moves or grows when the window is widened.
    const auto place = [this](CWnd& wnd, bool stretch) {
        RECT rect{};
        wnd.GetWindowRect(&rect);
        POINT topLeft{rect.left, rect.top};
        // GetWindowRect answers in screen coordinates, while MoveWindow takes a child's place
        // relative to its parent's client area.
        ScreenToClient(&topLeft);
        m_placed.push_back(Placed{&wnd, static_cast<int>(topLeft.x), static_cast<int>(topLeft.y),
                                  static_cast<int>(rect.right - rect.left),
                                  static_cast<int>(rect.bottom - rect.top), stretch});
    };
    for (CWnd* wnd : {&m_editFile, &m_editRecord, static_cast<CWnd*>(&m_ctlFileInfo),
                      static_cast<CWnd*>(&m_ctlBanner), static_cast<CWnd*>(&m_ctlTotal)}) {
        place(*wnd, true);
    }
    for (CWnd* wnd : {&m_btnSelect, &m_btnSelectRecord, &m_btnStart, &m_btnStop, &m_btnExit}) {
        place(*wnd, false);
    }
    for (CWnd& header : m_headers) {
        place(header, false);
    }
    for (int i = 0; i < kStationRows; ++i) {
        CStationRows::Row& row = m_rows[i];
        // The state text takes up the extra width, and the row's columns listed below move right
        // by the same amount.
        place(row.state, true);
        for (CWnd* wnd : {static_cast<CWnd*>(&row.progress), static_cast<CWnd*>(&row.time),
                          static_cast<CWnd*>(&row.good), static_cast<CWnd*>(&row.failed)}) {
            place(*wnd, false);
        }
    }
    RECT client{};
    GetClientRect(&client);
    // The width that goes with the places just kept: Layout spreads only what the window has
    // beyond it.
    m_nBaseWidth = static_cast<int>(client.right - client.left);
    m_editSerial.EnableWindow(FALSE);
    m_btnGiveSerial.EnableWindow(FALSE);
    m_btnStop.EnableWindow(FALSE);
    ShowTotal(nullptr);
    if (Served() && !BeginServed()) {
        // Told to the user already: a station that cannot serve does not pretend to.
        EndDialog(IDCANCEL);
        // Left before StartTicks, so no ticker runs for a dialog that is already ending.
        return TRUE;
    }
    StartTicks();
    return TRUE;
}

void CStationDlg::LoadSettings() {
    // What is wrong with the trusted keys is kept in m_trustError rather than shown here; OnStart
    // shows it and starts nothing while it is set.
    const CStationSettings settings = LoadStationSettings(Presets(), m_trustError);
    m_strFile = settings.file;
    m_strRecord = settings.record;
    m_strOperator = settings.operatorName;
    for (int i = 0; i < kStationRows; ++i) {
        m_rows[i].port.SetWindowText(settings.rows[i].port);
        m_rows[i].enable.SetCheck(settings.rows[i].enabled ? BST_CHECKED : BST_UNCHECKED);
    }
    UpdateData(FALSE);
}

// Writes the file, record and operator from the members, not from the fields, so a caller needs
// UpdateData(TRUE) first, as OnStart and Close do. The rows are read from their controls directly.
void CStationDlg::SaveSettings() {
    CStationSettings shown;
    shown.file = m_strFile;
    shown.record = m_strRecord;
    shown.operatorName = m_strOperator;
    for (int i = 0; i < kStationRows; ++i) {
        const std::string slot = RowSlotName(i);
        // A slot's row is saved as name and port together: slot "A" on COM3 becomes "A=COM3",
        // while a row without a slot saves plain "COM3".
        shown.rows[i].port = (slot.empty() ? RowPortName(i) : slot + "=" + RowPortName(i)).c_str();
        shown.rows[i].enabled = m_rows[i].enable.GetCheck() == BST_CHECKED;
    }
    SaveStationSettings(shown, Presets());
}

// Sets the controls for a running station (true) or a waiting one (false). Stop and the serial
// field go the opposite way to the rest, because they are of use only during a run.
void CStationDlg::LockControls(bool bLock) {
    const BOOL enable = bLock ? FALSE : TRUE;
    // A served station keeps the rows and the record file it began with.
    const BOOL fixed = Served() ? FALSE : enable;
    m_editFile.EnableWindow(enable);
    m_editRecord.EnableWindow(fixed);
    m_btnSelect.EnableWindow(enable);
    m_btnSelectRecord.EnableWindow(fixed);
    m_btnStop.EnableWindow(bLock ? TRUE : FALSE);
    m_editOperator.EnableWindow(enable);
    // While the station runs, Enter gives the serial that was typed or scanned.
    m_editSerial.EnableWindow(bLock ? TRUE : FALSE);
    m_btnGiveSerial.EnableWindow(bLock ? TRUE : FALSE);
    SetDefID(bLock ? IDC_ST_GIVE_SERIAL : IDC_ST_START);
    // For a served station fixed is FALSE in both cases, so its rows stay locked between runs too;
    // otherwise they are locked just while bLock is true.
    m_rows.Lock(fixed == FALSE);
    // Start last: whoever sees it off (a test driving the window from outside) sees the rest
    // locked already.
    m_btnStart.EnableWindow(enable);
}

// Finds the channel that a window row drives, or null when the row has none or no core exists.
// m_channelRows holds the row of each channel by index: with {0, 2}, row 2 gives channel 1 and row
// 1 gives null. The pointer is good only until the core ends.
station::CStationChannel* CStationDlg::ChannelOf(int row) {
    for (std::size_t i = 0;
         m_host.Core() != nullptr && i < m_channelRows.size() && i < m_host.Core()->ChannelCount();
         ++i) {
        if (m_channelRows[i] == row) {
            return &m_host.Core()->Channel(i);
        }
    }
    return nullptr;
}

station::CStationSnapshot CStationDlg::Snapshot() const {
    return m_host.Core() != nullptr ? m_host.Core()->Snapshot() : station::CStationSnapshot();
}

void CStationDlg::OnOK() {
    // Enter: the default button's command.
    OnStart();
}

void CStationDlg::OnSelect() {
    if (m_bRunning) {
        return;
    }
    // Takes in what was typed in the other fields first; the UpdateData(FALSE) at the end writes
    // them all back and would otherwise undo it.
    UpdateData(TRUE);
    CFileDialog dlg(TRUE, nullptr, nullptr, 0, "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||",
                    this);
    if (dlg.DoModal() == IDOK) {
        m_strFile = dlg.GetPathName();
    }
    UpdateData(FALSE);
}

void CStationDlg::OnSelectRecord() {
    if (m_bRunning) {
        return;
    }
    UpdateData(TRUE);
    // A save dialog: the record file may not exist yet; records are appended, never replaced.
    CFileDialog dlg(FALSE, "jsonl", m_strRecord, 0,
                    "Records (*.jsonl)|*.jsonl|All Files(*.*)|*.*||", this);
    if (dlg.DoModal() == IDOK) {
        m_strRecord = dlg.GetPathName();
    }
    UpdateData(FALSE);
}

std::string CStationDlg::RowPortName(int row) {
    return m_rows.PortName(row);
}

std::string CStationDlg::RowSlotName(int row) {
    return m_rows.SlotName(row);
}

int CStationDlg::RowUnderCursor() {
    POINT cursor{};
    if (!GetCursorPos(&cursor)) {
        return -1;
    }
    RECT window{};
    GetWindowRect(&window);
    // Both the cursor and the window rectangle are in screen coordinates here. OnGiveSerial takes
    // a negative row as no row.
    return m_rows.RowAt(cursor, window);
}

void CStationDlg::RefreshPortLists() {
    m_rows.ListPorts(
        PortsBelowFixedRows(m_pfnListPorts ? m_pfnListPorts() : std::vector<CPortInfo>()));
}

void CStationDlg::OnDropDownPort() {
    if (!m_bRunning) {
        RefreshPortLists();
    }
}

void CStationDlg::ShowFileFacts(const station::CFileFacts& file) {
    const auto upper = [](std::string hex) {
        for (char& c : hex) {
            // toupper is undefined for negative values, which a plain char may hold, hence the
            // cast to unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return hex;
    };
    // The hex values are shown in capitals, so a target of "1a2b" reads "1A2B". The signer is
    // added only when there is a key id, which OnStart fills in after a successful check against
    // the trusted keys.
    const std::string facts =
        std::to_string(file.size) + " bytes, target " + upper(file.targetId) + ", image CRC " +
        upper(file.imageCrc) +
        (file.signerKeyId.empty()
             ? std::string()
             : ", " + station::SignedByText(file.signerKeyId, file.signedComment));
    m_ctlFileInfo.SetWindowText(facts.c_str());
}

// Begins a core for the given rows, both for a single run and for a served station. The caller
// fills in the image, if there is one; the ports, record file, operator and signer are added here.
// On false the user has been told why, and m_channelRows is as it was.
bool CStationDlg::BeginCore(const std::vector<std::pair<int, std::string>>& ports,
                            const std::vector<std::string>& slotNames,
                            station::CStationSetup setup) {
    for (const auto& [row, port] : ports) {
        // Ports go in by the same order in which the rows go into m_channelRows below; that shared
        // order is what ties a channel's index to its row.
        setup.ports.push_back(port);
    }
    setup.slotNames = slotNames;
    setup.recordPath = m_strRecord.Str();
    setup.operatorName = station::TrimSerial(m_strOperator.Str());
    std::string reason;
    // A build that signs nothing writes unsigned records, as it always did.
    if (m_host.OpenSigner(setup.recordPath, setup.signer, reason) == host::SignerOpen::Failed) {
        AfxMessageBox(("The station's key cannot be used: " + reason).c_str(), MB_OK);
        return false;
    }
    // Gives a channel its update dialog as a child of this window, and the means to destroy it
    // again. The dialogs depend on this window, so the core has to end before the window goes.
    const auto makeWindow = [this](station::CStationChannel& ch) {
        CUpdateDlg& dlg = ch.Dlg();
        dlg.Create(IDD_UPDATE_DIALOG, this);
        // A channel's message boxes are its row's and its record's; nobody waits on them.
        AfxSetMessageBoxSink(&dlg, [pChannel = &ch](const CString& text, UINT nType) {
            pChannel->OnMessage(text.Str());
            // The low four bits of the type say which buttons the box has. MB_YESNO |
            // MB_ICONQUESTION is 0x24, which leaves 4, MB_YESNO, so the question is answered No; a
            // plain MB_OK box gets OK.
            return (nType & 0x0Fu) == MB_YESNO ? IDNO : IDOK;
        });
        ch.SetDestroyWindow([](CUpdateDlg& d) {
            // The sink holds a pointer to the channel, so it is taken off before the dialog is
            // destroyed.
            AfxSetMessageBoxSink(&d, nullptr);
            d.DestroyWindow();
        });
    };
    if (!m_host.BeginCore(std::move(setup), makeWindow, nullptr, reason)) {
        AfxMessageBox("Cannot write the record file " + m_strRecord + ": " + reason.c_str(), MB_OK);
        return false;
    }
    // Replaced only after the core has begun.
    m_channelRows.clear();
    for (const auto& [row, port] : ports) {
        m_channelRows.push_back(row);
    }
    return true;
}

// Brings up the core and then the API for a station that is served. False means that the user has
// been told and no core is left behind; OnInitDialog then ends the dialog. A file that does not
// load is no such failure: it becomes a note on the banner.
bool CStationDlg::BeginServed() {
    UpdateData(TRUE);
    if (!OperatorIsRecordable(m_strOperator)) {
        return false;
    }
    std::vector<std::pair<int, std::string>> ports;
    std::vector<std::string> slotNames;
    if (!m_rows.Collect(ports, slotNames)) {
        return false;
    }
    station::CStationSetup setup;
    // Nothing runs before a Start, here or over the API; the file box's file is the first
    // run's when it loads, else the station waits for one.
    setup.idle = true;
    std::string fileNote;
    if (!m_strFile.IsEmpty()) {
        station::CImageLoad load = station::LoadStationImage(m_strFile.Str());
        std::string refused;
        // With trusted keys a file that loads must also pass the signature check. A refusal is
        // turned into a failed load with its reason put last, which is where the note below takes
        // it from.
        if (load.ok && Presets().trust.Enabled() &&
            !Presets().trust.VerifyImage(load.image, station::SignaturePathFor(m_strFile.Str()),
                                         setup.signedBy, refused)) {
            load.ok = false;
            load.messages.push_back(refused);
        }
        if (load.ok) {
            setup.image = load.image;
            setup.file = station::AbsolutePath(m_strFile.Str());
        } else {
            fileNote = "The update file " + std::string(m_strFile.Str()) + " is not used: " +
                       (load.messages.empty() ? std::string("rejected") : load.messages.back());
        }
    }
    if (!BeginCore(ports, slotNames, std::move(setup))) {
        return false;
    }
    std::string reason;
    // The API reaches the core, so the core is begun first and is taken down again when serving
    // fails.
    if (!m_host.Serve(reason)) {
        // A core that is not served is no station of this window's.
        m_host.EndCore();
        m_channelRows.clear();
        AfxMessageBox(("The station cannot serve its API: " + reason).c_str(), MB_OK);
        return false;
    }
    CString title;
    GetWindowText(title);
    SetWindowText(title + " - serving on " + m_host.ServiceUrl().c_str());
    // Nothing runs yet, so Start is open, but the rows and the record file become fixed from here
    // on.
    LockControls(false);
    const station::CStationSnapshot snapshot = m_host.Core()->Snapshot();
    FollowCoreFile(snapshot);
    if (!fileNote.empty()) {
        // The file box still names the file that was not used, so no facts may stand beside it.
        m_ctlFileInfo.SetWindowText("");
    }
    // Said where the window's starter reads it, and in the window until the first run.
    const std::string warning = service::PlainHttpWarning(Presets().service);
    if (!warning.empty()) {
        std::fprintf(stderr, "stb-update-station: %s\n", warning.c_str());
        std::fflush(stderr);
    }
    // The space is put in only when there are both a note and a warning to keep apart.
    const std::string banner =
        fileNote + (fileNote.empty() || warning.empty() ? "" : " ") + warning;
    if (!banner.empty()) {
        ShowBanner(banner);
    }
    return true;
}

// Brings the file box and the file facts in line with the core's file, which may have come over
// the API. It acts only when the core's path changes; otherwise every tick would write over what
// the user is typing for the next run.
void CStationDlg::FollowCoreFile(const station::CStationSnapshot& snapshot) {
    if (!snapshot.hasFile || snapshot.file.path == m_coreFile) {
        return;
    }
    m_coreFile = snapshot.file.path;
    // A box that already names the same file is left as it was typed: a relative path that
    // resolves to the core's file is not replaced by the absolute one.
    if (m_strFile.IsEmpty() || station::AbsolutePath(m_strFile.Str()) != m_coreFile) {
        m_strFile = m_coreFile.c_str();
        m_editFile.SetWindowText(m_strFile);
    }
    ShowFileFacts(snapshot.file);
}

int CStationDlg::ServicePort() const {
    return m_host.ServicePort();
}

// Checks everything before it changes anything: operator, rows, trusted keys, file, then
// signature. A failure at any of these leaves the station as it was, apart from the file facts,
// which are cleared or show the new file. Only then does a served station restart its core, or
// another begin a new one.
void CStationDlg::OnStart() {
    if (m_bRunning) {
        return;
    }
    UpdateData(TRUE);
    if ((Served() && m_host.Core() == nullptr) || !OperatorIsRecordable(m_strOperator)) {
        return;
    }
    std::vector<std::pair<int, std::string>> ports;
    std::vector<std::string> slotNames;
    // A served station collected its rows in BeginServed and keeps them, so both lists stay empty
    // here and go unused.
    if (!Served() && !m_rows.Collect(ports, slotNames)) {
        return;
    }

    if (!m_trustError.empty()) {
        AfxMessageBox(m_trustError.c_str(), MB_OK);
        return;
    }
    // The file is read and checked once; every channel streams from this one copy.
    const station::CImageLoad load = station::LoadStationImage(m_strFile.Str());
    if (!load.ok) {
        // Its messages, as the dialog shows them; nothing starts.
        m_ctlFileInfo.SetWindowText("");
        for (const std::string& message : load.messages) {
            AfxMessageBox(message.c_str(), MB_OK);
        }
        return;
    }
    const CLoadedImage& image = load.image;
    const std::string file = station::AbsolutePath(m_strFile.Str());
    // With trusted keys the file must be signed by one of them, before any port is opened.
    station::CSignedBy signedBy;
    if (Presets().trust.Enabled()) {
        std::string refused;
        if (!Presets().trust.VerifyImage(image, station::SignaturePathFor(m_strFile.Str()),
                                         signedBy, refused)) {
            m_ctlFileInfo.SetWindowText("");
            AfxMessageBox(station::RefusedFileMessage(refused).c_str(), MB_OK);
            return;
        }
    }
    station::CFileFacts facts = station::FileFacts(image, m_strFile.Str());
    facts.signerKeyId = signedBy.keyId;
    facts.signedComment = signedBy.comment;
    ShowFileFacts(facts);

    if (Served()) {
        // The served core starts again with this file and operator; a start that came over
        // the API first wins (the core refuses a second), and the tick shows the run.
        // The file box still showing an upload keeps where it came from.
        const station::CStationSnapshot now = m_host.Core()->Snapshot();
        // Starting the file the core already holds keeps that file's origin; any other path gets a
        // default one.
        const station::CImageOrigin origin =
            now.hasFile && now.file.path == file ? now.file.origin : station::CImageOrigin();
        // When the core refuses the image, nothing is saved or started, and the operator of the
        // run in progress stays as it is. When it takes it, the operator is set before Start.
        if (m_host.Core()->ReplaceImage(image, file, origin, signedBy)) {
            m_host.Core()->SetOperator(station::TrimSerial(m_strOperator.Str()));
            // Marks the file as already followed: its facts were shown above, and FollowCoreFile
            // need not show them again.
            m_coreFile = file;
            SaveSettings();
            m_host.Core()->Start();
        }
        // Ticks at once, not up to 200 ms later. For a served station it is this tick that sees
        // the new run and calls EnterRunning.
        OnTick(0, 0);
        return;
    }

    station::CStationSetup setup;
    setup.image = image;
    setup.file = file;
    setup.signedBy = signedBy;
    if (!BeginCore(ports, slotNames, std::move(setup))) {
        return;
    }
    SaveSettings();
    // Must come before the tick, because OnTick does nothing for a station that is neither running
    // nor served.
    EnterRunning();
    OnTick(0, 0);
}

// Resets the window for a new run. m_channelRows must be filled already, since it decides which
// rows get their counts cleared and which are shown as empty. OnStart calls this for the window's
// own runs, OnTick for those of a served core.
void CStationDlg::EnterRunning() {
    m_total = station::CStationCounts();
    for (const int row : m_channelRows) {
        m_rows.ClearCounts(row);
    }
    for (int i = 0; i < kStationRows; ++i) {
        if (ChannelOf(i) == nullptr) {
            m_rows.Show(i, nullptr);
        }
    }
    ShowBanner(std::string());
    m_serialNote.clear();
    // With -1 the search for a waiting row begins at row 0.
    m_lastSerialRow = -1;
    m_bRunning = true;
    m_bStopping = false;
    LockControls(true);
    // A scanner types where the focus is.
    m_editSerial.SetWindowText("");
    m_editSerial.SetFocus();
}

// Looks for a waiting row in a circle, beginning after the given one, so rows take turns instead
// of the first one winning again. It returns -1 when none waits, going by the channels as the last
// tick saw them.
int CStationDlg::NextRowWantingSerial(int after) const {
    for (int n = 1; n <= kStationRows; ++n) {
        // With eight rows and after = 6, n = 1 gives 15 % 8 = 7 and n = 2 gives 16 % 8 = 0; the
        // last n comes back to row 6 itself. Adding kStationRows keeps the sum positive when after
        // is -1.
        const int row = (after + n + kStationRows) % kStationRows;
        for (std::size_t i = 0; i < m_channelRows.size() && i < m_lastSnapshot.channels.size();
             ++i) {
            // A row that waits for its box to leave is released by a serial too.
            const station::CChannelView& view = m_lastSnapshot.channels[i].view;
            if (m_channelRows[i] == row &&
                (view.serialWanted || view.state == station::ChannelState::RemoveBox)) {
                return row;
            }
        }
    }
    return -1;
}

void CStationDlg::OnGiveSerial() {
    if (!m_bRunning || m_host.Core() == nullptr) {
        return;
    }
    CString text;
    m_editSerial.GetWindowText(text);
    const std::string serial = station::TrimSerial(text.Str());
    if (serial.empty()) {
        return;
    }
    // The row under the mouse wins if it has a channel, even when another row is waiting; without
    // one, the next waiting row after the last that took a serial is used.
    int row = RowUnderCursor();
    if (row < 0 || ChannelOf(row) == nullptr) {
        row = NextRowWantingSerial(m_lastSerialRow);
    }
    int channel = -1;
    for (std::size_t i = 0; i < m_channelRows.size(); ++i) {
        if (m_channelRows[i] == row) {
            channel = static_cast<int>(i);
        }
    }
    if (channel < 0) {
        // Kept in the field: the operator points at the row it is for and presses Enter.
        m_serialNote =
            "No row waits for the serial " + serial + ": point at its row and press Enter again.";
        return;
    }
    std::string error;
    if (m_host.Core()->SetSerial(static_cast<std::size_t>(channel), serial, &error) !=
        station::SerialResult::Taken) {
        // The field keeps a refused serial so it can be corrected or given again. The note reaches
        // the banner with the next tick.
        m_serialNote = "The serial " + serial + " is not taken: " + error + ".";
        return;
    }
    m_serialNote.clear();
    m_lastSerialRow = row;
    m_editSerial.SetWindowText("");
    OnTick(0, 0);
}

LRESULT CStationDlg::OnSize(WPARAM, LPARAM lParam) {
    Layout(static_cast<int>(LOWORD(lParam)));
    return 0;
}

void CStationDlg::Layout(int cx) {
    if (m_placed.empty()) {
        return; // before the dialog's controls are known
    }
    // Never negative: with a base width of 600, a width of 700 gives 100, while 500 gives 0 and
    // leaves the controls at their template places. Stretching controls grow by this amount and
    // the others move right by it.
    const int dx = std::max(0, cx - m_nBaseWidth);
    for (const Placed& p : m_placed) {
        if (p.stretch) {
            p.pWnd->MoveWindow(p.x, p.y, p.cx + dx, p.cy);
        } else {
            p.pWnd->MoveWindow(p.x + dx, p.y, p.cx, p.cy);
        }
    }
}

// True when a channel is running and not idle, which is when an abort would cut off an update.
// Without a core it is false.
bool CStationDlg::UpdateInProgress() {
    for (std::size_t i = 0; m_host.Core() != nullptr && i < m_host.Core()->ChannelCount(); ++i) {
        const station::CStationChannel& ch = m_host.Core()->Channel(i);
        if (ch.Running() && !ch.Idle()) {
            return true;
        }
    }
    return false;
}

void CStationDlg::AbortChannels() {
    if (m_host.Core() != nullptr) {
        m_host.Core()->Abort("aborted from the station window");
    }
}

bool CStationDlg::AskHeld(LPCTSTR lpszText) {
    // While the question is open no channel takes a new box: a Yes would only cut it off.
    if (m_host.Core() != nullptr) {
        m_host.Core()->Hold(true);
    }
    // No is the default button, so a stray Enter, such as a scanner may send, does not abort
    // updates.
    const bool yes = AfxMessageBox(lpszText, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
    // The core is looked up again: messages are still handled while the box is open, and a tick
    // may have ended the station meanwhile.
    if (m_host.Core() != nullptr) {
        m_host.Core()->Hold(false);
    }
    return yes;
}

void CStationDlg::Close() {
    // Read from the fields first, as SaveSettings writes the members.
    UpdateData(TRUE);
    SaveSettings();
    // The ticks stop before the core ends. The ticker only posts messages and does not wait for
    // this thread, so joining it here cannot deadlock.
    StopTicks();
    // A served core's channel windows are this window's: they go before it does.
    m_host.EndCore();
    m_channelRows.clear();
    // The base class's OnCancel, by name: this class's own would call Close again.
    CDialog::OnCancel();
}

// Works in two steps. The first press lets running updates finish; a further press, while some are
// still in progress, offers to abort them.
void CStationDlg::OnStop() {
    if (!m_bRunning) {
        return;
    }
    if (!m_bStopping) {
        // No channel arms again; the updates in progress finish.
        m_bStopping = true;
        m_host.Core()->Stop();
        OnTick(0, 0);
        return;
    }
    if (UpdateInProgress() && AskHeld("Updates are in progress. Aborting them may leave the boxes "
                                      "unusable. Abort them?")) {
        AbortChannels();
    }
}

void CStationDlg::OnCancel() {
    if (!m_bRunning) {
        Close();
        return;
    }
    if (UpdateInProgress() && !AskHeld("An update is in progress. Stopping now may leave the box "
                                       "unusable. Stop and exit?")) {
        return;
    }
    // The window closes once every channel has ended (EndStation).
    m_bStopping = true;
    m_bCloseAfterStop = true;
    m_host.Core()->Stop();
    AbortChannels();
}

// Drives the core and draws what came of it, from one snapshot so that rows, total and banner
// agree. It is called by the ticker's message and directly by handlers that want the window
// current at once. A tick that arrives inside another is dropped.
LRESULT CStationDlg::OnTick(WPARAM, LPARAM) {
    if ((!m_bRunning && !Served()) || m_bInTick || m_host.Core() == nullptr) {
        return 0;
    }
    m_bInTick = true;
    m_host.Core()->Tick();
    const station::CStationSnapshot snapshot = m_host.Core()->Snapshot();
    bool ended = m_host.Core()->Ended();
    if (Served()) {
        // Runs start here or over the API: the window follows the core.
        ended = snapshot.state == station::StationState::Ended;
        FollowCoreFile(snapshot);
        // A run may end and another begin between two ticks. The window would still count as
        // running, but the changed start value shows that it is a new run and the window must be
        // reset.
        if (!ended && (!m_bRunning || snapshot.started != m_runStarted)) {
            m_runStarted = snapshot.started;
            EnterRunning();
        }
        if (snapshot.state == station::StationState::Stopping) {
            // A stop that came over the API counts like a press of Stop here: the total says so,
            // and the next press offers to abort.
            m_bStopping = true;
        }
        if (!m_bRunning) {
            if (m_host.Upload() != nullptr) {
                ShowTotal(nullptr);
            }
            // Must be cleared on this early way out too, or all later ticks would be dropped.
            m_bInTick = false;
            return 0;
        }
    }
    // Kept for NextRowWantingSerial, which runs between ticks.
    m_lastSnapshot = snapshot;
    for (std::size_t i = 0; i < snapshot.channels.size() && i < m_channelRows.size(); ++i) {
        m_rows.Show(m_channelRows[i], &snapshot.channels[i]);
    }
    m_total = snapshot.total;
    // A record fault takes the banner before any serial note, with the count added: "1 record
    // waits." or "3 records wait."
    ShowBanner(snapshot.recordFault.empty()
                   ? m_serialNote
                   : snapshot.recordFault + " " + std::to_string(snapshot.pendingRecords) +
                         (snapshot.pendingRecords == 1 ? " record waits." : " records wait."));
    ShowTotal(&snapshot);
    m_bInTick = false;
    // Comes last: EndStation may end the core and close the window, so the final state is drawn
    // before it and the tick flag is already clear.
    if (ended) {
        EndStation();
    }
    return 0;
}

void CStationDlg::ShowBanner(const std::string& text) {
    // The same text comes with tick after tick; skipping it spares the banner a redraw five times
    // a second. Empty text goes through, putting the default colours back.
    if (text == m_shownBanner && !text.empty()) {
        return;
    }
    m_shownBanner = text;
    m_ctlBanner.SetWindowText(text.c_str());
    if (text.empty()) {
        m_ctlBanner.SetColors(CLR_DEFAULT, CLR_DEFAULT);
    } else {
        const CStateColors colors = BannerColors();
        m_ctlBanner.SetColors(colors.text, colors.back);
    }
}

// Shows the counts of the current run, or of the last one once it has ended, as m_total is reset
// only when a run begins. Without a snapshot the rate and the stopping note are left out.
void CStationDlg::ShowTotal(const station::CStationSnapshot* snapshot) {
    std::string text = "Total: " + std::to_string(m_total.boxes) +
                       (m_total.boxes == 1 ? " box, " : " boxes, ") + std::to_string(m_total.good) +
                       " good, " + std::to_string(m_total.Failed()) + " failed";
    if (m_bRunning && snapshot != nullptr) {
        // A negative rate is left out. The rate is rounded to whole boxes, so 12.6 reads as 13.
        if (snapshot->boxesPerHour >= 0.0) {
            char rate[48];
            std::snprintf(rate, sizeof rate, ", %.0f boxes per hour", snapshot->boxesPerHour);
            text += rate;
        }
        if (m_bStopping) {
            text += " - stopping: running updates finish";
        }
    }
    if (m_host.Upload() != nullptr) {
        text += " - " + recordsdb::UploadWords(m_host.Upload()->View());
    }
    m_ctlTotal.SetWindowText(text.c_str());
}

// Called by OnTick when the run has ended. A served core stays for the next run; otherwise it
// goes, and its channels with it.
void CStationDlg::EndStation() {
    // Records that never reached the disk stay on the banner after the end.
    const std::vector<std::string> unwritten = m_host.Core()->UnwrittenRecords();
    if (!Served()) {
        m_host.EndCore();
        m_channelRows.clear();
    }
    m_bRunning = false;
    m_bStopping = false;
    LockControls(false);
    ShowTotal(nullptr);
    if (!unwritten.empty()) {
        ShowBanner(std::to_string(unwritten.size()) +
                   (unwritten.size() == 1 ? " record was" : " records were") + " not written to " +
                   std::string(m_strRecord.Str()) + ".");
    }
    if (m_bCloseAfterStop) {
        m_bCloseAfterStop = false;
        Close();
    }
}

void CStationDlg::StartTicks() {
    std::lock_guard<std::mutex> lock(m_tickMutex);
    // Assigning a new thread over one that is still joinable would end the program, so a second
    // call does nothing.
    if (m_bTicking) {
        return;
    }
    m_bTicking = true;
    // The ticker posts to this handle, never changed while it runs: once the window is gone,
    // the handle finds nothing.
    m_tickTarget.m_hWnd = m_hWnd;
    m_ticker = std::thread([this] {
        std::unique_lock<std::mutex> tickLock(m_tickMutex);
        // The wait returns the predicate's value: false after 200 ms, which posts a tick, or true
        // as soon as StopTicks has cleared the flag, which ends the loop without waiting out the
        // interval.
        while (!m_tickChanged.wait_for(tickLock, kTickEvery, [this] { return !m_bTicking; })) {
            m_tickTarget.PostMessage(WM_STATION_TICK);
        }
    });
}

void CStationDlg::StopTicks() {
    {
        // The flag changes under the mutex so the ticker cannot miss it between its check and its
        // wait. The lock is released before the join, since the ticker needs the mutex to leave
        // its wait.
        std::lock_guard<std::mutex> lock(m_tickMutex);
        m_bTicking = false;
    }
    m_tickChanged.notify_all();
    if (m_ticker.joinable()) {
        m_ticker.join();
    }
}
