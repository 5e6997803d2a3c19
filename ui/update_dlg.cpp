// The main window's own handlers: start state, port and file choice, the Update command, the
// system menu, the minimised icon, and leaving the window while a run is in progress.
#include "update_dlg.h"

#include "about_dlg.h"

#include <algorithm>

namespace {

constexpr UINT WM_RUN_ENDED = WM_APP + 1;

} // namespace

CUpdateDlg::CUpdateDlg(CWnd* pParent)
    : CDialog(CUpdateDlg::IDD, pParent), m_strFile(""), m_hIcon(nullptr), m_rxBuf(), m_txBuf(),
      m_nImageSize(0), m_nAttempts(0), m_nHeaderLast(0), m_targetId(), m_nRangeStart(0),
      m_nRangeEnd(0), m_nImageCrc(0) {
    // A stop request ends even a write that the box no longer takes.
    m_serial.SetRunControl(&m_run);
    if (const CWinApp* app = AfxGetApp()) {
        m_hIcon = app->LoadIcon(IDR_MAINFRAME);
    }
}

// The window object is never destroyed under a running worker.
CUpdateDlg::~CUpdateDlg() {
    m_run.WaitEnded();
}

void CUpdateDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_UPDATE, m_btnUpdate);
    DDX_Control(pDX, IDCANCEL, m_btnExit);
    DDX_Control(pDX, IDC_SELECT, m_btnSelect);
    DDX_Control(pDX, IDC_STATUS, m_ctlStatus);
    DDX_Control(pDX, IDC_PROGRESS, m_ctlProgress);
    DDX_Control(pDX, IDC_PORT, m_ctlPort);
    DDX_Text(pDX, IDC_FILE, m_strFile);
}

BEGIN_MESSAGE_MAP(CUpdateDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_UPDATE, CUpdateDlg::OnUpdate)
ON_BN_CLICKED(IDC_SELECT, CUpdateDlg::OnSelect)
ON_CBN_DROPDOWN(IDC_PORT, CUpdateDlg::OnDropDownPort)
ON_MESSAGE(WM_RUN_ENDED, CUpdateDlg::OnRunEnded)
END_MESSAGE_MAP()

BOOL CUpdateDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    if (CMenu* pSysMenu = GetSystemMenu(FALSE)) {
        CString strAboutMenu;
        AfxLoadString(IDS_ABOUTBOX, strAboutMenu);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_ctlProgress.SetRange(0, 100);
    for (int row = 0; row < kFixedPortRows; ++row) {
        CString name;
        name.Format("COM%d", row + 1);
        m_ctlPort.InsertString(row, name);
    }
    m_ctlPort.SetCurSel(0);
    RefreshPortList();

    m_strFile = AfxGetModuleFolder() + "flash.bin";
    m_ctlStatus.SetWindowText("All OK");

    m_pImage.reset();
    m_nAttempts = 0;
    m_nImageSize = 0;

    UpdateData(FALSE);
    return TRUE;
}

void CUpdateDlg::OnSysCommand(UINT nID, LPARAM) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        Default();
    }
}

void CUpdateDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        RECT rect;
        GetClientRect(&rect);
        const int x = (static_cast<int>(rect.right - rect.left) - cxIcon + 1) / 2;
        const int y = (static_cast<int>(rect.bottom - rect.top) - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        Default();
    }
}

HCURSOR CUpdateDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

std::vector<CPortInfo> PortsBelowFixedRows(const std::vector<CPortInfo>& present) {
    // A present port that one of the fixed rows opens already is not listed twice.
    std::vector<CString> fixed;
    for (int n = 1; n <= kFixedPortRows; ++n) {
        CString name;
        name.Format("COM%d", n);
        fixed.push_back(PortDevice(name));
    }
    std::vector<CPortInfo> ports;
    for (const CPortInfo& port : present) {
        if (std::find(fixed.begin(), fixed.end(), PortDevice(port.strName.c_str())) ==
            fixed.end()) {
            ports.push_back(port);
        }
    }
    return ports;
}

CString CUpdateDlg::SelectedPortName() {
    const int row = m_ctlPort.GetCurSel();
    if (row >= kFixedPortRows && static_cast<size_t>(row - kFixedPortRows) < m_listedPorts.size()) {
        return m_listedPorts[static_cast<size_t>(row - kFixedPortRows)].strName.c_str();
    }
    CString name;
    name.Format("COM%d", row + 1);
    return name;
}

void CUpdateDlg::RefreshPortList() {
    const int row = m_ctlPort.GetCurSel();
    const std::string selected = row >= kFixedPortRows ? SelectedPortName().Str() : std::string();

    const std::vector<CPortInfo> ports =
        PortsBelowFixedRows(m_pfnListPorts ? m_pfnListPorts() : std::vector<CPortInfo>());

    std::vector<std::string> rows;
    for (const CPortInfo& port : ports) {
        rows.push_back(PortRowText(port));
    }
    std::vector<std::string> shown;
    for (int i = kFixedPortRows; i < m_ctlPort.GetCount(); ++i) {
        CString text;
        m_ctlPort.GetLBText(i, text);
        shown.push_back(text.Str());
    }
    m_listedPorts = ports;
    if (rows == shown) {
        return;
    }
    while (m_ctlPort.GetCount() > kFixedPortRows) {
        m_ctlPort.DeleteString(static_cast<UINT>(kFixedPortRows));
    }
    int keep = -1;
    for (size_t i = 0; i < ports.size(); ++i) {
        m_ctlPort.InsertString(-1, rows[i].c_str());
        if (!selected.empty() && ports[i].strName == selected) {
            keep = kFixedPortRows + static_cast<int>(i);
        }
    }
    if (row >= kFixedPortRows) {
        // The adapter that was chosen is gone: back to the first row, as at the start.
        m_ctlPort.SetCurSel(keep >= 0 ? keep : 0);
    }
}

