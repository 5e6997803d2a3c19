// UpdateThreadProc: one update run, from loading the file to the final message, on the worker.
#include "update_dlg.h"

namespace {

constexpr DWORD kDigestDelay = 50; // ms between a successful search and the digest

// Every end of a run: the port is closed as the last step, after any message box.
UINT EndRun(CUpdateDlg* pDlg) {
    const UINT result = pDlg->m_serial.Close();
    pDlg->NotifyRunEnded();
    pDlg->m_run.End();
    return result;
}

void GiveButtonsBack(CUpdateDlg* pDlg) {
    pDlg->m_btnUpdate.EnableWindow(TRUE);
    pDlg->m_btnSelect.EnableWindow(TRUE);
}

// A message of the run; a run that is being stopped ends without one.
void Tell(CUpdateDlg* pDlg, LPCTSTR text) {
    if (!pDlg->m_run.StopRequested()) {
        AfxMessageBox(text, MB_OK);
    }
}

} // namespace

UINT UpdateThreadProc(LPVOID pParam) {
    auto* pDlg = static_cast<CUpdateDlg*>(pParam);

    if (!pDlg->LoadUpdateFile()) {
        const CString reason = pDlg->m_strLoadError;
        Tell(pDlg,
             reason.IsEmpty() ? CString("Open File Failed !!") : "Open File Failed !!\n" + reason);
        return EndRun(pDlg);
    }
    if (pDlg->m_run.StopRequested()) {
        pDlg->m_pImage.reset();
        return EndRun(pDlg);
    }

    pDlg->m_btnSelect.EnableWindow(FALSE);
    pDlg->m_btnUpdate.EnableWindow(FALSE);

    if (!pDlg->SearchDevice()) {
        pDlg->m_pImage.reset();
        if (!pDlg->m_run.StopRequested()) {
            pDlg->m_ctlStatus.SetWindowText("Can not find STB or version error");
        }
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    if (!pDlg->m_run.Pause(kDigestDelay) || !pDlg->SendDigest()) {
        Tell(pDlg, "Send Digest Error !!");
        pDlg->m_pImage.reset();
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    if (!pDlg->SendImage()) {
        Tell(pDlg, "Send File Error !!");
        pDlg->m_pImage.reset();
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    pDlg->m_pImage.reset();
    Tell(pDlg, "Update Successful !!");
    return EndRun(pDlg);
}
