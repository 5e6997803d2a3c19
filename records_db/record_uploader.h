// CRecordUploader: sends a station's record file to the records database. The file is the
// outbox: a cursor beside it says how far the database has every record; what lies after it
// goes in batches, each one transaction whose duplicates the primary key absorbs, and only then
// does the cursor move. A database that is down, slow or refusing is tried again with a growing
// pause; the station that writes the file never waits for any of it.
#pragma once

#include "pg_connection.h"
#include "record_cursor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace recordsdb {

using namespace std::chrono_literals;

struct CUploaderOptions {
    std::string recordPath;
    std::string uri;                                // checked with CheckRecordsUri
    std::size_t batch = 500;                        // records per transaction
    std::chrono::milliseconds look = 500ms;         // the file is looked at this often
    std::chrono::milliseconds backoffFirst = 500ms; // first pause after a failure
    std::chrono::milliseconds backoffMax = 10s;     // the pause grows up to this
    std::chrono::milliseconds connectLimit = 10s;   // a connection that takes longer fails
    std::chrono::milliseconds statementLimit = 60s; // a batch unanswered this long: again
    // The station's own key, kept in stb_station_keys with the first batch (empty: none).
    std::string stationName;
    std::string keyId;
    std::string publicKey; // its key file's base64 line
    // Seams for tests, called on the uploader's thread around a batch's COMMIT.
    std::function<void()> beforeCommit;
    std::function<void()> afterCommit;
};

struct CUploaderStatus {
    bool connected = false;
    std::size_t pending = 0;           // records in the file after the cursor
    std::string oldestPending;         // the first of them: its time_end; empty: none or unknown
    std::uint64_t uploaded = 0;        // records this uploader saw into the database
    std::uint64_t inserted = 0;        // of them, those the database did not have yet
    std::uint64_t skipped = 0;         // lines passed over that are not records
    std::uint64_t refused = 0;         // records the database would not take (passed over)
    std::string fault;                 // why records do not go in now; empty while they do
    std::string warning;               // the last record passed over, and why
    std::uint64_t turns = 0;           // turns taken
    std::uint64_t connectFailures = 0; // connections tried in vain
};

class CRecordUploader {
public:
    explicit CRecordUploader(CUploaderOptions options);
    ~CRecordUploader();
    CRecordUploader(const CRecordUploader&) = delete;
    CRecordUploader& operator=(const CRecordUploader&) = delete;

    // Runs the uploader on a thread of its own until Stop (or destruction).
    void Start();
    // Ends the thread; a batch under way is given up (and sent again next time).
    void Stop();
    // Any thread.
    CUploaderStatus Status() const;
    // Waits until the database has every record the file holds now; false after `limit`, or as
    // soon as a connection tried now (not after the pause between tries) fails.
    bool WaitCaughtUp(std::chrono::milliseconds limit);

    // Without a thread: uploads the whole file and returns; false (the reason in Status().fault)
    // when the first connection fails or the database is gone for longer than `patience`.
    bool UploadAll(std::chrono::milliseconds patience);

private:
    enum class Turn { More, Idle, Fault };
    struct CBatch;

    Turn TakeTurn();
    void Run();
    // Opens the record file again when it was replaced, and counts what came since last time.
    bool Look();
    // Whether the line ending at the cursor is still the one it names; else from the start.
    void Resync();
    void Scan();
    // Whether the record file's name still leads to the file the descriptor holds.
    bool SameFile() const;
    void FindOldestPending();
    bool EnsureConnected();
    bool ReadBatch(std::size_t records, CBatch& batch);
    Turn SendBatch();
    void Advance(const CBatch& batch);
    // In the batch's transaction: the heads its signed records move on, and the station's key.
    CPgResult StoreSeals(const CBatch& batch);
    void Failure(const std::string& fault);
    // The record file could not be read (errno says why).
    void FileFailure();
    void Rollback();
    // Waits for `wait`, or less when woken or stopped.
    void Pause(std::chrono::milliseconds wait);
    void Publish();

    CUploaderOptions m_options;
    std::string m_cursorPath;

    // Stop and nudge: pipes, so that a poll ends on them.
    int m_stopPipe[2] = {-1, -1};
    int m_nudgePipe[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_wanted{0};
    std::thread m_thread;

    // The uploader's own (its thread, or UploadAll's caller).
    CPgConnection m_db;
    int m_fd = -1;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    bool m_synced = false;
    bool m_fileFault = false; // the fault shown is the record file's
    CRecordCursor m_cursor;
    std::uint64_t m_scanOffset = 0; // lines before this byte are counted
    std::size_t m_pending = 0;
    std::uint64_t m_oldestAt = ~0ull; // the cursor offset m_own.oldestPending was read at
    bool m_keyStored = false;         // the station's key is in stb_station_keys
    std::size_t m_oneByOne = 0;       // lines to send one at a time, to find the one refused
    std::chrono::milliseconds m_backoff{0};
    std::chrono::steady_clock::time_point m_retryAt{};
    CUploaderStatus m_own;

    mutable std::mutex m_statusMutex;
    std::condition_variable m_statusChanged;
    CUploaderStatus m_status;
    std::uint64_t m_scannedFor = 0; // the m_wanted a finished turn answered
    std::uint64_t m_triedFor = 0;   // the m_wanted a connection was tried for (its own thread)
};

} // namespace recordsdb
