// CStationDlg: the station window. One row per channel (enable, port, state, progress, time on
// the box, good and failed boxes), the update file and the record file above, a total line and
// Start, Stop, Exit below. Its channels are hidden windows of the update dialog driven by the
// channel engine; their message boxes become their rows.
#pragma once

#include "afxwin.h"
#include "cli_os.h"
#include "port_list.h"
#include "resource.h"
#include "station_engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr int kStationRows = 8;

// What the command line sets for this run only; nothing of it is remembered.
struct CStationPresets {
    std::vector<std::string> ports; // the first rows, enabled; the other rows off
    std::string file;
    std::string recordPath;
};

// Parses the station's command line (--port NAME[,NAME...] repeated, --record PATH, FILE);
// false with the reason for anything else.
bool ParseStationArguments(const std::vector<CString>& arguments, CStationPresets& presets,
                           std::string& error);

// The colours of a row's state.
struct CStateColors {
    COLORREF text;
    COLORREF back;
};
CStateColors StateColors(cli::ChannelState state);

class CStationDlg : public CDialog {
public:
    explicit CStationDlg(CStationPresets presets = CStationPresets(), CWnd* pParent = nullptr);
    ~CStationDlg() override;

    enum { IDD = IDD_STATION_DIALOG };

    struct Row {
        CButton enable;
        CComboBox port;
        CStatic state;
        CProgressCtrl progress;
        CStatic time;
        CStatic good;
        CStatic failed;
        // What the row shows, so that only changes are drawn.
        std::string shownState;
        cli::ChannelState shownKind = cli::ChannelState::Waiting;
        bool bColored = false;
    };

    CString m_strFile;
    CString m_strRecord;
    CStatic m_ctlFileInfo;
    CStatic m_ctlTotal;
    CButton m_btnSelect;
    CButton m_btnStart;
    CButton m_btnStop;
    CButton m_btnExit;
    CWnd m_editFile;
    CWnd m_editRecord;
    Row m_rows[kStationRows];

    // The present ports, listed below COM1 to COM8 in every row (replaceable for tests).
    std::function<std::vector<CPortInfo>()> m_pfnListPorts = ListSerialPorts;
    std::vector<CPortInfo> m_listedPorts;
    // The port a row stands for: a listed port's name, else the row's text (COMn or typed).
    std::string RowPortName(int row);
    // Lists the present ports again in every row, keeping each row's choice.
    void RefreshPortLists();

    // Whether the station runs (from Start until every channel has ended after a stop).
    bool IsRunning() const { return m_bRunning; }
    bool IsStopping() const { return m_bStopping; }
    // The channel of a row while the station runs; null for a row that is off.
    cli::CStationChannel* ChannelOf(int row);
    const cli::CStationCounts& Total() const { return m_total; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnStart();
    void OnStop();
    void OnSelect();
    void OnDropDownPort();
    void OnCancel() override;
    void OnOK() override;
    LRESULT OnTick(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    struct Channel {
        int row;
        std::unique_ptr<cli::CStationChannel> engine;
    };

    void LoadSettings();
    void SaveSettings();
    void LockControls(bool bLock);
    void ShowRow(int row, const cli::CChannelView* view);
    void ShowTotal();
    void EndStation();
    // Whether a channel has a box in its update (not only waiting for one).
    bool UpdateInProgress();
    // Stops every channel at once, updates in progress included.
    void AbortChannels();
    // Remembers the settings and closes the window.
    void Close();
    void StartTicks();
    void StopTicks();

    CStationPresets m_presets;
    bool m_bRunning = false;
    bool m_bStopping = false;
    bool m_bCloseAfterStop = false;
    bool m_bInTick = false;
    bool m_bRecordErrorShown = false;
    std::vector<Channel> m_channels;
    cli::CStationCounts m_total;
    std::unique_ptr<cli::CRecordFile> m_records;
    cli::CRecordContext m_context;
    std::chrono::steady_clock::time_point m_startedAt{};

    // The window's clock: a thread that posts a tick to the window while it exists.
    std::thread m_ticker;
    CWnd m_tickTarget;
    std::mutex m_tickMutex;
    std::condition_variable m_tickChanged;
    bool m_bTicking = false;
};
