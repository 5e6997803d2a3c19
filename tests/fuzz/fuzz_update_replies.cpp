// Feeds arbitrary box replies (search reply, digest echo, acknowledgement, flash progress) to the
// update stages in the order a run meets them, over a serial line that is a byte buffer. No reply
// may crash a stage, make it read or write out of bounds, or let it claim a success that the
// replies did not give; the bytes the tool sends stay exactly those of the protocol.
#include "afxconsole.h"
#include "crc32.h"
#include "serial_replies.h"
#include "update_dlg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kPayloadSize = 9000;    // bytes: two whole stream blocks and a tail
constexpr std::size_t kHeaderSize = 29;       // bytes, H = 28
constexpr std::size_t kRequestSize = 14;      // bytes of a search request and its reply
constexpr std::size_t kDigestSize = 16;       // bytes of the digest and its echo
constexpr std::int32_t kMaxAttempts = 50;     // search requests at most
constexpr DWORD kFlashReportLimitMs = 120000; // the run's own limit, until the line goes silent

void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> UpdateFile() {
    std::vector<std::uint8_t> file(kHeaderSize + kPayloadSize);
    file[0] = static_cast<std::uint8_t>(kHeaderSize - 1);
    const std::uint8_t target[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::memcpy(file.data() + 1, target, sizeof(target));
    for (std::size_t i = 0; i < kPayloadSize; ++i) {
        file[kHeaderSize + i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    PutBigEndian32(file.data() + 9, 0x1000);
    PutBigEndian32(file.data() + 13, 0x1000 + static_cast<std::uint32_t>(kPayloadSize));
    PutBigEndian32(file.data() + 19,
                   Crc32(file.data() + kHeaderSize, static_cast<std::uint32_t>(kPayloadSize)));
    PutBigEndian32(file.data() + kHeaderSize - 4,
                   Crc32(file.data(), static_cast<std::uint32_t>(kHeaderSize - 5)));
    return file;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool Equal(const std::vector<std::uint8_t>& bytes, std::size_t offset, const std::uint8_t* p,
           std::size_t n) {
    return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, p, n) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> file = UpdateFile();
    static CUpdateDlg* dlg = [] {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        auto* d = new CUpdateDlg;
        afxconsole::CreateDialogWindow(*d);
        return d;
    }();
    afxconsole::ClearEvents();

    Check(dlg->LoadUpdateImage(file.data(), file.size()) != 0);
    dlg->m_nFlashReportLimitMs = kFlashReportLimitMs;
    // Once the replies are used up the line stays silent for good: nothing the stages wait for
    // can come any more, so the run is stopped rather than left to its time limits.
    Check(dlg->m_run.Begin());
    serial_replies::Set(data, size, [] { dlg->m_run.RequestStop(); });
    Check(dlg->m_serial.Open("COM1", line::kBaudRate) != 0);

    const auto& written = serial_replies::Written();
    const int found = dlg->SearchDevice();
    // Only whole search requests went out, each the same, and never more than allowed.
    Check(written.size() % kRequestSize == 0 && written.size() >= kRequestSize &&
          written.size() <= kRequestSize * kMaxAttempts);
    for (std::size_t at = 0; at < written.size(); at += kRequestSize) {
        Check(Equal(written, at, written.data(), kRequestSize));
    }
    Check(std::memcmp(written.data(), "TELVA0", 6) == 0 && written[13] == 0xAA &&
          Equal(written, 6, file.data() + 1, 7));
    const std::size_t searchBytes = written.size();

    bool updated = false;
    if (found) {
        const auto& reply = serial_replies::LastGoodRead();
        Check(reply.size() == kRequestSize && reply[13] == 0xBB);
        if (dlg->SendDigest()) {
            // The echo matched the digest, which is the header's range and image CRC.
            const std::uint8_t marker[] = {0x12, 0x34, 0x56, 0x78};
            Check(written.size() == searchBytes + kDigestSize &&
                  Equal(written, searchBytes, marker, 4) &&
                  Equal(written, searchBytes + 4, file.data() + 9, 8) &&
                  Equal(written, searchBytes + 12, file.data() + 19, 4));
            Check(serial_replies::LastGoodRead().size() == kDigestSize &&
                  Equal(written, searchBytes, serial_replies::LastGoodRead().data(), kDigestSize));
            updated = dlg->SendImage();
            // The stream is the payload and four zero bytes, whatever the box said.
            const std::size_t streamAt = searchBytes + kDigestSize;
            const std::uint8_t zeros[kFillerSize] = {};
            Check(written.size() == streamAt + kPayloadSize + kFillerSize &&
                  Equal(written, streamAt, file.data() + kHeaderSize, kPayloadSize) &&
                  Equal(written, streamAt + kPayloadSize, zeros, kFillerSize));
        }
    }
    if (updated) {
        // Success only after the box's own last report said the flash was done.
        const auto& last = serial_replies::LastGoodRead();
        Check(last.size() == 2 && last[0] == 0xDD && last[1] >= 99);
    }
    for (const auto& e : afxconsole::Events()) {
        Check(e.kind != afxconsole::Event::Position || (e.nValue >= 0 && e.nValue <= 100));
    }

    dlg->m_serial.Close();
    dlg->m_run.End();
    dlg->m_pImage.reset();
    return 0;
}
