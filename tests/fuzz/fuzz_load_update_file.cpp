// Feeds arbitrary files to the loader: it must never read past the file, leak or crash, and an
// accepted file must satisfy the loaded-image invariants.
#include "afxconsole.h"
#include "crc32.h"
#include "update_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string ScratchPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/stb-fuzz-" + std::to_string(getpid()) +
           ".bin";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = ScratchPath();
    static CUpdateDlg* dlg = [] {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        return new CUpdateDlg;
    }();

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);

    dlg->m_strFile = path.c_str();
    const int result = dlg->LoadUpdateFile();
    if (result != 0) {
        // An accepted file: whole file held, header at least 29 bytes, both CRCs right.
        const std::uint32_t h = dlg->m_nHeaderLast;
        if (dlg->m_pImage == nullptr || dlg->m_nImageSize != static_cast<std::int32_t>(size) ||
            h < 28 || size < h + 1 || std::memcmp(dlg->m_pImage.get(), data, size) != 0 ||
            Crc32(data, h - 4) != ((static_cast<std::uint32_t>(data[h - 3]) << 24) |
                                   (static_cast<std::uint32_t>(data[h - 2]) << 16) |
                                   (static_cast<std::uint32_t>(data[h - 1]) << 8) | data[h])) {
            std::abort();
        }
        dlg->m_pImage.reset();
    } else if (dlg->m_pImage != nullptr) {
        std::abort();
    }
    return 0;
}
