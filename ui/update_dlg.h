// CUpdateDlg: the main window, and the owner of every item of update state. Its update
// operations are defined beside their subsystems (image/, update/); its window handlers in ui/.
#pragma once

#include "afxrun.h"
#include "afxwin.h"
#include "port_list.h"
#include "resource.h"
#include "serial_port.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The port list of the dialog and of each station row: COM1 to COM8 first, then the ports
// present that none of those rows opens already.
constexpr int kFixedPortRows = 8;
std::vector<CPortInfo> PortsBelowFixedRows(const std::vector<CPortInfo>& present);

// Header bytes 1 to 7 of the update file: one byte and three big-endian words.
struct CTargetId {
    std::uint8_t nByte;
    std::uint16_t nWords[3];
};

// How a run ended, recorded where the run shows its message. Exit codes and records are
// mapped from this value, never from the message's text.
enum class RunOutcome {
    None,         // no run yet, or the run has not ended
    Success,      // "Update Successful !!"
    FileRejected, // "Open File Failed !!"
    NotFound,     // "Can not find STB !!"
    VersionError, // "STB Version Error!!"
    Digest,       // "Send Digest Error !!"
    Transfer,     // "Send File Error !!": no acknowledgement
    FlashLimit,   // "Send File Error !!": the box stopped reporting flash progress
    PortLost,     // the line went away (adapter pulled) during the run
    Stopped,      // a stop was requested
};

// What starting a run gave.
enum class StartResult { Started, PortFailed, ThreadFailed };

// Zero bytes sent after the update file's payload, held after the file in the image buffer.
constexpr std::uint32_t kFillerSize = 4;

// An update file loaded and checked once, shared read-only by the runs of several windows.
struct CLoadedImage {
    std::shared_ptr<const std::uint8_t[]> pBytes; // the file plus four filler bytes
    std::int32_t nSize = 0;                       // the file's size
    std::uint8_t nHeaderLast = 0;
    CTargetId targetId{};
    std::uint32_t nRangeStart = 0;
    std::uint32_t nRangeEnd = 0;
    std::uint32_t nImageCrc = 0;
    std::uint32_t nHeaderCrc = 0; // the header's own CRC, as its last four bytes hold it
};

// When a run's phases began (steady clock), for the run's record.
struct CRunTimes {
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint search{};
    TimePoint digest{};
    TimePoint stream{};
    TimePoint flash{};
    TimePoint end{};
};

// Where a run is, for views that show many runs at once (written by the worker).
enum class RunPhase { Idle, Leaving, Searching, Digest, Stream, Flash };

class CUpdateDlg : public CDialog {
public:
    explicit CUpdateDlg(CWnd* pParent = nullptr);
    ~CUpdateDlg() override;

    enum { IDD = IDD_UPDATE_DIALOG };

    // Update operations, in the order a run calls them. Each returns non-zero on success.
    int LoadUpdateFile();
    // LoadUpdateFile's checks on an update file already in memory (nSize bytes at pData).
    int LoadUpdateImage(const std::uint8_t* pData, std::size_t nSize);
    int SearchDevice();
    int SendDigest();
    bool SendImage();

    // Starts a run on m_strPort: opens the port, marks the run begun and starts the worker
    // (pfnThreadProc, UpdateThreadProc unless given). A port that does not open, or a worker
    // that cannot start, is told in a message box as the dialog does.
    StartResult StartRun(AFX_THREADPROC pfnThreadProc = nullptr);
    // What the loaded update file is (without its bytes), while the window holds it.
    CLoadedImage DescribeLoadedImage() const;
    // Moves the loaded update file into a shared, read-only image (the window keeps none).
    CLoadedImage ShareLoadedImage();
    // The name of the port the list's selection stands for: "COM1" to "COM8" for the fixed rows
    // ("COM0" when none is selected), the listed port's name for a row below them.
    CString SelectedPortName();
    // Lists the present ports below the fixed rows again, keeping the selected one selected
    // while it is present.
    void RefreshPortList();

    CButton m_btnUpdate;
    CButton m_btnExit;
    CButton m_btnSelect;
    CStatic m_ctlStatus;
    CProgressCtrl m_ctlProgress;
    CComboBox m_ctlPort;
    // The ports listed below the fixed rows COM1 to COM8, in the list's order.
    std::vector<CPortInfo> m_listedPorts;
    // Where the list comes from: the system's own discovery unless a test gives another.
    std::function<std::vector<CPortInfo>()> m_pfnListPorts = ListSerialPorts;
    CString m_strFile;
    HICON m_hIcon;
    CString m_strPort;
    std::uint8_t m_rxBuf[512];
    std::uint8_t m_txBuf[512];
    CSerialPort m_serial;
    std::int32_t m_nImageSize;
    std::int32_t m_nAttempts;
    // The loaded update file plus four filler bytes; null while no image is held. reset()
    // releases it and sets it to null in one step.
    std::unique_ptr<std::uint8_t[]> m_pImage;
    std::uint8_t m_nHeaderLast;
    CTargetId m_targetId;
    std::uint32_t m_nRangeStart;
    std::uint32_t m_nRangeEnd;
    std::uint32_t m_nImageCrc;
    // Why the last load failed, for the line under "Open File Failed !!"; empty when the loader
    // showed its own message or the load succeeded.
    CString m_strLoadError;
    // A check of the file's bytes as LoadUpdateFile read them, before they are decoded (a
    // console run's signature check); false with the reason refuses the file. Empty: none.
    std::function<bool(const std::uint8_t* pData, std::size_t nSize, std::string& reason)>
        m_pfnCheckFile;
    // "Open File Failed !!", with the last load's reason on the line under it when it has one.
    CString LoadFailedMessage() const;

