// The worker's bookkeeping shared by every stage: entering a phase, and the messages and
// outcomes a run ends with.
#include "update_dlg.h"

namespace {

// Every failed transfer shows this first line; the cause, when known, follows on its own.
constexpr char kSendFileError[] = "Send File Error !!";
constexpr char kLineLost[] = "The line to the box was lost (adapter gone or write failed).";

} // namespace

void CUpdateDlg::EnterPhase(RunPhase phase) {
    const auto now = std::chrono::steady_clock::now();
    switch (phase) {
    case RunPhase::Searching:
        m_times.search = now;
        break;
    case RunPhase::Digest:
        m_times.digest = now;
        break;
    case RunPhase::Stream:
        m_times.stream = now;
        break;
    case RunPhase::Flash:
        m_times.flash = now;
        break;
    case RunPhase::Idle:
        m_times.end = now;
        break;
    case RunPhase::Leaving:
        break;
    }
    m_phase = phase;
}

void CUpdateDlg::EndWithMessage(RunOutcome outcome, LPCTSTR lpszText) {
    // A run that is being stopped ends without a message.
    if (m_run.StopRequested()) {
        m_outcome = RunOutcome::Stopped;
        return;
    }
    m_outcome = outcome;
    m_endPhase = m_phase;
    m_strLastMessage = lpszText;
    // The run's own message follows a question about stopping it, which no longer applies.
    AfxWithdrawQuestion(this);
    AfxMessageBox(lpszText, MB_OK);
}

void CUpdateDlg::EndWithFailure(RunOutcome fallback, LPCTSTR lpszText) {
    const RunOutcome cause = m_sendFailure != RunOutcome::None ? m_sendFailure : fallback;
    CString text(lpszText);
    if (!m_strSendError.IsEmpty()) {
        text += "\n" + m_strSendError;
    }
    EndWithMessage(cause, text);
}

void CUpdateDlg::EndWithSendFailure(RunOutcome fallback) {
    EndWithFailure(fallback, kSendFileError);
}

void CUpdateDlg::NoteLineLost() {
    m_sendFailure = RunOutcome::PortLost;
    m_strSendError = kLineLost;
}

bool CUpdateDlg::LineLost() {
    if (!m_serial.LineGone()) {
        return false;
    }
    NoteLineLost();
    return true;
}
