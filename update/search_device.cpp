// SearchDevice: finds the box with the search request and tells a version refusal from silence.
#include "update_dlg.h"

#include <chrono>
#include <cstring>

namespace {

constexpr std::uint8_t kSearchMagic[6] = {'T', 'E', 'L', 'V', 'A', '0'};
constexpr std::uint8_t kRequestEnd = 0xAA;
constexpr DWORD kRequestSize = 14; // bytes, request and reply alike
constexpr std::uint8_t kBoxPresent = 0xBB;
constexpr std::uint8_t kVersionError = 0xCC;
constexpr std::int32_t kMaxAttempts = 50;
constexpr DWORD kReplyDelay = 200; // ms between the request and the read of its reply
constexpr DWORD kReopenDelay = 10; // ms after reopening the port
constexpr DWORD kBaudRate = 115200;
// Writes that keep failing (the port cannot be reopened, the adapter is gone) end the search.
constexpr std::chrono::seconds kFailedWriteLimit{15};

} // namespace

int CUpdateDlg::SearchDevice() {
    std::memset(m_txBuf, 0, sizeof(m_txBuf));
    std::memcpy(m_txBuf, kSearchMagic, sizeof(kSearchMagic));
    m_txBuf[6] = m_targetId.nByte;
    for (int i = 0; i < 3; ++i) {
        m_txBuf[7 + 2 * i] = static_cast<std::uint8_t>(m_targetId.nWords[i] >> 8);
        m_txBuf[8 + 2 * i] = static_cast<std::uint8_t>(m_targetId.nWords[i] & 0xFF);
    }
    m_txBuf[13] = kRequestEnd;

    m_ctlStatus.SetWindowText("Searching STB ...");
    m_nAttempts = 0;

    bool failingWrites = false;
    std::chrono::steady_clock::time_point firstFailedWrite;
    for (;;) {
        DWORD nCount = 0;
        if (m_serial.Write(m_txBuf, kRequestSize, &nCount)) {
            failingWrites = false;
            if (!m_run.Pause(kReplyDelay)) {
                return 0;
            }
            const BOOL gotReply = m_serial.Read(m_rxBuf, kRequestSize, &nCount);
            if (m_run.StopRequested()) {
                return 0;
            }
            if (gotReply && m_rxBuf[13] == kBoxPresent) {
                return 1;
            }
            if (gotReply && m_rxBuf[13] == kVersionError) {
                AfxWithdrawQuestion(this); // the run ends: asking to stop it no longer applies
                AfxMessageBox("STB Version Error!!", MB_OK);
                return 0;
            }
        } else {
            const auto now = std::chrono::steady_clock::now();
            if (!failingWrites) {
                failingWrites = true;
                firstFailedWrite = now;
            } else if (now - firstFailedWrite >= kFailedWriteLimit) {
                AfxWithdrawQuestion(this); // the run ends: asking to stop it no longer applies
                AfxMessageBox("Can not find STB !!", MB_OK);
                return 0;
            }
            m_nAttempts = 0;
            m_serial.Close();
            m_serial.Open(m_strPort, kBaudRate);
            if (!m_run.Pause(kReopenDelay)) {
                return 0;
            }
        }
        if (++m_nAttempts >= kMaxAttempts) {
            AfxWithdrawQuestion(this); // the run ends: asking to stop it no longer applies
            AfxMessageBox("Can not find STB !!", MB_OK);
            return 0;
        }
    }
}
