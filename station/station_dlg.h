// CStationDlg: the station window. One row per channel (enable, port, state, progress, time on
// the box, good and failed boxes), the update file and the record file above, a banner for
// faults, a total line and Start, Stop, Exit below. The station core drives the channels, hidden
// windows of the update dialog; their message boxes become their rows.
#pragma once

#include "afxwin.h"
#include "port_list.h"
#include "resource.h"
#include "station_core.h"
#include "station_host.h"
#include "station_rows.h"
#include "station_settings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the command line sets for this run only; nothing of it is remembered. The ports are the
// first rows, enabled, the other rows off; the slots' rows come after the ports' ones, shown as
// NAME=PORT. --listen serves the API of one station core for the window's life.
struct CStationPresets : host::CStationOptions {
    CStationPresets() = default;
    CStationPresets(std::vector<std::string> presetPorts, std::string presetFile,
                    std::string presetRecordPath, std::string presetRecordsDb = std::string()) {
        ports = std::move(presetPorts);
        file = std::move(presetFile);
        recordPath = std::move(presetRecordPath);
        recordsDb = std::move(presetRecordsDb);
    }
};

// Parses the station's command line (the station's option table, without the console's own:
// --port NAME[,NAME...] and --slot NAME=PORT repeated, --record PATH, --station-name NAME,
// --records-db URI, --operator NAME, --require-serial, --listen [HOST:]PORT with its options,
// --state-dir DIR, --station-key FILE, --trusted-key FILE, --trusted-keys DIR, FILE) into
// `presets`; false with the reason for anything else, also for a name with a control character.
bool ParseStationArguments(const std::vector<CString>& arguments, CStationPresets& presets,
                           std::string& error);

class CStationDlg : public CDialog {
public:
    explicit CStationDlg(CStationPresets presets = CStationPresets(), CWnd* pParent = nullptr);
    ~CStationDlg() override;

    enum { IDD = IDD_STATION_DIALOG };

    CString m_strFile;
    CString m_strRecord;
    CStatic m_ctlFileInfo;
    CStatic m_ctlTotal;
    CStatic m_ctlBanner;
    CButton m_btnSelect;
    CButton m_btnSelectRecord;
    CButton m_btnStart;
    CButton m_btnStop;
    CButton m_btnExit;
    CWnd m_editFile;
    CWnd m_editRecord;
    CString m_strOperator;
    CWnd m_editOperator;
    CWnd m_editSerial;
    CButton m_btnGiveSerial;
    CWnd m_headers[4]; // the titles of the columns right of the state
    CStationRows m_rows;

    // The present ports, listed below COM1 to COM8 in every row (replaceable for tests).
    std::function<std::vector<CPortInfo>()> m_pfnListPorts = ListSerialPorts;
    // The port a row stands for: a listed port's stable name (its socket's, else its
    // adapter's), else the row's text (COMn or typed); of a NAME=PORT text, the PORT.
    std::string RowPortName(int row);
    // The slot a row's text NAME=PORT names; empty when it names none.
    std::string RowSlotName(int row);
    // The row under the mouse pointer; -1 when it is over none.
    int RowUnderCursor();
    // Lists the present ports again in every row, keeping each row's choice.
    void RefreshPortLists();

    // Whether the station runs (from Start until every channel has ended after a stop).
    bool IsRunning() const { return m_bRunning; }
    bool IsStopping() const { return m_bStopping; }
    // The channel of a row while the station runs; null for a row that is off.
    station::CStationChannel* ChannelOf(int row);
    const station::CStationCounts& Total() const { return m_total; }
    // What the station is now (empty channels while it does not run).
    station::CStationSnapshot Snapshot() const;
    // With --listen: the port the station's API listens on; 0 without.
    int ServicePort() const;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnStart();
    void OnStop();
    void OnSelect();
    void OnSelectRecord();
    void OnDropDownPort();
    // Enter in the serial field while the station runs: the serial goes to the row under the
    // mouse pointer, else to the next row waiting for one.
    void OnGiveSerial();
    LRESULT OnSize(WPARAM wParam, LPARAM lParam);
    void OnCancel() override;
    void OnOK() override;
    LRESULT OnTick(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    // With --listen the window serves one station core for its life: its rows and record file
    // are the ones it began with; the file and the operator change between runs, here or over
    // the API, and a start may come from either.
    bool Served() const { return m_host.Options().Listens(); }
    // What the command line set (the settings' trusted keys added when it named none).
    host::CStationOptions& Presets() { return m_host.Options(); }
    // Makes the served core (idle) and starts its API; false when it cannot (told to the user).
    bool BeginServed();
    // The host's core for these rows (row, port) and slot names, begun, with the channels'
    // hidden windows made by this window; false (told to the user) when its key or its record
    // file cannot be used.
    bool BeginCore(const std::vector<std::pair<int, std::string>>& ports,
                   const std::vector<std::string>& slotNames, station::CStationSetup setup);
    // A new run: the rows' counts cleared, the controls locked, the serial field focused.
    void EnterRunning();
    // Shows a file's facts (size, target id, image CRC) under the file box.
    void ShowFileFacts(const station::CFileFacts& file);
    // Served: a file the core took from elsewhere (an upload) goes into the file box.
    void FollowCoreFile(const station::CStationSnapshot& snapshot);
    void LoadSettings();
    void SaveSettings();
    void LockControls(bool bLock);
    void ShowTotal(const station::CStationSnapshot* snapshot);
    void ShowBanner(const std::string& text);
    // Widens the rows' state column (and what sits right of it) with the window.
    void Layout(int cx);
    // The next row after `after` (in turn) whose channel a serial releases (it waits for one, or
    // for its box to leave); -1: none.
    int NextRowWantingSerial(int after) const;
    void EndStation();
    // Whether a channel has a box in its update (not only waiting for one).
    bool UpdateInProgress();
    // Stops every channel at once, updates in progress included.
    void AbortChannels();
    // Asks a question while no channel takes a new box; true for Yes.
    bool AskHeld(LPCTSTR lpszText);
    // Remembers the settings and closes the window.
    void Close();
    void StartTicks();
    void StopTicks();

    // The station put together from the presets: its key, its uploader (for the record file it
    // was started with; it goes on between runs, the file being its outbox), the core of the run
    // (served: the one core) and the API.
    host::CStationHost m_host;
    std::string m_trustError; // why the settings' trusted keys cannot be used; empty: they can
    bool m_bRunning = false;
    bool m_bStopping = false;
    bool m_bCloseAfterStop = false;
    bool m_bInTick = false;
    // Served: the file the core was last seen with and the start of the run the rows show.
    std::string m_coreFile;
    std::chrono::system_clock::time_point m_runStarted{};
    std::vector<int> m_channelRows; // the row of each of the core's channels
    station::CStationCounts m_total;
    std::string m_shownBanner;
    std::string m_serialNote; // why the last serial went nowhere; shown on the banner
    int m_lastSerialRow = -1;
    station::CStationSnapshot m_lastSnapshot;

    // The controls as the template placed them, for a window that is widened.
    struct Placed {
        CWnd* pWnd;
        int x, y, cx, cy; // in the client area, pixels
        bool stretch;     // true: grows with the window; false: moves with its right edge
    };
    std::vector<Placed> m_placed;
    int m_nBaseWidth = 0;

    // The window's clock: a thread that posts a tick to the window while it exists.
    std::thread m_ticker;
    CWnd m_tickTarget;
    std::mutex m_tickMutex;
    std::condition_variable m_tickChanged;
    bool m_bTicking = false;
};
