// LoadUpdateFile: reads the update file whole; LoadUpdateImage: the same checks on bytes already
// in memory. Both decode the header and check both CRC-32 values in one place.
#include "crc32.h"
#include "update_dlg.h"

#include "afxfile.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::uint64_t kMaxFileSize = 0x400000; // bytes (4 MiB)
constexpr std::uint32_t kDecodedFieldsSize = 23; // header bytes 0 to 22 hold the decoded fields
constexpr std::uint8_t kMinHeaderLast = 28;      // smallest index of the header's last byte

std::uint16_t BigEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// 5000000000 -> "5,000,000,000": sizes are read by people.
std::string Grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), 1, ',');
    }
    return digits;
}

CString ReasonFor(const CFileException& error) {
    switch (error.m_cause) {
    case CFileException::fileNotFound:
        return "no such file";
    case CFileException::accessDenied:
        return "permission denied";
    case CFileException::isDirectory:
        return "is a directory";
    case CFileException::notRegularFile:
        return "is not a regular file";
    case CFileException::sharingViolation:
        return "locked by another program";
    case CFileException::none:
    case CFileException::genericException:
        break;
    }
    CString reason;
    reason.Format("could not be opened (system error %ld)", error.m_lOsError);
    return reason;
}

// Takes a fresh buffer for nSize bytes of file plus the filler; false (with the reason) when the
// size is over the limit or memory is short. Any earlier buffer is released first.
bool HoldImage(CUpdateDlg& dlg, std::uint64_t nSize) {
    if (nSize > kMaxFileSize) {
        dlg.m_strLoadError =
            ("is " + Grouped(nSize) + " bytes; the largest update file is " + Grouped(kMaxFileSize))
                .c_str();
        return false;
    }
    const auto fileSize = static_cast<std::uint32_t>(nSize);
    dlg.m_nImageSize = static_cast<std::int32_t>(fileSize);
    dlg.m_pImage.reset();
    // Value-initialised, so the filler bytes that follow the file data go out as zeros.
    dlg.m_pImage.reset(new (std::nothrow) std::uint8_t[fileSize + kFillerSize]());
    if (!dlg.m_pImage) {
        dlg.m_strLoadError = "not enough memory";
        return false;
    }
    return true;
}

int Reject(CUpdateDlg& dlg, LPCTSTR reason) {
    dlg.m_strLoadError = reason;
    dlg.m_pImage.reset();
    return 0;
}

// Decodes and checks the held buffer of m_nImageSize file bytes; releases it on any failure.
int DecodeImage(CUpdateDlg& dlg) {
    const auto fileSize = static_cast<std::uint32_t>(dlg.m_nImageSize);
    if (fileSize < kDecodedFieldsSize) {
        return Reject(dlg, "too short for its header");
    }
    const std::uint8_t* p = dlg.m_pImage.get();
    dlg.m_nHeaderLast = p[0];
    dlg.m_targetId.nByte = p[1];
    dlg.m_targetId.nWords[0] = BigEndian16(p + 2);
    dlg.m_targetId.nWords[1] = BigEndian16(p + 4);
    dlg.m_targetId.nWords[2] = BigEndian16(p + 6);
    dlg.m_nRangeStart = BigEndian32(p + 9);
    dlg.m_nRangeEnd = BigEndian32(p + 13);
    dlg.m_nImageCrc = BigEndian32(p + 19);

    const std::uint32_t headerLast = dlg.m_nHeaderLast;
    const std::uint32_t headerSize = headerLast + 1;
    if (dlg.m_nHeaderLast < kMinHeaderLast) {
        CString reason;
        reason.Format("declares a %u-byte header; the smallest is %u bytes", headerSize,
                      kMinHeaderLast + 1u);
        return Reject(dlg, reason);
    }
    if (fileSize < headerSize) {
        return Reject(dlg, "too short for its header");
    }

    // The header CRC covers offsets 0 to H - 5; offset H - 4 is covered by nothing. Its own
    // message says what failed, so no reason line follows it.
    if (Crc32(p, headerLast - 4) != BigEndian32(p + headerLast - 3)) {
        AfxMessageBox("Check Head CRC Failed !!\n", MB_OK);
        return Reject(dlg, "");
    }

    // The range must lie inside the payload; the CRC never reads past the file's bytes.
    if (dlg.m_nRangeEnd < dlg.m_nRangeStart ||
        dlg.m_nRangeEnd - dlg.m_nRangeStart > fileSize - headerSize) {
        return Reject(dlg, "its range does not lie within the file");
    }
    if (Crc32(p + headerSize, dlg.m_nRangeEnd - dlg.m_nRangeStart) != dlg.m_nImageCrc) {
        AfxMessageBox("Check File CRC Failed !!\n", MB_OK);
        return Reject(dlg, "");
    }
    return 1;
}

} // namespace

CString CUpdateDlg::LoadFailedMessage() const {
    return m_strLoadError.IsEmpty() ? CString("Open File Failed !!")
                                    : "Open File Failed !!\n" + m_strLoadError;
}

int CUpdateDlg::LoadUpdateFile() {
    m_strLoadError.Empty();
    CFile file;
    CFileException error;
    if (!file.Open(m_strFile, CFile::modeRead | CFile::shareExclusive | CFile::typeBinary,
                   &error)) {
        m_strLoadError = ReasonFor(error);
        return 0;
    }
    // The whole 64-bit size: a file of 4 GiB and more must not pass as a small one.
    if (!HoldImage(*this, file.GetLength())) {
        return 0;
    }
    const auto fileSize = static_cast<DWORD>(m_nImageSize);
    DWORD nRead = 0;
    const BOOL readOk = file.Read(m_pImage.get(), fileSize, &nRead);
    file.Close();
    if (!readOk || nRead != fileSize) {
        return Reject(*this, "could not be read");
    }
    if (m_pfnCheckFile) {
        std::string reason;
        if (!m_pfnCheckFile(m_pImage.get(), fileSize, reason)) {
            return Reject(*this, reason.c_str());
        }
    }
    return DecodeImage(*this);
}

int CUpdateDlg::LoadUpdateImage(const std::uint8_t* pData, std::size_t nSize) {
    m_strLoadError.Empty();
    if (!HoldImage(*this, nSize)) {
        return 0;
    }
    if (nSize > 0) {
        std::memcpy(m_pImage.get(), pData, nSize);
    }
    return DecodeImage(*this);
}
