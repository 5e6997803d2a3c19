// CStationRows: the station window's eight rows, one per channel (enable, port, state, progress,
// time on the box, good and failed boxes): which port and slot each names, the present ports in
// their lists, and a channel's state drawn into its row. The window owns them; they know nothing
// of a run.
#pragma once

#include "afxwin.h"
#include "port_list.h"
#include "station_core.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

constexpr int kStationRows = 8;

// The colours of a row's state.
struct CStateColors {
    COLORREF text;
    COLORREF back;
};
CStateColors StateColors(station::ChannelState state);
// The banner's colours while it tells something.
CStateColors BannerColors();

class CStationRows {
public:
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
        station::ChannelState shownKind = station::ChannelState::Waiting;
        bool bColored = false;
        std::string shownTip; // the port box's tip: a slot's device
    };

    Row& operator[](int row) { return m_rows[row]; }

    // The rows' controls from the dialog's template.
    void Exchange(CDataExchange* pDX);
    // COM1 to COM8 in every row's list and the progress bars' range.
    void Init();
    // The port boxes' tips (once the rows show their ports).
    void CreateTips(CWnd* pParent);

    // The port a row stands for: a listed port's stable name (its socket's, else its
    // adapter's), else the row's text (COMn or typed); of a NAME=PORT text, the PORT.
    std::string PortName(int row);
    // The slot a row's text NAME=PORT names; empty when it names none.
    std::string SlotName(int row);
    // The row at a point of the screen (between the window's left and right); -1: none.
    int RowAt(POINT point, const RECT& window);
    // Lists `ports` below COM1 to COM8 in every row, keeping each row's choice.
    void ListPorts(const std::vector<CPortInfo>& ports);
    // The enabled rows' ports (row, port) and slot names; false (told to the user) when they
    // cannot make a station.
    bool Collect(std::vector<std::pair<int, std::string>>& ports,
                 std::vector<std::string>& slotNames);

    // A row's controls locked (a run, or a served station's fixed rows) or free.
    void Lock(bool bLock);
    // A new run's row: no boxes yet.
    void ClearCounts(int row);
    // A channel's state in its row; null: the row has no channel (on or off).
    void Show(int row, const station::CChannelSnapshot* channel);

private:
    void ShowProgress(Row& r, const station::CChannelSnapshot& channel);

    Row m_rows[kStationRows];
    std::vector<CPortInfo> m_listedPorts;
    // On a slot's port box: the device its link led to when the channel opened it last.
    CToolTipCtrl m_tips;
};
