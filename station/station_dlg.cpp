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
constexpr UINT WM_STATION_TICK = WM_APP + 20;
constexpr char kSection[] = "Station";
constexpr char kRecordName[] = "stb-update-records.jsonl";

constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kBlack = RGB(0x00, 0x00, 0x00);
constexpr COLORREF kBlue = RGB(0x1F, 0x5F, 0xBF);
constexpr COLORREF kGreen = RGB(0x1E, 0x8E, 0x3E);
constexpr COLORREF kRed = RGB(0xC6, 0x28, 0x28);
constexpr COLORREF kAmber = RGB(0xF5, 0xA6, 0x23);

CString Entry(const char* name, int row) {
    CString entry;
    entry.Format("%s%d", name, row + 1);
    return entry;
}

// The name a listed port is remembered by: its USB socket's (it stays with the socket whatever
// ttyUSB number the adapter gets), else its adapter's, else the device.
std::string StablePortOf(const CPortInfo& port) {
    if (!port.strSocketName.empty()) {
        return port.strSocketName;
    }
    return port.strStableName.empty() ? port.strName : port.strStableName;
}

// A listed port as the rows offer it: its stable name, with the device, where it sits and what
// it is.
std::string StationPortRowText(const CPortInfo& port) {
    const std::string stable = StablePortOf(port);
    if (stable == port.strName) {
        return PortRowText(port);
    }
    std::string text = stable + " (" + port.strName;
    if (!port.strLocation.empty()) {
        text += ", " + port.strLocation;
    }
    if (!port.strDescription.empty()) {
        text += ", " + port.strDescription;
    }
    return text + ")";
}

// The operator's name as the field holds it, or a message box saying why it cannot be recorded.
bool OperatorIsRecordable(const CString& text) {
    std::string error;
    if (!station::ValidRecordName(station::TrimSerial(text.Str()), "Operator", error)) {
        AfxMessageBox(error.c_str(), MB_OK);
        return false;
    }
    return true;
}

} // namespace

bool ParseStationArguments(const std::vector<CString>& arguments, CStationPresets& presets,
                           std::string& error) {
    // The table reads into the presets as they are: what the command line names is added to
    // the ports and hosts already there, and replaces the rest.
    host::CStationArguments args;
    args.options = presets;
    args.options.ports.clear();
    args.options.service.allowHosts.clear();
    CLI::App app("stb-update-station", "stb-update-station");
    // --help and --version are answered before the options are read.
    app.set_help_flag();
    host::AddStationOptions(app, args, host::Face::Window);
    std::vector<std::string> reversed;
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        reversed.emplace_back(it->Str());
    }
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    host::CStationOptions& o = args.options;
    std::vector<std::string> ports = presets.ports;
    // "COM1,,COM2" names two ports.
    std::copy_if(o.ports.begin(), o.ports.end(), std::back_inserter(ports),
                 [](const std::string& port) { return !port.empty(); });
    o.ports = std::move(ports);
    o.service.allowHosts.insert(o.service.allowHosts.begin(), presets.service.allowHosts.begin(),
                                presets.service.allowHosts.end());
    if (!host::CheckNames(o, error) || !host::ReadSlots(args, error)) {
        return false;
    }
    if (!o.recordsDb.empty() && !recordsdb::CheckUri(o.recordsDb, error)) {
        error = "--records-db: " + error;
        return false;
    }
    if (!host::ReadTrust(args, error)) {
        return false;
    }
    if (o.ports.size() + o.slotRows.size() > static_cast<std::size_t>(kStationRows)) {
        error = "at most " + std::to_string(kStationRows) + " ports and slots";
        return false;
    }
    if (!host::ReadService(args, host::Face::Window, error)) {
        return false;
    }
    static_cast<host::CStationOptions&>(presets) = std::move(o);
    return true;
}

CStateColors StateColors(station::ChannelState state) {
    switch (state) {
    case station::ChannelState::Waiting:
        break;
    case station::ChannelState::Searching:
    case station::ChannelState::Digest:
    case station::ChannelState::Sending:
    case station::ChannelState::Flashing:
        return {kWhite, kBlue};
    case station::ChannelState::Ok:
        return {kWhite, kGreen};
    case station::ChannelState::Failed:
    case station::ChannelState::PortLost:
        return {kWhite, kRed};
    case station::ChannelState::RemoveBox:
    case station::ChannelState::PortMissing:
    case station::ChannelState::PortInUse:
    case station::ChannelState::PortDenied:
        return {kBlack, kAmber};
    }
    return {CLR_DEFAULT, CLR_DEFAULT};
}

