// What the console front end needs from the operating system beyond the framework: the host's
// name, an append-only record file and the platform's port help.
#pragma once

#include <ctime>
#include <string>

namespace cli {

// The computer's name; empty when unknown.
std::string HostName();

// The UTC calendar time of `t`.
std::tm UtcCalendar(std::time_t t);

// The port names the help text describes, as they hold on this platform.
const char* PortHelp();

// A file that records are appended to. Each line is one write to the end of the file, so that
// several processes may append to it at once and their lines never interleave; it is on disk
// when AppendLine returns.
class CRecordFile {
public:
    CRecordFile() = default;
    ~CRecordFile();
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;

    // Opens (creates) the file for appending; false, with the system's reason, when it cannot.
    bool Open(const std::string& path, std::string& reason);
    bool IsOpen() const;
    // Appends `line` and a line feed in one write and flushes it to the disk.
    bool AppendLine(const std::string& line);

private:
    void* m_handle = nullptr; // the OS's own handle; null while closed
};

} // namespace cli
