// CUpdateDlg: the main window, and the owner of every item of update state. Its update
// operations are defined beside their subsystems (image/, update/); its window handlers in ui/.
#pragma once

#include "afxrun.h"
#include "afxwin.h"
#include "port_list.h"
#include "resource.h"
#include "serial_port.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Header bytes 1 to 7 of the update file: one byte and three big-endian words.
struct CTargetId {
    std::uint8_t nByte;
    std::uint16_t nWords[3];
};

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

    BOOL OpenPort();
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