CStationDlg::CStationDlg(CStationPresets presets, CWnd* pParent)
    : CDialog(CStationDlg::IDD, pParent), m_host(std::move(presets)) {}

CStationDlg::~CStationDlg() {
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
    for (int i = 0; i < 4; ++i) {
        DDX_Control(pDX, IDC_ST_HEAD_PROGRESS + i, m_headers[i]);
    }
    for (int i = 0; i < kStationRows; ++i) {
        Row& row = m_rows[i];
        DDX_Control(pDX, IDC_ST_ENABLE1 + i, row.enable);
        DDX_Control(pDX, IDC_ST_PORT1 + i, row.port);
        DDX_Control(pDX, IDC_ST_STATE1 + i, row.state);
        DDX_Control(pDX, IDC_ST_PROGRESS1 + i, row.progress);
        DDX_Control(pDX, IDC_ST_TIME1 + i, row.time);
        DDX_Control(pDX, IDC_ST_GOOD1 + i, row.good);
        DDX_Control(pDX, IDC_ST_FAILED1 + i, row.failed);
    }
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
    for (Row& row : m_rows) {
        row.progress.SetRange(0, 100);
        for (int n = 0; n < kFixedPortRows; ++n) {
            CString name;
            name.Format("COM%d", n + 1);
            row.port.InsertString(n, name);
        }
    }
    LoadSettings();
    RefreshPortLists();
    m_tips.Create(this);
    for (Row& row : m_rows) {
        m_tips.AddTool(&row.port, "");
    }
    // Where the template put what moves or grows when the window is widened.
    const auto place = [this](CWnd& wnd, bool stretch) {
        RECT rect{};
        wnd.GetWindowRect(&rect);
        POINT topLeft{rect.left, rect.top};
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
    for (Row& row : m_rows) {
        place(row.state, true);
        for (CWnd* wnd : {static_cast<CWnd*>(&row.progress), static_cast<CWnd*>(&row.time),
                          static_cast<CWnd*>(&row.good), static_cast<CWnd*>(&row.failed)}) {
            place(*wnd, false);
        }
    }
    RECT client{};
    GetClientRect(&client);
    m_nBaseWidth = static_cast<int>(client.right - client.left);
    m_editSerial.EnableWindow(FALSE);
    m_btnGiveSerial.EnableWindow(FALSE);
    m_btnStop.EnableWindow(FALSE);
    ShowTotal(nullptr);
    if (Served() && !BeginServed()) {
        // Told to the user already: a station that cannot serve does not pretend to.
        EndDialog(IDCANCEL);
        return TRUE;
    }
    StartTicks();
    return TRUE;
}

void CStationDlg::LoadSettings() {
    CWinApp* app = AfxGetApp();
    const CString defaultRecord = AfxGetDocumentsFolder() + kRecordName;
    m_strFile = app != nullptr ? app->GetProfileString(kSection, "File", "") : CString();
    m_strRecord =
        app != nullptr ? app->GetProfileString(kSection, "Records", defaultRecord) : defaultRecord;
    if (!Presets().file.empty()) {
        m_strFile = Presets().file.c_str();
    }
    if (!Presets().recordPath.empty()) {
        m_strRecord = Presets().recordPath.c_str();
    }
    m_strOperator = app != nullptr ? app->GetProfileString(kSection, "Operator", "") : CString();
    if (!Presets().operatorName.empty()) {
        m_strOperator = Presets().operatorName.c_str();
    }
    // The release keys when the settings name them ("TrustedKeys": a key file or a folder of
    // *.pub), as whoever sets the station up puts them there; the window has no field for
    // them and never writes them. The command line's keys win.
    if (app != nullptr && !Presets().trust.Enabled()) {
        const std::string keys = app->GetProfileString(kSection, "TrustedKeys", "").Str();
        if (!keys.empty()) {
            std::error_code ec;
            const bool folder = std::filesystem::is_directory(std::filesystem::u8path(keys), ec);
            std::string error;
            // A key that cannot be read trusts nothing: every file is refused, and Start says why.
            if (!Presets().trust.Load(folder ? std::vector<std::string>() : std::vector{keys},
                                      folder ? std::vector{keys} : std::vector<std::string>(),
                                      error)) {
                m_trustError = "The trusted keys of the settings cannot be used: " + error;
            }
            Presets().service.trust = Presets().trust;
        }
    }
    // The slots' rows come after the ports' ones, as NAME=PORT.
    std::vector<std::string> presetRows = Presets().ports;
    for (const station::CSlot& slot : Presets().slotRows) {
        presetRows.push_back(slot.name + "=" + slot.port);
    }
    for (int i = 0; i < kStationRows; ++i) {
        Row& row = m_rows[i];
        CString port;
        port.Format("COM%d", i + 1);
        bool enabled = i == 0;
        if (app != nullptr) {
            port = app->GetProfileString(kSection, Entry("Port", i), port);
            enabled = app->GetProfileInt(kSection, Entry("Enable", i), enabled ? 1 : 0) != 0;
        }
        if (!presetRows.empty()) {
            const bool preset = static_cast<std::size_t>(i) < presetRows.size();
            enabled = preset;
            if (preset) {
                port = presetRows[static_cast<std::size_t>(i)].c_str();
            }
        }
        row.port.SetWindowText(port);
        row.enable.SetCheck(enabled ? BST_CHECKED : BST_UNCHECKED);
    }
    UpdateData(FALSE);
}

void CStationDlg::SaveSettings() {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        return;
    }
    // What the command line set is for this run only.
    if (Presets().file.empty()) {
        app->WriteProfileString(kSection, "File", m_strFile);
    }
    if (Presets().recordPath.empty()) {
        app->WriteProfileString(kSection, "Records", m_strRecord);
    }
    if (Presets().operatorName.empty()) {
        app->WriteProfileString(kSection, "Operator", m_strOperator);
    }
    if (Presets().ports.empty() && Presets().slotRows.empty()) {
        for (int i = 0; i < kStationRows; ++i) {
            const std::string slot = RowSlotName(i);
            app->WriteProfileString(
                kSection, Entry("Port", i),
                (slot.empty() ? RowPortName(i) : slot + "=" + RowPortName(i)).c_str());
            app->WriteProfileInt(kSection, Entry("Enable", i),
                                 m_rows[i].enable.GetCheck() == BST_CHECKED ? 1 : 0);
        }
    }
}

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
    for (Row& row : m_rows) {
        row.enable.EnableWindow(fixed);
        row.port.EnableWindow(fixed);
    }
    // Start last: whoever sees it off (a test driving the window from outside) sees the rest
    // locked already.
    m_btnStart.EnableWindow(enable);
}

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
    CComboBox& combo = m_rows[row].port;
    const int sel = combo.GetCurSel();
    if (sel >= kFixedPortRows &&
        static_cast<std::size_t>(sel - kFixedPortRows) < m_listedPorts.size()) {
        return StablePortOf(m_listedPorts[static_cast<std::size_t>(sel - kFixedPortRows)]);
    }
    CString text;
    combo.GetWindowText(text);
    station::CSlot slot;
    std::string error;
    return station::ParseSlot(text.Str(), slot, error) ? slot.port : std::string(text.Str());
}

