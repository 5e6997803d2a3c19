// UpdateThreadProc and StationThreadProc: one update run, from loading the file (or finding the
// next box on a station) to the final message, on the worker.
#include "update_dlg.h"

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kDigestDelay{50}; // a successful search to the digest
constexpr std::chrono::milliseconds kHoldPoll{50};    // a held search looks for its release

constexpr char kStopping[] = "Stopping...";

// Every end of a run: the port is closed as the last step, after any message box.
UINT EndRun(CUpdateDlg* pDlg) {
    // A question about stopping the run no longer applies.
    AfxWithdrawQuestion(pDlg);
    if (pDlg->m_run.StopRequested()) {
        pDlg->m_outcome = RunOutcome::Stopped;
        // The window said so when the stop was asked; a status change that was already on its
        // way may have covered it since.
        CString status;
        pDlg->m_ctlStatus.GetWindowText(status);
        if (status != kStopping) {
            pDlg->m_ctlStatus.SetWindowText(kStopping);
        }
    }
    pDlg->EnterPhase(RunPhase::Idle);
    const UINT result = pDlg->m_serial.Close();
    pDlg->NotifyRunEnded();
    pDlg->m_run.End();
    return result;
}

void GiveButtonsBack(CUpdateDlg* pDlg) {
    pDlg->m_btnUpdate.EnableWindow(TRUE);
    pDlg->m_btnSelect.EnableWindow(TRUE);
}

// From the search's success to the final message: the same for every kind of run.
UINT UpdateFoundBox(CUpdateDlg* pDlg) {
    pDlg->EnterPhase(RunPhase::Digest);
    if (!pDlg->m_run.Pause(kDigestDelay) || !pDlg->SendDigest()) {
        // A line that went away is the digest's failure too, with the loss under the message.
        pDlg->EndWithFailure(RunOutcome::Digest, "Send Digest Error !!");
        pDlg->m_pImage.reset();
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    pDlg->EnterPhase(RunPhase::Stream);
    if (!pDlg->SendImage()) {
        pDlg->EndWithSendFailure(RunOutcome::Transfer);
        pDlg->m_pImage.reset();
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }

    pDlg->m_pImage.reset();
    pDlg->EndWithMessage(RunOutcome::Success, "Update Successful !!");
    return EndRun(pDlg);
}

} // namespace

UINT UpdateThreadProc(LPVOID pParam) {
    auto* pDlg = static_cast<CUpdateDlg*>(pParam);
    // Message boxes of this run, down to the loader's and the port's, are its window's.
    CThreadMainWnd mainWnd(pDlg);
    pDlg->m_bStreamBegun = false;
    pDlg->m_strSendError.Empty();

    if (!pDlg->LoadUpdateFile()) {
        pDlg->EndWithMessage(RunOutcome::FileRejected, pDlg->LoadFailedMessage());
        return EndRun(pDlg);
    }
    pDlg->m_loaded = pDlg->DescribeLoadedImage();
    if (pDlg->m_run.StopRequested()) {
        pDlg->m_pImage.reset();
        return EndRun(pDlg);
    }

    pDlg->m_btnSelect.EnableWindow(FALSE);
    pDlg->m_btnUpdate.EnableWindow(FALSE);

    pDlg->EnterPhase(RunPhase::Searching);
    if (!pDlg->SearchDevice()) {
        pDlg->m_pImage.reset();
        if (!pDlg->m_run.StopRequested()) {
            pDlg->m_ctlStatus.SetWindowText("Can not find STB or version error");
        }
        GiveButtonsBack(pDlg);
        return EndRun(pDlg);
    }
    return UpdateFoundBox(pDlg);
}

namespace {

// The search for the next box waits while the window's side holds it (the box's serial number
// is not given yet); false when the run is stopped meanwhile.
bool WaitSearchReleased(CUpdateDlg* pDlg) {
    bool released = true;
    pDlg->m_bSearchHeld = pDlg->m_bHoldSearch.load();
    while (pDlg->m_bHoldSearch) {
        if (!pDlg->m_run.Pause(kHoldPoll)) {
            released = false;
            break;
        }
    }
    pDlg->m_bSearchHeld = false;
    return released;
}

} // namespace

UINT StationThreadProc(LPVOID pParam) {
    auto* pDlg = static_cast<CUpdateDlg*>(pParam);
    CThreadMainWnd mainWnd(pDlg);
    pDlg->m_bStreamBegun = false;
    pDlg->m_strSendError.Empty();

    // Every box streams from the one shared copy of the file.
    const CLoadedImage& image = pDlg->m_loaded;
    pDlg->m_nImageSize = image.nSize;
    pDlg->m_nHeaderLast = image.nHeaderLast;
    pDlg->m_targetId = image.targetId;
    pDlg->m_nRangeStart = image.nRangeStart;
    pDlg->m_nRangeEnd = image.nRangeEnd;
    pDlg->m_nImageCrc = image.nImageCrc;

    pDlg->EnterPhase(RunPhase::Leaving);
    if (pDlg->m_bAwaitLeave && !pDlg->WaitBoxGone()) {
        if (!pDlg->m_run.StopRequested()) {
            pDlg->m_outcome = RunOutcome::PortLost;
        }
        return EndRun(pDlg);
    }
    pDlg->m_bAwaitLeave = false;
    if (!WaitSearchReleased(pDlg)) {
        return EndRun(pDlg);
    }
    pDlg->EnterPhase(RunPhase::Searching);

    if (!pDlg->SearchDevice()) {
        // A refused box was told and recorded by the search; without an answer, the line was
        // lost or the station is stopping.
        if (!pDlg->m_bBoxSeen && !pDlg->m_run.StopRequested()) {
            pDlg->m_outcome = RunOutcome::PortLost;
        }
        return EndRun(pDlg);
    }
    return UpdateFoundBox(pDlg);
}
