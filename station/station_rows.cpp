// The station window's rows: their ports and slots, the present ports in their lists, and the
// channels' states drawn into them.
#include "station_rows.h"

#include "port_device.h"
#include "resource.h"
#include "slot.h"

#include <algorithm>

namespace {

constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kBlack = RGB(0x00, 0x00, 0x00);
constexpr COLORREF kBlue = RGB(0x1F, 0x5F, 0xBF);
constexpr COLORREF kGreen = RGB(0x1E, 0x8E, 0x3E);
constexpr COLORREF kRed = RGB(0xC6, 0x28, 0x28);
constexpr COLORREF kAmber = RGB(0xF5, 0xA6, 0x23);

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
    // The display text is built around the name PortName returns for this entry. With stable name
    // S, device ttyUSB0 and location L it reads "S (ttyUSB0, L)", and empty parts leave no stray
    // comma. A port known only by its device name takes PortRowText, which saves naming the device
    // twice.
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

} // namespace

// Waiting leaves the switch and ends at CLR_DEFAULT for both colours, as would a value without a
// case of its own. Show relies on this for a row without a channel, which it paints as Waiting.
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

CStateColors BannerColors() {
    return {kWhite, kRed};
}

// Row i takes the control whose id is the row 1 id plus i, so the ids of each kind must be
// consecutive in the resource header: the third row's port box is IDC_ST_PORT1 + 2.
void CStationRows::Exchange(CDataExchange* pDX) {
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
}

// The fixed names take the list positions 0 to kFixedPortRows - 1. PortName, SlotName and
// ListPorts count on it: a selection at or above kFixedPortRows is a listed port, at that distance
// into m_listedPorts.
void CStationRows::Init() {
    for (Row& row : m_rows) {
        row.progress.SetRange(0, 100);
        for (int n = 0; n < kFixedPortRows; ++n) {
            CString name;
            name.Format("COM%d", n + 1);
            row.port.InsertString(n, name);
        }
    }
}

// Each port box is registered with an empty text, which matches the empty shownTip a row starts
// with; Show puts in the real text once a slot's channel reports its port.
void CStationRows::CreateTips(CWnd* pParent) {
    m_tips.Create(pParent);
    for (Row& row : m_rows) {
        m_tips.AddTool(&row.port, "");
    }
}

std::string CStationRows::PortName(int row) {
    CComboBox& combo = m_rows[row].port;
    const int sel = combo.GetCurSel();
    // With eight fixed entries, selection 9 is m_listedPorts[1]. The second test keeps the index
    // inside the vector. A fixed entry, a typed text or no selection goes on to the box's text
    // below.
    if (sel >= kFixedPortRows &&
        static_cast<std::size_t>(sel - kFixedPortRows) < m_listedPorts.size()) {
        return StablePortOf(m_listedPorts[static_cast<std::size_t>(sel - kFixedPortRows)]);
    }
    CString text;
    combo.GetWindowText(text);
    station::CSlot slot;
    std::string error;
    // A text that is no NAME=PORT is not an error here: the parser's message is dropped and the
    // whole text is the port.
    return station::ParseSlot(text.Str(), slot, error) ? slot.port : std::string(text.Str());
}

std::string CStationRows::SlotName(int row) {
    CComboBox& combo = m_rows[row].port;
    // A listed port never names a slot. Its display text may hold any description, so it must not
    // reach the slot parser.
    if (combo.GetCurSel() >= kFixedPortRows) {
        return std::string();
    }
    CString text;
    combo.GetWindowText(text);
    station::CSlot slot;
    std::string error;
    return station::ParseSlot(text.Str(), slot, error) ? slot.name : std::string();
}

// Both the point and the window's rectangle are in screen coordinates, like the boxes' rectangles
// from GetWindowRect. The right edge itself is already outside.
int CStationRows::RowAt(POINT point, const RECT& window) {
    if (point.x < window.left || point.x >= window.right) {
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
        // With port boxes at 100 to 120 and 130 to 150, the first row takes y from 100 to 129, so
        // the gap below a box belongs to it. The last row has no next one and ends at its own
        // box's bottom. The larger of the two limits keeps a whole box in its row even if the next
        // one starts higher.
        if (point.y >= top.top && point.y < std::max(next.top, top.bottom)) {
            return i;
        }
    }
    return -1;
}