std::string CStationDlg::RowSlotName(int row) {
    CComboBox& combo = m_rows[row].port;
    if (combo.GetCurSel() >= kFixedPortRows) {
        return std::string();
    }
    CString text;
    combo.GetWindowText(text);
    station::CSlot slot;
    std::string error;
    return station::ParseSlot(text.Str(), slot, error) ? slot.name : std::string();
}

int CStationDlg::RowUnderCursor() {
    POINT cursor{};
    if (!GetCursorPos(&cursor)) {
        return -1;
    }
    RECT window{};
    GetWindowRect(&window);
    if (cursor.x < window.left || cursor.x >= window.right) {
        return -1;
    }
    // A row is the band from its port box to the next row's.
    for (int i = 0; i < kStationRows; ++i) {
        RECT top{};
        m_rows[i].port.GetWindowRect(&top);
        RECT next{};
        if (i + 1 < kStationRows) {
            m_rows[i + 1].port.GetWindowRect(&next);
        } else {
            next.top = top.bottom;
        }
        if (cursor.y >= top.top && cursor.y < std::max(next.top, top.bottom)) {
            return i;
        }
    }
    return -1;
}

void CStationDlg::RefreshPortLists() {
    const std::vector<CPortInfo> ports =
        PortsBelowFixedRows(m_pfnListPorts ? m_pfnListPorts() : std::vector<CPortInfo>());
    for (int i = 0; i < kStationRows; ++i) {
        CComboBox& combo = m_rows[i].port;
        const std::string chosen = RowPortName(i);
        const bool listed = combo.GetCurSel() >= kFixedPortRows;
        while (combo.GetCount() > kFixedPortRows) {
            combo.DeleteString(static_cast<UINT>(kFixedPortRows));
        }
        int keep = -1;
        for (std::size_t n = 0; n < ports.size(); ++n) {
            combo.InsertString(-1, StationPortRowText(ports[n]).c_str());
            if (StablePortOf(ports[n]) == chosen || ports[n].strName == chosen) {
                keep = kFixedPortRows + static_cast<int>(n);
            }
        }
        if (keep >= 0) {
            combo.SetCurSel(keep);
        } else if (listed) {
            // The adapter that was chosen is gone: its name stays, to be tried when it is back.
            combo.SetWindowText(chosen.c_str());
        }
    }
    m_listedPorts = ports;
}