void CUpdateDlg::OnDropDownPort() {
    RefreshPortList();
}

StartResult CUpdateDlg::StartRun(AFX_THREADPROC pfnThreadProc) {
    m_outcome = RunOutcome::None;
    m_endPhase = RunPhase::Idle;
    m_sendFailure = RunOutcome::None;
    m_strLastMessage.Empty();
    m_bBoxSeen = false;
    m_times = CRunTimes();
    m_nStreamSent = 0;
    m_phase = RunPhase::Idle;
    if (!m_serial.Open(m_strPort, line::kBaudRate)) {
        AfxMessageBox(OpenFailureMessage(m_strPort, m_serial.GetLastFailure()), MB_OK);
        return StartResult::PortFailed;
    }
    m_run.Begin();
    if (AfxBeginThread(pfnThreadProc != nullptr ? pfnThreadProc : UpdateThreadProc, this,
                       THREAD_PRIORITY_NORMAL, 0, 0, nullptr) == nullptr) {
        m_run.End();
        AfxMessageBox("Create thread failed !!", MB_OK);
        m_serial.Close();
        return StartResult::ThreadFailed;
    }
    ++m_nRunsBegun;
    return StartResult::Started;
}

CLoadedImage CUpdateDlg::DescribeLoadedImage() const {
    CLoadedImage loaded;
    loaded.nSize = m_nImageSize;
    loaded.nHeaderLast = m_nHeaderLast;
    loaded.targetId = m_targetId;
    loaded.nRangeStart = m_nRangeStart;
    loaded.nRangeEnd = m_nRangeEnd;
    loaded.nImageCrc = m_nImageCrc;
    if (m_pImage) {
        const std::uint8_t* p = m_pImage.get() + m_nHeaderLast - 3;
        loaded.nHeaderCrc = static_cast<std::uint32_t>(p[0]) << 24 |
                            static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }
    return loaded;
}

CLoadedImage CUpdateDlg::ShareLoadedImage() {
    CLoadedImage loaded = DescribeLoadedImage();
    loaded.pBytes = std::shared_ptr<const std::uint8_t[]>(std::move(m_pImage));
    return loaded;
}

const std::uint8_t* CUpdateDlg::ImageBytes() const {
    return m_pImage ? m_pImage.get() : m_loaded.pBytes.get();
}

void CUpdateDlg::OnUpdate() {
    // One run at a time: a press while a run is in progress, loading included, is ignored.
    if (RunInProgress()) {
        return;
    }
    UpdateData(TRUE);
    m_strPort = SelectedPortName();
    StartRun();
}

bool CUpdateDlg::RunInProgress() const {
    // A run is over for the window once it has handled the run's end: a run started before
    // that would be the one OnRunEnded waits for, and its worker would wait for the window.
    return m_run.IsRunning() || m_nRunsEnded != m_nRunsBegun;
}

void CUpdateDlg::OnSelect() {
    if (RunInProgress()) {
        return;
    }
    // The dialog opens on the file in the file box, in its folder.
    CWnd fileBox;
    fileBox.m_hWnd = GetDlgItemHandle(IDC_FILE);
    CString current;
    fileBox.GetWindowText(current);
    CFileDialog dlg(TRUE, nullptr, current, 0, "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||",
                    this);
    if (dlg.DoModal() == IDOK) {
        m_strFile = dlg.GetPathName();
    }
    UpdateData(FALSE);
}

void CUpdateDlg::OnCancel() {
    if (m_bCloseAfterRun) {
        // Already stopping: the window closes once the run has ended; nothing to ask again.
        return;
    }
    if (m_run.IsRunning()) {
        // The run withdraws the question if it ends meanwhile (answered No then), and shows its
        // own message as usual.
        if (AfxMessageBox("An update is in progress. Stopping now may leave the box unusable. "
                          "Stop and exit?",
                          MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
            return;
        }
        if (m_run.IsRunning()) {
            // The window closes once the worker has ended (OnRunEnded).
            m_bCloseAfterRun = true;
            m_run.RequestStop();
            m_ctlStatus.SetWindowText("Stopping...");
            return;
        }
    }
    CDialog::OnCancel();
}

void CUpdateDlg::NotifyRunEnded() {
    PostMessage(WM_RUN_ENDED);
}

LRESULT CUpdateDlg::OnRunEnded(WPARAM, LPARAM) {
    // Posted just before the worker's last step; it no longer touches the window.
    m_run.WaitEnded();
    ++m_nRunsEnded;
    if (m_bCloseAfterRun) {
        m_bCloseAfterRun = false;
        CDialog::OnCancel();
    }
    return 0;
}
