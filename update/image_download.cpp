// SendDigest and SendImage: the digest and its echo, the image stream, the transfer
// acknowledgement and the box's flash progress.
#include "update_dlg.h"

#include "afxdeadline.h"

#include <chrono>
#include <cstring>

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kDigestMarker[4] = {0x12, 0x34, 0x56, 0x78};
constexpr DWORD kDigestSize = 16; // bytes, digest and echo alike
constexpr int kEchoReads = 100;
constexpr milliseconds kEchoSettle{200}; // after a good echo
constexpr DWORD kBlockSize = 4096;       // bytes per stream write
constexpr milliseconds kCheckDelay{500}; // the stream's end to the check phase
constexpr int kAckReads = 500;
constexpr DWORD kReportSize = 2; // bytes, acknowledgement and progress report alike
constexpr std::uint8_t kAck[2] = {0xCC, 0x01};
constexpr std::uint8_t kReportMark = 0xDD;
constexpr unsigned kFlashDone = 99; // percent
// A stream write that gets no byte taken for this long finds a box that stopped reading (or an
// adapter that hangs). At the line rate a whole block goes out in about 0.36 s, and the driver's
// queue (a few KiB) empties as fast; a box that reads at all takes bytes many times within this
// limit, even one that pauses to write its flash, while a run that sits at one percentage for
// longer looks hung to the technician.
constexpr milliseconds kWriteStallLimit{5000};
static_assert(kWriteStallLimit >= 10 * line::ByteTime(kBlockSize),
              "the stall limit must leave a slow box ten block times");

// The causes of a failed transfer, under its message.
constexpr char kNoAcknowledgement[] = "No acknowledgement from the box.";

void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The stall limit holds for the stream's writes only: the search and the digest keep the port's
// own waits.
class CStreamWrites {
public:
    explicit CStreamWrites(CSerialPort& port) : m_port(port) {
        m_port.SetWriteStallLimit(kWriteStallLimit);
    }
    ~CStreamWrites() { m_port.SetWriteStallLimit(milliseconds::zero()); }
    CStreamWrites(const CStreamWrites&) = delete;
    CStreamWrites& operator=(const CStreamWrites&) = delete;

private:
    CSerialPort& m_port;
};

// Whether the last write gave up because the box took nothing; if so, the run fails with that
// cause.
bool BoxStoppedTaking(CUpdateDlg& dlg) {
    if (dlg.m_serial.GetLastIoError().nKind != CSerialIoError::Stalled) {
        return false;
    }
    dlg.m_sendFailure = RunOutcome::Transfer;
    dlg.m_strSendError.Format("The box stopped taking data: nothing was taken for %g s.",
                              std::chrono::duration<double>(kWriteStallLimit).count());
    return true;
}

// The payload and the filler, block by block, with the progress shown. *pWriteFailed: a write
// failed without ending the stream (a lost block shows up as a missing acknowledgement).
bool StreamImage(CUpdateDlg& dlg, bool* pWriteFailed) {
    const std::int32_t headerSize = static_cast<std::int32_t>(dlg.m_nHeaderLast) + 1;
    dlg.m_nImageSize -= headerSize;
    const auto payload = static_cast<DWORD>(dlg.m_nImageSize);
    const DWORD blocks = payload / kBlockSize;
    const std::uint8_t* stream = dlg.ImageBytes() + headerSize;
    const CStreamWrites limit(dlg.m_serial);
    DWORD nCount = 0;

    // A write only ends the stream when the line is gone or the box took nothing for too long.
    const auto write = [&](const std::uint8_t* p, DWORD n) {
        const BOOL written = dlg.m_serial.Write(p, n, &nCount);
        *pWriteFailed = !written || *pWriteFailed;
        dlg.m_nStreamSent += written ? n : 0;
        return written || !(dlg.LineLost() || BoxStoppedTaking(dlg));
    };
    dlg.m_bStreamBegun = true;
    for (DWORD k = 0; k < blocks; ++k) {
        if (!write(stream + kBlockSize * k, kBlockSize) || dlg.m_run.StopRequested()) {
            return false;
        }
        const int percent = static_cast<int>(100 * (k + 1) / (blocks + 1));
        dlg.m_ctlProgress.SetPos(percent);
        CString text;
        text.Format("Transfering File... %d%%", percent);
        dlg.m_ctlStatus.SetWindowText(text);
    }
    const DWORD rest = payload + kFillerSize - kBlockSize * blocks;
    if (!write(stream + kBlockSize * blocks, rest)) {
        return false;
    }
    dlg.m_ctlProgress.SetPos(100);
    dlg.m_ctlStatus.SetWindowText("File Transfer Completed !");
    return dlg.m_run.Pause(kCheckDelay);
}

