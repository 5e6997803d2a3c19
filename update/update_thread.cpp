// UpdateThreadProc: one update run, from loading the file to the final message, on the worker.
#include "update_dlg.h"

namespace {

constexpr DWORD kDigestDelay = 50; // ms between a successful search and the digest

constexpr char kStopping[] = "Stopping...";

// Every end of a run: the port is closed as the last step, after any message box.
UINT EndRun(CUpdateDlg* pDlg) {
    // A question about stopping the run no longer applies.
    AfxWithdrawQuestion(pDlg);
    if (pDlg->m_run.StopRequested()) {
        // The window said so when the stop was asked; a status change that was already on its
        // way may have covered it since.
        CString status;
        pDlg->m_ctlStatus.GetWindowText(status);
        if (status != kStopping) {
            pDlg->m_ctlStatus.SetWindowText(kStopping);
        }
    }
    const UINT result = pDlg->m_serial.Close();
    pDlg->NotifyRunEnded();
    pDlg->m_run.End();
    return result;
}

void GiveButtonsBack(CUpdateDlg* pDlg) {
    pDlg->m_btnUpdate.EnableWindow(TRUE);
    pDlg->m_btnSelect.EnableWindow(TRUE);
}

// A message of the run, which ends it; a run that is being stopped ends without one. A question
// about stopping the run is withdrawn first: the run's own message follows it.
void Tell(CUpdateDlg* pDlg, LPCTSTR text) {
    if (!pDlg->m_run.StopRequested()) {
        AfxWithdrawQuestion(pDlg);
        AfxMessageBox(text, MB_OK);
    }
}

} // namespace

UINT UpdateThreadProc(LPVOID pParam) {
    auto* pDlg = static_cast<CUpdateDlg*>(pParam);
    pDlg->m_bStreamBegun = false;
    pDlg->m_strSendError.Empty();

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
        // The message's first line is always the same; the cause, when known, follows on its own.
        CString text("Send File Error !!");
        if (!pDlg->m_strSendError.IsEmpty()) {
            text += "\n" + pDlg->m_strSendError;
        }
        Tell(pDlg, text);
        pDlg->m_pImage.reset();
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    pDlg->m_pImage.reset();
    Tell(pDlg, "Update Successful !!");
    return EndRun(pDlg);
}
