// SearchDevice: finds the box with the search request and tells a version refusal from silence.
// WaitBoxGone: the station's watch for a box to leave the line.
#include "update_dlg.h"

#include "afxdeadline.h"

#include <chrono>
#include <cstring>

namespace {

constexpr std::uint8_t kSearchMagic[6] = {'T', 'E', 'L', 'V', 'A', '0'};
constexpr std::uint8_t kRequestEnd = 0xAA;
constexpr DWORD kRequestSize = 14; // bytes, request and reply alike
constexpr std::uint8_t kBoxPresent = 0xBB;
constexpr std::uint8_t kVersionError = 0xCC;
constexpr std::int32_t kMaxAttempts = 50;
constexpr std::chrono::milliseconds kReplyDelay{200}; // the request to the read of its reply
constexpr std::chrono::milliseconds kReopenDelay{10}; // after reopening the port
// Writes that keep failing for another cause than a line that is gone (the port cannot be
// reopened) end the search.
constexpr std::chrono::seconds kFailedWriteLimit{15};
// A box has left the line once no valid reply came for this long: one that stays in its loader
// after an update keeps answering and is not taken for the next box.
constexpr std::chrono::seconds kAbsenceTime{2};

constexpr char kNotFound[] = "Can not find STB !!";

void BuildRequest(std::uint8_t* tx, const CTargetId& id) {
    std::memset(tx, 0, kRequestSize);
    std::memcpy(tx, kSearchMagic, sizeof(kSearchMagic));
    tx[6] = id.nByte;
    for (int i = 0; i < 3; ++i) {
        tx[7 + 2 * i] = static_cast<std::uint8_t>(id.nWords[i] >> 8);
        tx[8 + 2 * i] = static_cast<std::uint8_t>(id.nWords[i] & 0xFF);
    }
    tx[13] = kRequestEnd;
}

} // namespace

int CUpdateDlg::SearchDevice() {
    std::memset(m_txBuf, 0, sizeof(m_txBuf));
    BuildRequest(m_txBuf, m_targetId);

    m_ctlStatus.SetWindowText("Searching STB ...");
    m_nAttempts = 0;

    // A line that went away ends the search at once, as a search that found no box, with the
    // loss under the message; a station reopens its port on its own schedule and tells the loss
    // itself.
    const auto lineLost = [this] {
        if (!m_bStation) {
            EndWithFailure(RunOutcome::PortLost, kNotFound);
        }
        return 0;
    };
    // The failed-write window runs from the first of a series of failed writes.
    bool failingWrites = false;
    CDeadline failedWrites(kFailedWriteLimit);
    for (;;) {
        DWORD nCount = 0;
        const auto round = std::chrono::steady_clock::now();
        if (m_serial.Write(m_txBuf, kRequestSize, &nCount)) {
            failingWrites = false;
            if (!m_run.Pause(kReplyDelay)) {
                return 0;
            }
            const BOOL gotReply = m_serial.Read(m_rxBuf, kRequestSize, &nCount);
            if (m_run.StopRequested()) {
                return 0;
            }
            if (!gotReply && LineLost()) {
                return lineLost();
            }
            if (gotReply && (m_rxBuf[13] == kBoxPresent || m_rxBuf[13] == kVersionError)) {
                m_bBoxSeen = true;
                if (m_bStation) {
                    // A station waits for hours; the box's own search is its last round.
                    m_times.search = round;
                }
            }
            if (gotReply && m_rxBuf[13] == kBoxPresent) {
                return 1;
            }
            if (gotReply && m_rxBuf[13] == kVersionError) {
                EndWithMessage(RunOutcome::VersionError, "STB Version Error!!");
                return 0;
            }
        } else if (m_run.StopRequested()) {
            return 0;
        } else if (LineLost()) {
            return lineLost();
        } else if (m_bStation) {
            // The port is unusable: the station reopens it on its own schedule.
            return 0;
        } else {
            if (!failingWrites) {
                failingWrites = true;
                failedWrites.Restart(kFailedWriteLimit);
            } else if (failedWrites.Expired()) {
                EndWithMessage(RunOutcome::NotFound, kNotFound);
                return 0;
            }
            m_nAttempts = 0;
            m_serial.Close();
            m_serial.Open(m_strPort, line::kBaudRate);
            if (!m_run.Pause(kReopenDelay)) {
                return 0;
            }
        }
        if (++m_nAttempts >= kMaxAttempts && !m_bStation) {
            EndWithMessage(RunOutcome::NotFound, kNotFound);
            return 0;
        }
    }
}

bool CUpdateDlg::WaitBoxGone() {
    std::memset(m_txBuf, 0, sizeof(m_txBuf));
    BuildRequest(m_txBuf, m_targetId);
    CDeadline gone(kAbsenceTime);
    // An answer once the absence time has passed: the box was not taken away, or another one
    // was put in before the line was silent long enough.
    const CDeadline staying(kAbsenceTime);
    m_bBoxStays = false;
    const auto watch = [&] {
        // Checked between rounds only: no reply is left unread on the line for the search.
        while (!gone.Expired() && !m_bLeaveWaived) {
            DWORD nCount = 0;
            if (!m_serial.Write(m_txBuf, kRequestSize, &nCount) || !m_run.Pause(kReplyDelay)) {
                return false;
            }
            // Only a whole reply with an answer code counts: line noise and a rebooting box's
            // console text do not keep the box "present".
            const BOOL gotReply = m_serial.Read(m_rxBuf, kRequestSize, &nCount);
            if (m_run.StopRequested()) {
                return false;
            }
            if (gotReply && (m_rxBuf[13] == kBoxPresent || m_rxBuf[13] == kVersionError)) {
                gone.Restart(kAbsenceTime);
                m_bBoxStays = m_bBoxStays || staying.Expired();
            }
        }
        return true;
    };
    const bool left = watch();
    m_bBoxStays = false;
    return left;
}
