// CRecordFile: the station's record file, one JSON line per box, appended so that a line is
// either whole on disk or not there at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace station {

// What an append did.
struct CAppendResult {
    bool ok = false;
    std::string reason;  // failed: the system's words ("No space left on device")
    std::string warning; // written, but something was mended on the way (the file was replaced)
};

// A file that records are appended to. Each line is one write to the end of the file, so that
// several processes may append to it at once (on a local disk) and their lines never interleave.
// A line always starts a line of its own: a file that ends in a fragment (a write cut short by a
// full disk, power lost) gets a line feed first. A write that fails is undone: the file is cut
// back to where it was, or, when that fails too, the next line starts fresh. A file deleted or
// replaced under the station is noticed and the path written again.
class CRecordFile {
public:
    CRecordFile() = default;
    ~CRecordFile();
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;

    // Opens (creates) the file for appending; false, with the system's reason, when it cannot.
    bool Open(const std::string& path, std::string& reason);
    bool IsOpen() const;
    const std::string& Path() const { return m_path; }
    // Appends `line` and a line feed in one write and flushes it to the disk.
    CAppendResult AppendLine(const std::string& line);
    // A file that ends in a torn line (a write cut short: power lost, a full disk) gets its line
    // feed now, so the torn part stays a line of its own; what was mended, in words, or empty
    // when the file ends whole.
    std::string MendTornEnd();

private:
    void Close();

    std::string m_path;
    void* m_handle = nullptr; // the OS's own handle; null while closed
};

// What the record file needs of the OS (record_file_posix.cpp, record_file_win32.cpp); the rest
// of CRecordFile is the same on every OS.
namespace record_file_os {
// Opens (creates) `path` for appending, readable by the station's user and group only; null
// with the system's reason when it cannot.
void* Open(const std::string& path, std::string& reason);
void Close(void* handle);
// Whether the open file is still the one `path` names (not deleted, not replaced).
bool SameFile(void* handle, const std::string& path);
// Whether the file's last byte is something other than a line feed (a fragment to close).
bool EndsInFragment(void* handle);
bool Size(void* handle, std::int64_t& size);
// Appends the bytes at the file's end in one write and flushes them to the disk; the system's
// reason when that failed (empty: written), `written` what went in all the same.
std::string Append(void* handle, const char* data, std::size_t size, std::int64_t& written);
// Cuts the file back to `size` bytes and flushes that.
void CutBack(void* handle, std::int64_t size);
} // namespace record_file_os

} // namespace station