    // The flash phase gives up when no progress report at all arrived for this long (ms).
    DWORD m_nFlashReportLimitMs = 120000;

    // Why SendImage failed, in plain words, for the line under "Send File Error !!"; empty when
    // the cause is not known.
    CString m_strSendError;
    // Set by the run once the first image byte went to the box: from then on a stopped run may
    // leave the box needing another update.
    bool m_bStreamBegun = false;

    // Start and stop of the one run this window may have.
    CRunControl m_run;
    // Set when the user chose to stop a run and leave: the window closes when the run ends.
    bool m_bCloseAfterRun = false;

    // Worker side: tells the window, before the run's last step, that the run is ending.
    void NotifyRunEnded();
    // Window side: runs whose end the window has handled (their worker is gone), and runs
    // started.
    int m_nRunsEnded = 0;
    int m_nRunsBegun = 0;
    // Whether a run is in progress for the window: running, or its end not yet handled.
    bool RunInProgress() const;

    // How the last run ended (None while it runs) and the last message it showed.
    RunOutcome m_outcome = RunOutcome::None;
    CString m_strLastMessage;
    // The phase whose message ended the last run (Idle when it showed none): a lost line ends
    // the run as the stage it cut short, and its exit code is that stage's.
    RunPhase m_endPhase = RunPhase::Idle;
    // Set by a stage that failed for a known cause: PortLost in any stage, Transfer and
    // FlashLimit in SendImage.
    RunOutcome m_sendFailure = RunOutcome::None;
    CRunTimes m_times;
    std::atomic<RunPhase> m_phase{RunPhase::Idle};
    // Stream bytes the system took in the last run.
    std::uint32_t m_nStreamSent = 0;

    // Station runs: one box per run, from the same shared image. The search has no attempt
    // limit, a lost line ends the run at once, and a run first waits until the previous box
    // has left the line (m_bAwaitLeave). The window's side may cut that wait short
    // (m_bLeaveWaived: a new serial says the box on the line is another one); m_bBoxStays says
    // that a box still answers after the absence time (the one updated, or one put in too soon).
    bool m_bStation = false;
    std::atomic<bool> m_bAwaitLeave{false};
    std::atomic<bool> m_bLeaveWaived{false};
    std::atomic<bool> m_bBoxStays{false};
    // Whether the run's search got an answer (a box was there to be updated or refused).
    std::atomic<bool> m_bBoxSeen{false};
    // Station runs: set by the window's side, the search for the next box waits (after the last
    // one has left) until it is cleared; m_bSearchHeld says that the run waits there.
    std::atomic<bool> m_bHoldSearch{false};
    std::atomic<bool> m_bSearchHeld{false};
    // The file the runs update from: station runs stream its shared bytes; a single run keeps
    // its description here for the run's record.
    CLoadedImage m_loaded;
    // Worker side: the image bytes the stream sends, the window's own or the shared ones.
    const std::uint8_t* ImageBytes() const;
    // Worker side, station runs: sends search requests until no box has answered for
    // the absence time; false when stopped or the line is lost.
    bool WaitBoxGone();
    // Worker side: shows a run's final message and records its outcome (Stopped, without a
    // message, when a stop was requested).
    void EndWithMessage(RunOutcome outcome, LPCTSTR lpszText);
    // Worker side: ends the run with the stage's message lpszText and m_strSendError on the
    // line below it, as m_sendFailure says, or as fallback when no cause was recorded.
    void EndWithFailure(RunOutcome fallback, LPCTSTR lpszText);
    // Worker side: EndWithFailure with "Send File Error !!", the transfer's message.
    void EndWithSendFailure(RunOutcome fallback);
    // Worker side: whether a read or write found the line gone; if so, the run's failure is
    // recorded as PortLost, with its reason, for EndWithFailure.
    bool LineLost();
    // Worker side: records the run's failure as a lost line (PortLost, with its reason).
    void NoteLineLost();
    // Worker side: the run enters a phase; the phase's start is stamped in m_times with it.
    void EnterPhase(RunPhase phase);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnUpdate();
    void OnSelect();
    void OnDropDownPort();
    void OnCancel() override;
    LRESULT OnRunEnded(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};

// Runs one update on the worker thread; pParam is the CUpdateDlg whose port is open.
UINT UpdateThreadProc(LPVOID pParam);
// Runs one station box on the worker thread: waits for the last box to leave, finds the next
// one and updates it from the shared image (m_loaded).
UINT StationThreadProc(LPVOID pParam);
