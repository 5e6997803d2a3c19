// SendDigest and SendImage: the digest and its echo, the image stream, the transfer
// acknowledgement and the box's flash progress.
#include "update_dlg.h"

#include "afxdeadline.h"

#include <chrono>
#include <cstring>

namespace {

constexpr std::uint8_t kDigestMarker[4] = {0x12, 0x34, 0x56, 0x78};
constexpr DWORD kDigestSize = 16; // bytes, digest and echo alike
constexpr int kEchoReads = 100;
constexpr DWORD kEchoSettle = 200; // ms after a good echo
constexpr DWORD kBlockSize = 4096; // bytes per stream write
constexpr DWORD kFillerSize = 4;   // bytes after the payload
constexpr DWORD kCheckDelay = 500; // ms between the stream's end and the check phase
constexpr int kAckReads = 500;
constexpr DWORD kReportSize = 2; // bytes, acknowledgement and progress report alike
constexpr std::uint8_t kAck[2] = {0xCC, 0x01};
constexpr std::uint8_t kReportMark = 0xDD;
constexpr unsigned kFlashDone = 99;       // percent
constexpr DWORD kFailedRead = 0xFFFFFFFF; // the count a failed system read leaves

// The causes of a failed transfer, under its message.
constexpr char kLineLost[] = "The line to the box was lost (adapter gone or write failed).";
constexpr char kNoAcknowledgement[] = "No acknowledgement from the box.";

void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

int CUpdateDlg::SendDigest() {
    std::memset(m_txBuf, 0, sizeof(m_txBuf));
    std::memcpy(m_txBuf, kDigestMarker, sizeof(kDigestMarker));
    PutBigEndian32(m_txBuf + 4, m_nRangeStart);
    PutBigEndian32(m_txBuf + 8, m_nRangeEnd);
    PutBigEndian32(m_txBuf + 12, m_nImageCrc);

    DWORD nCount = 0;
    if (!m_serial.Write(m_txBuf, kDigestSize, &nCount) || m_run.StopRequested()) {
        return 0;
    }
    for (int i = 0; i < kEchoReads; ++i) {
        std::uint8_t echo[kDigestSize];
        const BOOL got = m_serial.Read(echo, kDigestSize, &nCount);
        if (m_run.StopRequested()) {
            return 0;
        }
        if (got && std::memcmp(echo, m_txBuf, kDigestSize) == 0) {
            return m_run.Pause(kEchoSettle) ? 1 : 0;
        }
    }
    return 0;
}

bool CUpdateDlg::SendImage() {
    const std::int32_t headerSize = static_cast<std::int32_t>(m_nHeaderLast) + 1;
    m_nImageSize -= headerSize;
    const auto payload = static_cast<DWORD>(m_nImageSize);
    const DWORD blocks = payload / kBlockSize;
    const std::uint8_t* stream = ImageBytes() + headerSize;
    DWORD nCount = 0;

    // Write results do not end the stream: a lost block shows up as a missing acknowledgement.
    // A failed write only names the cause, a line that went away.
    bool lineLost = false;
    m_strSendError.Empty();
    m_bStreamBegun = true;
    for (DWORD k = 0; k < blocks; ++k) {
        const BOOL written = m_serial.Write(stream + kBlockSize * k, kBlockSize, &nCount);
        lineLost = !written || lineLost;
        m_nStreamSent += written ? kBlockSize : 0;
        if (m_run.StopRequested()) {
            return false;
        }
        const int percent = static_cast<int>(100 * (k + 1) / (blocks + 1));
        m_ctlProgress.SetPos(percent);
        CString text;
        text.Format("Transfering File... %d%%", percent);
        m_ctlStatus.SetWindowText(text);
    }
    const DWORD rest = payload + kFillerSize - kBlockSize * blocks;
    const BOOL restWritten = m_serial.Write(stream + kBlockSize * blocks, rest, &nCount);
    lineLost = !restWritten || lineLost;
    m_nStreamSent += restWritten ? rest : 0;
    m_ctlProgress.SetPos(100);
    m_ctlStatus.SetWindowText("File Transfer Completed !");
    if (!m_run.Pause(kCheckDelay)) {
        return false;
    }
    m_ctlStatus.SetWindowText("Check Transfered File ...");

    bool acknowledged = false;
    for (int i = 0; i < kAckReads && !acknowledged; ++i) {
        std::uint8_t reply[kReportSize];
        const BOOL got = m_serial.Read(reply, kReportSize, &nCount);
        if (m_run.StopRequested()) {
            return false;
        }
        lineLost |= !got && nCount == kFailedRead;
        acknowledged = got && reply[0] == kAck[0] && reply[1] == kAck[1];
    }
    if (!acknowledged) {
        if (lineLost) {
            m_sendFailure = RunOutcome::PortLost;
        }
        m_strSendError = lineLost ? kLineLost : kNoAcknowledgement;
        return false;
    }
    m_times.flash = std::chrono::steady_clock::now();
    m_phase = RunPhase::Flash;

    m_ctlStatus.SetWindowText("Erasing flash ....");
    std::memset(m_rxBuf, 0, sizeof(m_rxBuf));
    unsigned shown = 0;
    CDeadline reportLimit{std::chrono::milliseconds(m_nFlashReportLimitMs)};
    bool readFailed = false; // since the last report
    while (shown < kFlashDone) {
        const BOOL got = m_serial.Read(m_rxBuf, kReportSize, &nCount);
        if (m_run.StopRequested()) {
            return false;
        }
        readFailed |= !got && nCount == kFailedRead;
        if (got && m_rxBuf[0] == kReportMark) {
            reportLimit.Restart(std::chrono::milliseconds(m_nFlashReportLimitMs));
            readFailed = false;
            if (m_rxBuf[1] > shown) {
                shown = m_rxBuf[1];
                CString text;
                text.Format("Updating ... %d%%", static_cast<int>(shown));
                m_ctlStatus.SetWindowText(text);
                m_ctlProgress.SetPos(static_cast<int>(shown));
            }
        } else if (reportLimit.Expired()) {
            // A box that stopped reporting, or a port on which every read fails.
            m_sendFailure =
                readFailed || nCount == kFailedRead ? RunOutcome::PortLost : RunOutcome::FlashLimit;
            if (m_sendFailure == RunOutcome::PortLost) {
                m_strSendError = kLineLost;
            } else {
                m_strSendError.Format("The box stopped reporting flash progress for %g s.",
                                      static_cast<double>(m_nFlashReportLimitMs) / 1000.0);
            }
            return false;
        }
    }

    m_btnUpdate.EnableWindow(TRUE);
    m_btnSelect.EnableWindow(TRUE);
    return true;
}
