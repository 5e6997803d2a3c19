// LoadUpdateFile: reads the update file whole, decodes its header and checks both CRC-32 values.
#include "crc32.h"
#include "update_dlg.h"

#include "afxfile.h"

#include <new>

namespace {

constexpr std::uint64_t kMaxFileSize = 0x400000; // bytes (4 MiB)
constexpr std::uint32_t kFillerSize = 4;         // bytes after the file data, sent to the box
constexpr std::uint32_t kDecodedFieldsSize = 23; // header bytes 0 to 22 hold the decoded fields
constexpr std::uint8_t kMinHeaderLast = 28;      // smallest index of the header's last byte

std::uint16_t BigEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

} // namespace

int CUpdateDlg::LoadUpdateFile() {
    CFile file;
    if (!file.Open(m_strFile, CFile::modeRead | CFile::shareExclusive | CFile::typeBinary)) {
        return 0;
    }
    // The whole 64-bit size: a file of 4 GiB and more must not pass as a small one.
    const std::uint64_t size = file.GetLength();
    if (size > kMaxFileSize) {
        return 0;
    }
    const auto fileSize = static_cast<std::uint32_t>(size);
    m_nImageSize = static_cast<std::int32_t>(fileSize);
    m_pImage.reset();

    // Value-initialised, so the filler bytes that follow the file data go out as zeros.
    m_pImage.reset(new (std::nothrow) std::uint8_t[fileSize + kFillerSize]());
    if (!m_pImage) {
        return 0;
    }
    DWORD nRead = 0;
    const BOOL readOk = file.Read(m_pImage.get(), fileSize, &nRead);
    file.Close();
    if (!readOk || nRead != fileSize || fileSize < kDecodedFieldsSize) {
        m_pImage.reset();
        return 0;
    }

    const std::uint8_t* p = m_pImage.get();
    m_nHeaderLast = p[0];
    m_targetId.nByte = p[1];
    m_targetId.nWords[0] = BigEndian16(p + 2);
    m_targetId.nWords[1] = BigEndian16(p + 4);
    m_targetId.nWords[2] = BigEndian16(p + 6);
    m_nRangeStart = BigEndian32(p + 9);
    m_nRangeEnd = BigEndian32(p + 13);
    m_nImageCrc = BigEndian32(p + 19);

    const std::uint32_t headerLast = m_nHeaderLast;
    const std::uint32_t headerSize = headerLast + 1;
    if (m_nHeaderLast < kMinHeaderLast || fileSize < headerSize) {
        m_pImage.reset();
        return 0;
    }

    // The header CRC covers offsets 0 to H - 5; offset H - 4 is covered by nothing.
    if (Crc32(p, headerLast - 4) != BigEndian32(p + headerLast - 3)) {
        AfxMessageBox("Check Head CRC Failed !!\n", MB_OK);
        m_pImage.reset();
        return 0;
    }

    // The range must lie inside the payload; the CRC never reads past the file's bytes.
    if (m_nRangeEnd < m_nRangeStart || m_nRangeEnd - m_nRangeStart > fileSize - headerSize) {
        m_pImage.reset();
        return 0;
    }
    if (Crc32(p + headerSize, m_nRangeEnd - m_nRangeStart) != m_nImageCrc) {
        AfxMessageBox("Check File CRC Failed !!\n", MB_OK);
        m_pImage.reset();
        return 0;
    }
    return 1;
}
