// The record file's appends, the same on every OS: the OS's part is only opening, writing,
// flushing and cutting back (record_file_os).
#include "record_file.h"

namespace station {

CRecordFile::~CRecordFile() {
    Close();
}

void CRecordFile::Close() {
    if (m_handle != nullptr) {
        record_file_os::Close(m_handle);
        m_handle = nullptr;
    }
}

bool CRecordFile::Open(const std::string& path, std::string& reason) {
    Close();
    void* handle = record_file_os::Open(path, reason);
    if (handle == nullptr) {
        return false;
    }
    m_path = path;
    m_handle = handle;
    return true;
}

bool CRecordFile::IsOpen() const {
    return m_handle != nullptr;
}

CAppendResult CRecordFile::AppendLine(const std::string& line) {
    CAppendResult result;
    if (m_path.empty()) {
        result.reason = "no record file";
        return result;
    }
    if (m_handle == nullptr || !record_file_os::SameFile(m_handle, m_path)) {
        const bool wasOpen = m_handle != nullptr;
        Close();
        void* handle = record_file_os::Open(m_path, result.reason);
        if (handle == nullptr) {
            return result;
        }
        m_handle = handle;
        if (wasOpen) {
            result.warning = "the record file was deleted or replaced; " + m_path +
                             " is written again from here on";
        }
    }
    std::string whole = line + "\n";
    if (record_file_os::EndsInFragment(m_handle)) {
        whole.insert(whole.begin(), '\n');
    }
    std::int64_t before = 0;
    const bool sized = record_file_os::Size(m_handle, before);
    // The one write goes to the end as a whole; a regular file only takes part of it when the
    // disk is full.
    std::int64_t written = 0;
    result.reason = record_file_os::Append(m_handle, whole.data(), whole.size(), written);
    if (result.reason.empty()) {
        result.ok = true;
        return result;
    }
    // Undo what went in, but only when it is the file's end: another station may have appended
    // a whole line of its own since. What cannot be undone is closed off by the next append.
    std::int64_t after = 0;
    if (sized && record_file_os::Size(m_handle, after) && after == before + written) {
        record_file_os::CutBack(m_handle, before);
    }
    return result;
}

std::string CRecordFile::MendTornEnd() {
    if (m_handle == nullptr || !record_file_os::EndsInFragment(m_handle)) {
        return std::string();
    }
    std::int64_t written = 0;
    const std::string reason = record_file_os::Append(m_handle, "\n", 1, written);
    if (!reason.empty()) {
        return m_path + " ends in a torn line (a write cut short) that could not be closed (" +
               reason + "); the next record closes it";
    }
    return m_path + " ended in a torn line (a write cut short); it is closed by a line feed and " +
           "kept on a line of its own";
}

} // namespace station