// The box's acknowledgement of the whole stream. A write that failed before, or a read that
// failed now, names a lost line as the cause of a missing acknowledgement.
bool AwaitAcknowledgement(CUpdateDlg& dlg, bool writeFailed) {
    dlg.m_ctlStatus.SetWindowText("Check Transfered File ...");
    bool lineLost = writeFailed;
    DWORD nCount = 0;
    for (int i = 0; i < kAckReads; ++i) {
        std::uint8_t reply[kReportSize];
        const BOOL got = dlg.m_serial.Read(reply, kReportSize, &nCount);
        if (dlg.m_run.StopRequested() || (!got && dlg.LineLost())) {
            return false;
        }
        lineLost |= !got && nCount == line::kFailedRead;
        if (got && reply[0] == kAck[0] && reply[1] == kAck[1]) {
            return true;
        }
    }
    if (lineLost) {
        dlg.NoteLineLost();
    } else {
        dlg.m_strSendError = kNoAcknowledgement;
    }
    return false;
}

// The box's flash progress, until it reports completion or stops reporting for the limit.
bool FollowFlash(CUpdateDlg& dlg) {
    dlg.EnterPhase(RunPhase::Flash);
    dlg.m_ctlStatus.SetWindowText("Erasing flash ....");
    std::memset(dlg.m_rxBuf, 0, sizeof(dlg.m_rxBuf));
    const milliseconds reportLimit(dlg.m_nFlashReportLimitMs);
    CDeadline reportDue(reportLimit);
    unsigned shown = 0;
    bool readFailed = false; // since the last report
    DWORD nCount = 0;
    while (shown < kFlashDone) {
        const BOOL got = dlg.m_serial.Read(dlg.m_rxBuf, kReportSize, &nCount);
        if (dlg.m_run.StopRequested() || (!got && dlg.LineLost())) {
            return false;
        }
        readFailed |= !got && nCount == line::kFailedRead;
        if (got && dlg.m_rxBuf[0] == kReportMark) {
            reportDue.Restart(reportLimit);
            readFailed = false;
            if (dlg.m_rxBuf[1] > shown) {
                shown = dlg.m_rxBuf[1];
                CString text;
                text.Format("Updating ... %d%%", static_cast<int>(shown));
                dlg.m_ctlStatus.SetWindowText(text);
                dlg.m_ctlProgress.SetPos(static_cast<int>(shown));
            }
        } else if (reportDue.Expired()) {
            // A box that stopped reporting, or a port on which every read fails.
            if (readFailed || nCount == line::kFailedRead) {
                dlg.NoteLineLost();
            } else {
                dlg.m_sendFailure = RunOutcome::FlashLimit;
                dlg.m_strSendError.Format("The box stopped reporting flash progress for %g s.",
                                          std::chrono::duration<double>(reportLimit).count());
            }
            return false;
        }
    }
    return true;
}

} // namespace

int CUpdateDlg::SendDigest() {
    std::memset(m_txBuf, 0, sizeof(m_txBuf));
    std::memcpy(m_txBuf, kDigestMarker, sizeof(kDigestMarker));
    PutBigEndian32(m_txBuf + 4, m_nRangeStart);
    PutBigEndian32(m_txBuf + 8, m_nRangeEnd);
    PutBigEndian32(m_txBuf + 12, m_nImageCrc);

    DWORD nCount = 0;
    if (!m_serial.Write(m_txBuf, kDigestSize, &nCount)) {
        LineLost();
        return 0;
    }
    if (m_run.StopRequested()) {
        return 0;
    }
    for (int i = 0; i < kEchoReads; ++i) {
        std::uint8_t echo[kDigestSize];
        const BOOL got = m_serial.Read(echo, kDigestSize, &nCount);
        if (m_run.StopRequested() || (!got && LineLost())) {
            return 0;
        }
        if (got && std::memcmp(echo, m_txBuf, kDigestSize) == 0) {
            return m_run.Pause(kEchoSettle) ? 1 : 0;
        }
    }
    return 0;
}

bool CUpdateDlg::SendImage() {
    m_strSendError.Empty();
    bool writeFailed = false;
    if (!StreamImage(*this, &writeFailed) || !AwaitAcknowledgement(*this, writeFailed) ||
        !FollowFlash(*this)) {
        return false;
    }
    m_btnUpdate.EnableWindow(TRUE);
    m_btnSelect.EnableWindow(TRUE);
    return true;
}