void CStationDlg::OnDropDownPort() {
    if (!m_bRunning) {
        RefreshPortLists();
    }
}

bool CStationDlg::CollectRows(std::vector<std::pair<int, std::string>>& ports,
                              std::vector<std::string>& slotNames) {
    for (int i = 0; i < kStationRows; ++i) {
        if (m_rows[i].enable.GetCheck() != BST_CHECKED) {
            continue;
        }
        const std::string port = RowPortName(i);
        const std::string slot = RowSlotName(i);
        for (const std::string& other : slotNames) {
            if (!slot.empty() && station::SameSlotName(other, slot)) {
                AfxMessageBox(("The slot " + slot + " is on more than one row.").c_str(), MB_OK);
                return false;
            }
        }
        for (const auto& other : ports) {
            if (other.second == port) {
                AfxMessageBox((port + " is on more than one row.").c_str(), MB_OK);
                return false;
            }
            // Two names of one device (a link and its target) would fight over one port.
            if (portnames::SameDevice(other.second, port)) {
                AfxMessageBox((other.second + " and " + port + " are the same port.").c_str(),
                              MB_OK);
                return false;
            }
        }
        if (!port.empty()) {
            ports.emplace_back(i, port);
            slotNames.push_back(slot);
        }
    }
    if (ports.empty()) {
        AfxMessageBox("No row is enabled.", MB_OK);
        return false;
    }
    return true;
}

void CStationDlg::ShowFileFacts(const station::CFileFacts& file) {
    const auto upper = [](std::string hex) {
        for (char& c : hex) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return hex;
    };
    const std::string facts =
        std::to_string(file.size) + " bytes, target " + upper(file.targetId) + ", image CRC " +
        upper(file.imageCrc) +
        (file.signerKeyId.empty()
             ? std::string()
             : ", " + station::SignedByText(file.signerKeyId, file.signedComment));
    m_ctlFileInfo.SetWindowText(facts.c_str());
}