void CStationRows::ListPorts(const std::vector<CPortInfo>& ports) {
    for (int i = 0; i < kStationRows; ++i) {
        CComboBox& combo = m_rows[i].port;
        // The choice is read before the entries are deleted, while the selection still matches
        // m_listedPorts; afterwards neither could tell which port was meant.
        const std::string chosen = PortName(i);
        const bool listed = combo.GetCurSel() >= kFixedPortRows;
        // Deleting at the same position works because the later entries move up, until only the
        // fixed names are left.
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
    // The new list is stored only after the last row, because PortName above looks up each row's
    // old selection in the old list. Stored earlier, the rows still to come would be read against
    // the wrong ports.
    m_listedPorts = ports;
}

// Each enabled row is compared with the ones already taken, so the first clash found is told and
// ends the collecting. Both vectors are appended to, not cleared: they should come in empty, and
// after false they may hold the rows before the clash.
bool CStationRows::Collect(std::vector<std::pair<int, std::string>>& ports,
                           std::vector<std::string>& slotNames) {
    for (int i = 0; i < kStationRows; ++i) {
        if (m_rows[i].enable.GetCheck() != BST_CHECKED) {
            continue;
        }
        const std::string port = PortName(i);
        const std::string slot = SlotName(i);
        for (const std::string& other : slotNames) {
            // Rows without a slot have an empty name, and many may have one, so empty names are
            // not compared.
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
            // The two vectors grow together: slotNames[k] belongs to ports[k] and is empty for a
            // plain port. The row number travels along because rows that are off leave gaps: with
            // rows 0 and 3 enabled, ports[1] carries row 3.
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

void CStationRows::Lock(bool bLock) {
    const BOOL enable = bLock ? FALSE : TRUE;
    for (Row& row : m_rows) {
        row.enable.EnableWindow(enable);
        row.port.EnableWindow(enable);
    }
}

// The state text and colour are left alone; Show redraws them by comparing with what the row last
// showed.
void CStationRows::ClearCounts(int row) {
    m_rows[row].good.SetWindowText("0");
    m_rows[row].failed.SetWindowText("0");
    m_rows[row].time.SetWindowText("");
    m_rows[row].progress.SetPos(0);
}

// Without a channel only the state, tip and colour change, so the counts, time and bar of the last
// run stay readable until ClearCounts.
void CStationRows::Show(int row, const station::CChannelSnapshot* channel) {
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
            // For serial 123 on a box seen before, the words are followed by "  [123, updated
            // before]".
            text +=
                "  [" + view.serial + (channel->repeatOf.empty() ? "" : ", updated before") + "]";
        }
        ShowProgress(r, *channel);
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
    // shownKind starts as Waiting, so a first state of Waiting would look unchanged; bColored
    // makes sure the colours are set once anyway.
    if (kind != r.shownKind || !r.bColored) {
        r.shownKind = kind;
        r.bColored = true;
        const CStateColors colors = StateColors(kind);
        r.state.SetColors(colors.text, colors.back);
    }
}

void CStationRows::ShowProgress(Row& r, const station::CChannelSnapshot& channel) {
    const station::CChannelView& view = channel.view;
    switch (view.state) {
    case station::ChannelState::Sending:
    case station::ChannelState::Flashing:
        // The percentage goes in as it is, on the 0 to 100 range that Init gave the bar.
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
    // Waiting, Digest, Failed and RemoveBox leave the bar where it was, so a failed box still
    // shows how far it got.
    default:
        break;
    }
    // A boxSeconds of 0 or more is shown as it is. Below 0, the states Ok, Failed and PortLost
    // show the last of the recorded times instead, if there is one; in the other states the old
    // text stays.
    if (view.boxSeconds >= 0.0) {
        r.time.SetWindowText(station::Seconds(view.boxSeconds).c_str());
    } else if (view.state == station::ChannelState::Ok ||
               view.state == station::ChannelState::Failed ||
               view.state == station::ChannelState::PortLost) {
        if (!channel.counts.seconds.empty()) {
            r.time.SetWindowText(station::Seconds(channel.counts.seconds.back()).c_str());
        }
    }
}
