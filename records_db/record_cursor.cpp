// The cursor file: one small JSON object, replaced atomically.
#include "record_cursor.h"

#include "afxfd.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace recordsdb {

namespace {

// A descriptor closed with its scope.
class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    // Closes now, for the error close() may report.
    bool Close() {
        const int fd = m_fd;
        // Cleared before close(), so the destructor does not close the same number again, which
        // may by then belong to another file. Call it only on an open descriptor.
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

// The folder part of a path, for the flush after the rename: "a/b" gives "a", "b" gives "." and
// "/b" gives "/".
std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string CursorPath(const std::string& recordPath) {
    return recordPath + ".db-cursor";
}

bool LoadCursor(const std::string& path, CRecordCursor& cursor, std::string& error) {
    // Reset first, so a missing file yields offset 0 and an empty id, and a failure leaves no old
    // values behind.
    cursor = CRecordCursor();
    CFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(file.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        // The size bound keeps a wrong, huge file from being read whole into memory.
        if (n == 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The false turns off exceptions: bad text, an empty file included, gives a discarded value
    // and is reported as an error, not taken as the start. A negative or fractional offset fails
    // is_number_unsigned.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("offset") ||
        !j["offset"].is_number_unsigned() || !j.contains("last_id") || !j["last_id"].is_string()) {
        error = path + " is not a cursor of the records uploader";
        return false;
    }
    cursor.offset = j["offset"].get<std::uint64_t>();
    cursor.lastId = j["last_id"].get<std::string>();
    return true;
}

bool SaveCursor(const std::string& path, const CRecordCursor& cursor, std::string& error) {
    // Beside the cursor, so the rename stays within one file system and can be atomic.
    const std::string temporary = path + ".tmp";
    const std::string text =
        nlohmann::json{{"offset", cursor.offset}, {"last_id", cursor.lastId}}.dump() + "\n";
    // Made afresh, so a temporary left behind does not lend it its mode; private as the records.
    unlink(temporary.c_str());
    CFd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    // The data must be on the disk before the rename, or a crash could leave the cursor's name on
    // an incomplete file. The order also means Close() is reached only with a valid descriptor.
    if (file.Get() < 0 || !AfxWriteAll(file.Get(), text) || fsync(file.Get()) != 0 ||
        !file.Close()) {
        // The reason is taken before unlink, which may change errno.
        error = temporary + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself is only durable once the folder is on the disk.
    CFd folder(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here comes after the rename, so false does not mean that the old cursor is still
    // in place.
    if (folder.Get() < 0 || fsync(folder.Get()) != 0) {
        error = Folder(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace recordsdb
