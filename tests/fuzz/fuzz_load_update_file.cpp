// Feeds arbitrary update files, straight from memory, to the loader's checks: they must never
// read past the bytes, leak or crash, and an accepted file must satisfy the loaded-image
// invariants.
#include "afxconsole.h"
#include "crc32.h"
#include "update_dlg.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CUpdateDlg* dlg = [] {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        return new CUpdateDlg;
    }();
    // The loader's message boxes are recorded; one input's record is all that is kept.
    afxconsole::ClearEvents();

    const int result = dlg->LoadUpdateImage(data, size);
    if (result != 0) {
        // An accepted file: whole file held, header at least 29 bytes, both CRCs right, the
        // range inside the payload and its CRC right, no reason recorded.
        const std::uint32_t h = dlg->m_nHeaderLast;
        const auto be32 = [](const std::uint8_t* p) {
            return (static_cast<std::uint32_t>(p[0]) << 24) |
                   (static_cast<std::uint32_t>(p[1]) << 16) |
                   (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
        };
        if (dlg->m_pImage == nullptr || dlg->m_nImageSize != static_cast<std::int32_t>(size) ||
            h < 28 || size < h + 1 || std::memcmp(dlg->m_pImage.get(), data, size) != 0 ||
            Crc32(data, h - 4) != be32(data + h - 3) || dlg->m_nRangeEnd < dlg->m_nRangeStart ||
            dlg->m_nRangeEnd - dlg->m_nRangeStart > size - (h + 1) ||
            Crc32(data + h + 1, dlg->m_nRangeEnd - dlg->m_nRangeStart) != be32(data + 19) ||
            !dlg->m_strLoadError.IsEmpty()) {
            std::abort();
        }
        dlg->m_pImage.reset();
    } else if (dlg->m_pImage != nullptr) {
        std::abort();
    }
    return 0;
}