bool CStationDlg::BeginCore(const std::vector<std::pair<int, std::string>>& ports,
                            const std::vector<std::string>& slotNames,
                            station::CStationSetup setup) {
    for (const auto& [row, port] : ports) {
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
    const auto makeWindow = [this](station::CStationChannel& ch) {
        CUpdateDlg& dlg = ch.Dlg();
        dlg.Create(IDD_UPDATE_DIALOG, this);
        // A channel's message boxes are its row's and its record's; nobody waits on them.
        AfxSetMessageBoxSink(&dlg, [pChannel = &ch](const CString& text, UINT nType) {
            pChannel->OnMessage(text.Str());
            return (nType & 0x0Fu) == MB_YESNO ? IDNO : IDOK;
        });
        ch.SetDestroyWindow([](CUpdateDlg& d) {
            AfxSetMessageBoxSink(&d, nullptr);
            d.DestroyWindow();
        });
    };
    if (!m_host.BeginCore(std::move(setup), makeWindow, nullptr, reason)) {
        AfxMessageBox("Cannot write the record file " + m_strRecord + ": " + reason.c_str(), MB_OK);
        return false;
    }
    m_channelRows.clear();
    for (const auto& [row, port] : ports) {
        m_channelRows.push_back(row);
    }
    return true;
}

bool CStationDlg::BeginServed() {
    UpdateData(TRUE);
    if (!OperatorIsRecordable(m_strOperator)) {
        return false;
    }
    std::vector<std::pair<int, std::string>> ports;
    std::vector<std::string> slotNames;
    if (!CollectRows(ports, slotNames)) {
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
    LockControls(false);
    const station::CStationSnapshot snapshot = m_host.Core()->Snapshot();
    FollowCoreFile(snapshot);
    if (!fileNote.empty()) {
        m_ctlFileInfo.SetWindowText("");
    }
    // Said where the window's starter reads it, and in the window until the first run.
    const std::string warning = service::PlainHttpWarning(Presets().service);
    if (!warning.empty()) {
        std::fprintf(stderr, "stb-update-station: %s\n", warning.c_str());
        std::fflush(stderr);
    }
    const std::string banner =
        fileNote + (fileNote.empty() || warning.empty() ? "" : " ") + warning;
    if (!banner.empty()) {
        ShowBanner(banner);
    }
    return true;
}

void CStationDlg::FollowCoreFile(const station::CStationSnapshot& snapshot) {
    if (!snapshot.hasFile || snapshot.file.path == m_coreFile) {
        return;
    }
    m_coreFile = snapshot.file.path;
    if (m_strFile.IsEmpty() || station::AbsolutePath(m_strFile.Str()) != m_coreFile) {
        m_strFile = m_coreFile.c_str();
        m_editFile.SetWindowText(m_strFile);
    }
    ShowFileFacts(snapshot.file);
}

int CStationDlg::ServicePort() const {
    return m_host.ServicePort();
}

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
    if (!Served() && !CollectRows(ports, slotNames)) {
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
        const station::CImageOrigin origin =
            now.hasFile && now.file.path == file ? now.file.origin : station::CImageOrigin();
        if (m_host.Core()->ReplaceImage(image, file, origin, signedBy)) {
            m_host.Core()->SetOperator(station::TrimSerial(m_strOperator.Str()));
            m_coreFile = file;
            SaveSettings();
            m_host.Core()->Start();
        }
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
    EnterRunning();
    OnTick(0, 0);
}

void CStationDlg::EnterRunning() {
    m_total = station::CStationCounts();
    for (const int row : m_channelRows) {
        m_rows[row].good.SetWindowText("0");
        m_rows[row].failed.SetWindowText("0");
        m_rows[row].time.SetWindowText("");
        m_rows[row].progress.SetPos(0);
    }
    for (int i = 0; i < kStationRows; ++i) {
        if (ChannelOf(i) == nullptr) {
            ShowRow(i, nullptr);
        }
    }
    ShowBanner(std::string());
    m_serialNote.clear();
    m_lastSerialRow = -1;
    m_bRunning = true;
    m_bStopping = false;
    LockControls(true);
    // A scanner types where the focus is.
    m_editSerial.SetWindowText("");
    m_editSerial.SetFocus();
}

int CStationDlg::NextRowWantingSerial(int after) const {
    for (int n = 1; n <= kStationRows; ++n) {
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
    const int dx = std::max(0, cx - m_nBaseWidth);
    for (const Placed& p : m_placed) {
        if (p.stretch) {
            p.pWnd->MoveWindow(p.x, p.y, p.cx + dx, p.cy);
        } else {
            p.pWnd->MoveWindow(p.x + dx, p.y, p.cx, p.cy);
        }
    }
}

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
    const bool yes = AfxMessageBox(lpszText, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
    if (m_host.Core() != nullptr) {
        m_host.Core()->Hold(false);
    }
    return yes;
}

void CStationDlg::Close() {
    UpdateData(TRUE);
    SaveSettings();
    StopTicks();
    // A served core's channel windows are this window's: they go before it does.
    m_host.EndCore();
    m_channelRows.clear();
    CDialog::OnCancel();
}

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
        if (!ended && (!m_bRunning || snapshot.started != m_runStarted)) {
            m_runStarted = snapshot.started;
            EnterRunning();
        }
        if (snapshot.state == station::StationState::Stopping) {
            m_bStopping = true;
        }
        if (!m_bRunning) {
            if (m_host.Upload() != nullptr) {
                ShowTotal(nullptr);
            }
            m_bInTick = false;
            return 0;
        }
    }
    m_lastSnapshot = snapshot;
    for (std::size_t i = 0; i < snapshot.channels.size() && i < m_channelRows.size(); ++i) {
        ShowRow(m_channelRows[i], &snapshot.channels[i]);
    }
    m_total = snapshot.total;
    ShowBanner(snapshot.recordFault.empty()
                   ? m_serialNote
                   : snapshot.recordFault + " " + std::to_string(snapshot.pendingRecords) +
                         (snapshot.pendingRecords == 1 ? " record waits." : " records wait."));
    ShowTotal(&snapshot);
    m_bInTick = false;
    if (ended) {
        EndStation();
    }
    return 0;
}

void CStationDlg::ShowRow(int row, const station::CChannelSnapshot* channel) {
    Row& r = m_rows[row];
    std::string text;
    station::ChannelState kind = station::ChannelState::Waiting;
    if (channel == nullptr) {
        text = r.enable.GetCheck() == BST_CHECKED ? "" : "off";
    } else {
        const station::CChannelView& view = channel->view;
        kind = view.state;
        text = channel->words;
        if (!view.serial.empty()) {
            text +=
                "  [" + view.serial + (channel->repeatOf.empty() ? "" : ", updated before") + "]";
        }
        switch (view.state) {
        case station::ChannelState::Sending:
        case station::ChannelState::Flashing:
            r.progress.SetPos(view.percent);
            break;
        case station::ChannelState::Ok:
            r.progress.SetPos(100);
            break;
        case station::ChannelState::Searching:
        case station::ChannelState::PortLost:
        case station::ChannelState::PortMissing:
        case station::ChannelState::PortInUse:
        case station::ChannelState::PortDenied:
            // No box is being updated: a full bar would say one was.
            r.progress.SetPos(0);
            break;
        default:
            break;
        }
        if (view.boxSeconds >= 0.0) {
            r.time.SetWindowText(station::Seconds(view.boxSeconds).c_str());
        } else if (view.state == station::ChannelState::Ok ||
                   view.state == station::ChannelState::Failed ||
                   view.state == station::ChannelState::PortLost) {
            if (!channel->counts.seconds.empty()) {
                r.time.SetWindowText(station::Seconds(channel->counts.seconds.back()).c_str());
            }
        }
        r.good.SetWindowText(std::to_string(view.good).c_str());
        r.failed.SetWindowText(std::to_string(view.failed).c_str());
    }
    if (text != r.shownState) {
        r.shownState = text;
        r.state.SetWindowText(text.c_str());
    }
    // A slot names a socket; which device its link reaches changes with a replug.
    const std::string tip = channel != nullptr && !channel->slot.empty()
                                ? "Slot " + channel->slot + " reaches " + channel->port
                                : std::string();
    if (tip != r.shownTip) {
        r.shownTip = tip;
        m_tips.UpdateTipText(tip.c_str(), &r.port);
    }
    if (kind != r.shownKind || !r.bColored) {
        r.shownKind = kind;
        r.bColored = true;
        const CStateColors colors = StateColors(kind);
        r.state.SetColors(colors.text, colors.back);
    }
}

void CStationDlg::ShowBanner(const std::string& text) {
    if (text == m_shownBanner && !text.empty()) {
        return;
    }
    m_shownBanner = text;
    m_ctlBanner.SetWindowText(text.c_str());
    if (text.empty()) {
        m_ctlBanner.SetColors(CLR_DEFAULT, CLR_DEFAULT);
    } else {
        m_ctlBanner.SetColors(kWhite, kRed);
    }
}

void CStationDlg::ShowTotal(const station::CStationSnapshot* snapshot) {
    std::string text = "Total: " + std::to_string(m_total.boxes) +
                       (m_total.boxes == 1 ? " box, " : " boxes, ") + std::to_string(m_total.good) +
                       " good, " + std::to_string(m_total.Failed()) + " failed";
    if (m_bRunning && snapshot != nullptr) {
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
    if (m_bTicking) {
        return;
    }
    m_bTicking = true;
    // The ticker posts to this handle, never changed while it runs: once the window is gone,
    // the handle finds nothing.
    m_tickTarget.m_hWnd = m_hWnd;
    m_ticker = std::thread([this] {
        std::unique_lock<std::mutex> tickLock(m_tickMutex);
        while (!m_tickChanged.wait_for(tickLock, kTickEvery, [this] { return !m_bTicking; })) {
            m_tickTarget.PostMessage(WM_STATION_TICK);
        }
    });
}

void CStationDlg::StopTicks() {
    {
        std::lock_guard<std::mutex> lock(m_tickMutex);
        m_bTicking = false;
    }
    m_tickChanged.notify_all();
    if (m_ticker.joinable()) {
        m_ticker.join();
    }
}
