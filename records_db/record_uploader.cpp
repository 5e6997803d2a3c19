// The uploader: cursor, file, batches and the pauses between tries.
#include "record_uploader.h"

#include "record_reader.h"
#include "record_row.h"
#include "records_schema.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace recordsdb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024; // how far past the cursor the oldest is looked for

// An empty line is blank too. Scan and ReadBatch both leave out blank lines by this test; if they
// differed, m_pending would not come down to zero with the last batch.
bool Blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// The id the reader's line stands for in the cursor: its record's, or one made from a foreign
// line's text.
std::string LineId(const records::CRecordReader& reader) {
    // Must give the same id that ReadBatch puts into CBatch::lastId for the line, or Resync would
    // not know its own cursor again and would send the whole file.
    CRecordRow row;
    return RecordRowOf(reader.Line(), reader.Fields(), row)
               ? row.Id()
               : StableRecordId(std::string(reader.Line()));
}

// Reads on after short reads and signals. At the end of the file or on an error it gives what it
// has, so true does not mean `size` bytes: the caller has to compare the length.
bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, &out[done], size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return done > 0 || size == 0;
}

// The insert of n rows: placeholders only; every value goes as a parameter.
std::string InsertSql(std::size_t rows) {
    std::string sql = "INSERT INTO stb_records (";
    for (std::size_t c = 0; c < kColumnCount; ++c) {
        sql += (c == 0 ? "" : ", ") + std::string(kColumnNames[c]);
    }
    sql += ") VALUES ";
    std::size_t n = 1;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            sql += (c == 0 ? "$" : ", $") + std::to_string(n++);
        }
        sql += ")";
    }
    sql += " ON CONFLICT (id) DO NOTHING";
    return sql;
}

// SQLSTATE classes of a row the database will never take as it is: data exceptions and
// integrity violations (a duplicate id is none: ON CONFLICT takes it).
bool RowRefused(const std::string& sqlState) {
    return sqlState.compare(0, 2, "22") == 0 || sqlState.compare(0, 2, "23") == 0;
}

} // namespace

// What ReadBatch took from the file and what Advance needs to move the cursor over it. `end` and
// `lastId` belong to the same line, never a blank one, because Resync later reads the line that
// ends at the cursor and compares its id.
struct CRecordUploader::CBatch {
    std::vector<CRecordRow> rows;
    std::size_t lines = 0;   // lines consumed (records and foreign lines; blank lines are not)
    std::size_t skipped = 0; // of them, foreign lines
    std::uint64_t end = 0;   // the offset after the last line consumed
    std::string lastId;
};

CRecordUploader::CRecordUploader(CUploaderOptions options)
    : m_options(std::move(options)), m_cursorPath(CursorPath(m_options.recordPath)) {
    // Nonblocking, so that a writer does not hang on a full pipe and Pause can read the nudges
    // until none is left. Where a pipe cannot be made its ends stay -1; poll passes over negative
    // descriptors, and Pause then lasts its full time.
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
    }
    if (pipe2(m_nudgePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_nudgePipe[0] = m_nudgePipe[1] = -1;
    }
    m_db.SetStopFd(m_stopPipe[0]);
}

CRecordUploader::~CRecordUploader() {
    // The thread uses the connection and the descriptors, so it must have ended before they are
    // closed.
    Stop();
    m_db.Close();
    for (int fd : {m_stopPipe[0], m_stopPipe[1], m_nudgePipe[0], m_nudgePipe[1], m_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void CRecordUploader::Start() {
    if (!m_thread.joinable()) {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
}

void CRecordUploader::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // The flag is set before the byte is written, so that Run finds it set when the byte ends its
    // pause.
    m_stop = true;
    const char byte = 's';
    (void)!write(m_stopPipe[1], &byte, 1);
    m_thread.join();
}

CUploaderStatus CRecordUploader::Status() const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_status;
}

// Raises m_wanted and waits for a turn that began after that: TakeTurn notes the number at its
// start and hands it on in m_scannedFor. An older status with nothing pending is thus not taken
// for an answer about records written just now. It needs turns taken on another thread; without
// them it waits out the limit.
bool CRecordUploader::WaitCaughtUp(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_statusMutex);
    const std::uint64_t failures = m_status.connectFailures;
    const std::uint64_t want = ++m_wanted;
    const char byte = 'n';
    (void)!write(m_nudgePipe[1], &byte, 1);
    const auto caughtUp = [&] {
        return m_scannedFor >= want && m_status.pending == 0 && m_status.connected;
    };
    // A failed connection ends the wait early, but only one counted after this call began.
    m_statusChanged.wait_for(lock, limit, [&] {
        return caughtUp() ||
               (m_scannedFor >= want && !m_status.connected && m_status.connectFailures > failures);
    });
    return caughtUp();
}

void CRecordUploader::Run() {
    while (!m_stop) {
        const Turn turn = TakeTurn();
        if (m_stop) {
            break;
        }
        if (turn == Turn::More) {
            continue;
        }
        auto wait = m_options.look;
        if (turn == Turn::Fault) {
            // The pause after a fault is cut to `look`, so the file is still counted while a
            // longer backoff runs: with 500 ms and a backoff of 10 s, about twice a second.
            // EnsureConnected leaves a closed connection alone until m_retryAt.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now());
            // m_retryAt may have passed already, and poll takes a negative time as no limit at
            // all; hence at least one millisecond.
            wait = std::max(std::min(wait, left), std::chrono::milliseconds(1));
        }
        Pause(wait);
    }
}

// Takes the same turns as Run, on the caller's thread. m_own, the cursor and the connection have
// no lock, so it must not be called while the thread of Start runs.
bool CRecordUploader::UploadAll(std::chrono::milliseconds patience) {
    bool everConnected = false;
    auto progressAt = Clock::now();
    std::uint64_t uploaded = 0;
    for (;;) {
        const Turn turn = TakeTurn();
        everConnected = everConnected || m_own.connected;
        // Progress is a line dealt with in any way: uploaded, skipped or refused. Records the
        // database had already are in `uploaded` too, so sending an old file again is progress.
        // Each change starts the patience anew; a new connection alone does not.
        if (m_own.uploaded + m_own.skipped + m_own.refused != uploaded) {
            uploaded = m_own.uploaded + m_own.skipped + m_own.refused;
            progressAt = Clock::now();
        }
        if (turn == Turn::Idle) {
            return m_pending == 0;
        }
        if (turn == Turn::Fault) {
            // Before the first connection any fault ends the upload at once; after it, only a time
            // without progress longer than the patience.
            if (!everConnected || Clock::now() - progressAt > patience) {
                return false;
            }
            Pause(std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now()),
                std::chrono::milliseconds(1)));
        }
    }
}

void CRecordUploader::Pause(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{m_stopPipe[0], POLLIN, 0}, {m_nudgePipe[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait.count())) > 0 && (fds[1].revents & POLLIN) != 0) {
        char bytes[64];
        // Takes all waiting nudges at once, so several callers cause one early turn. The loop ends
        // because the pipe is nonblocking.
        while (read(m_nudgePipe[0], bytes, sizeof bytes) > 0) {
        }
    }
}

void CRecordUploader::FindOldestPending() {
    if (m_pending == 0) {
        m_own.oldestPending.clear();
        // A value no cursor offset has, so the next pending record is looked up afresh.
        m_oldestAt = ~0ull;
        return;
    }
    // The file is read for this once for each place of the cursor, not at every turn. When nothing
    // is found, the time stays empty until the cursor moves.
    if (m_oldestAt == m_cursor.offset || m_fd < 0) {
        return;
    }
    // The first record after the cursor, among the lines of the next quarter megabyte.
    m_oldestAt = m_cursor.offset;
    m_own.oldestPending.clear();
    records::CRecordReader reader;
    std::string reason;
    if (!reader.Open(m_options.recordPath, reason, m_cursor.offset)) {
        return;
    }
    while (reader.Next() && reader.End() - m_cursor.offset <= kChunk) {
        const records::CLineFields& fields = reader.Fields();
        if (fields.IsObject() && fields.IsString(records::Field::TimeEnd)) {
            m_own.oldestPending = fields.Text(records::Field::TimeEnd);
            return;
        }
    }
}

void CRecordUploader::Publish() {
    FindOldestPending();
    m_own.pending = m_pending;
    m_own.connected = m_db.IsOpen();
    ++m_own.turns;
    {
        // m_own is worked on without a lock by the thread that takes the turns; only this copy is
        // shared, so Status gets the values of one finished turn.
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_status = m_own;
    }
    m_statusChanged.notify_all();
}

CRecordUploader::Turn CRecordUploader::TakeTurn() {
    // Read before the file is looked at: a wish that comes during the turn may concern lines Scan
    // has already missed, and is left to the next turn.
    const std::uint64_t answering = m_wanted.load();
    Turn turn = Turn::Idle;
    // The file comes before the database, so `pending` keeps counting while no connection can be
    // made.
    if (!Look()) {
        turn = Turn::Fault;
    } else if (!EnsureConnected()) {
        turn = Turn::Fault;
    } else if (m_pending > 0) {
        turn = SendBatch();
    }
    if (turn == Turn::Idle && !m_db.IsOpen()) {
        turn = Turn::Fault;
    }
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        // A turn that ends with More has not yet dealt with the whole file; its 0 leaves
        // m_scannedFor as it was. The maximum keeps the number from going back.
        m_scannedFor = std::max(m_scannedFor, turn == Turn::More ? 0 : answering);
    }
    Publish();
    return turn;
}

bool CRecordUploader::Look() {
    struct stat named {};
    if (stat(m_options.recordPath.c_str(), &named) != 0) {
        // Only a file not opened yet may be missing. One that vanishes after it was opened is a
        // fault, and its descriptor is kept.
        if (errno == ENOENT && m_fd < 0) {
            // No record yet: the station makes the file with its first box.
            return true;
        }
        FileFailure();
        return false;
    }
    // Device and inode together name a file, so another file put under the same name is noticed
    // even when it has the same size.
    if (m_fd < 0 || static_cast<std::uint64_t>(named.st_dev) != m_device ||
        static_cast<std::uint64_t>(named.st_ino) != m_inode) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = open(m_options.recordPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            FileFailure();
            return false;
        }
        struct stat opened {};
        // The identity is taken from the descriptor, not from the stat above, since the name may
        // have come to mean another file in between.
        fstat(m_fd, &opened);
        m_device = static_cast<std::uint64_t>(opened.st_dev);
        m_inode = static_cast<std::uint64_t>(opened.st_ino);
        m_synced = false;
    }
    if (!m_synced) {
        Resync();
    }
    struct stat now {};
    if (fstat(m_fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < m_scanOffset) {
        // Cut back under us: start again (the database keeps every record once).
        m_cursor = CRecordCursor();
        m_scanOffset = 0;
        m_pending = 0;
    }
    Scan();
    if (m_fileFault) {
        // Readable again: that fault is over (the database's own are cleared by the database).
        m_fileFault = false;
        m_own.fault.clear();
    }
    return true;
}

void CRecordUploader::Resync() {
    m_synced = true;
    std::string error;
    if (!LoadCursor(m_cursorPath, m_cursor, error)) {
        m_own.warning = error + "; the file is sent again from its start";
        m_cursor = CRecordCursor();
    }
    struct stat st {};
    bool same = m_cursor.offset == 0;
    if (!same && fstat(m_fd, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) >= m_cursor.offset) {
        // The line that ends at the cursor (its line feed is the byte before it): where it
        // starts is looked for backward, and the reader reads it from there.
        const std::uint64_t back = std::min<std::uint64_t>(m_cursor.offset, 1u << 20);
        std::string tail;
        if (ReadAt(m_fd, m_cursor.offset - back, static_cast<std::size_t>(back), tail) &&
            tail.size() == back && !tail.empty() && tail.back() == '\n') {
            const std::size_t feed =
                tail.size() < 2 ? std::string::npos : tail.rfind('\n', tail.size() - 2);
            const std::uint64_t start =
                m_cursor.offset - back + (feed == std::string::npos ? 0 : feed + 1);
            records::CRecordReader reader;
            std::string reason;
            // The line must end exactly at the cursor and have the stored id; the size of the file
            // alone would not tell another file of similar length from this one.
            same = reader.Open(m_options.recordPath, reason, start) && reader.Next() &&
                   reader.End() == m_cursor.offset && LineId(reader) == m_cursor.lastId;
        }
    }
    if (!same) {
        // Another file under the same name: all of it goes (what is there already stays once).
        m_cursor = CRecordCursor();
    }
    // Counting starts anew at the cursor, so that m_pending covers just the lines after it.
    m_scanOffset = m_cursor.offset;
    m_pending = 0;
}

// Counts from m_scanOffset on, so each look reads only what was added. Both members change after
// the SameFile test: the reader opened the name, and its count must not be mixed with that of the
// file held in m_fd.
void CRecordUploader::Scan() {
    if (m_fd < 0) {
        return;
    }
    records::CRecordReader reader;
    std::string reason;
    if (!reader.Open(m_options.recordPath, reason, m_scanOffset)) {
        return;
    }
    std::size_t lines = 0;
    while (reader.Next()) {
        lines += Blank(reader.Line()) ? 0 : 1;
    }
    if (!SameFile()) {
        // Replaced since the look: counted in the file that is there, at the next look.
        return;
    }
    m_pending += lines;
    m_scanOffset = reader.End();
}

// The readers open the file by name while m_fd holds the one that was looked at. Scan and
// ReadBatch ask this after reading, before they use what they read.
bool CRecordUploader::SameFile() const {
    struct stat named {};
    return stat(m_options.recordPath.c_str(), &named) == 0 &&
           static_cast<std::uint64_t>(named.st_dev) == m_device &&
           static_cast<std::uint64_t>(named.st_ino) == m_inode;
}

bool CRecordUploader::EnsureConnected() {
    // An open connection counts as ready, with its limits set and its schema there. That is why a
    // failure in either step below closes it again: otherwise the next turn would skip them.
    if (m_db.IsOpen()) {
        return true;
    }
    // Someone waiting for the records is worth a try now, not after the pause.
    const std::uint64_t wanted = m_wanted.load();
    if (Clock::now() < m_retryAt && wanted == m_triedFor) {
        return false;
    }
    // Noted before the try, so one call of WaitCaughtUp gets one try ahead of time and further
    // turns keep to the pause.
    m_triedFor = wanted;
    std::string error;
    if (!m_db.Connect(m_options.uri, m_options.connectLimit, error)) {
        ++m_own.connectFailures;
        Failure("cannot connect to the records database: " + error);
        return false;
    }
    // The server ends a statement we gave up on by itself, and a transaction left open by a
    // connection that vanished: what it held does not stand in the way of the batch sent again.
    const std::string limitMs = std::to_string(m_options.statementLimit.count());
    const CPgResult limits =
        m_db.Exec("SELECT set_config('statement_timeout', $1, false), "
                  "set_config('idle_in_transaction_session_timeout', $1, false)",
                  {limitMs.c_str()}, {25}, m_options.statementLimit);
    if (!limits.ok) {
        // Counted like a failed connection, so that WaitCaughtUp gives up here too.
        ++m_own.connectFailures;
        m_db.Close();
        Failure("the records database: " + limits.message);
        return false;
    }
    if (!EnsureSchema(m_db, m_options.statementLimit, error)) {
        ++m_own.connectFailures;
        m_db.Close();
        Failure(error);
        return false;
    }
    m_own.fault.clear();
    return true;
}

void CRecordUploader::FileFailure() {
    Failure("cannot read " + m_options.recordPath + ": " + std::strerror(errno));
    m_fileFault = true;
}

// Doubles the pause from failure to failure: by default 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s each
// time. Only a committed batch sets it back to zero, not a mere connection.
void CRecordUploader::Failure(const std::string& fault) {
    m_own.fault = fault;
    m_backoff = m_backoff.count() == 0 ? m_options.backoffFirst
                                       : std::min(m_backoff * 2, m_options.backoffMax);
    m_retryAt = Clock::now() + m_backoff;
}

// After an error PostgreSQL refuses further statements in the transaction until it is rolled back.
void CRecordUploader::Rollback() {
    if (m_db.IsOpen()) {
        m_db.ExecScript("ROLLBACK", m_options.statementLimit);
    }
}

// Collects up to `records` records from the cursor on. Foreign lines between them go along without
// counting towards that number, but are in `lines`. An empty batch with true means there is
// nothing to send in this turn.
bool CRecordUploader::ReadBatch(std::size_t records, CBatch& batch) {
    batch.end = m_cursor.offset;
    records::CRecordReader reader;
    std::string reason;
    if (!reader.Open(m_options.recordPath, reason, m_cursor.offset)) {
        return false;
    }
    while (batch.rows.size() < records && reader.Next()) {
        // Lines past m_scanOffset are not in m_pending yet; Advance would take them off a count
        // they were never added to.
        if (reader.End() > m_scanOffset) {
            // Not counted yet: the next turn's.
            break;
        }
        const std::string_view line = reader.Line();
        if (Blank(line)) {
            continue;
        }
        ++batch.lines;
        batch.end = reader.End();
        CRecordRow row;
        if (RecordRowOf(line, reader.Fields(), row)) {
            // The id is copied before the row is moved, since the move leaves the row's strings
            // unspecified.
            batch.lastId = row.Id();
            batch.rows.push_back(std::move(row));
        } else {
            batch.lastId = StableRecordId(std::string(line));
            ++batch.skipped;
        }
        // While a refused record is looked for, each turn takes a single line, foreign ones
        // included, so that m_oneByOne goes down line by line.
        if (m_oneByOne > 0) {
            break;
        }
    }
    if (reader.Failed()) {
        return false;
    }
    if (!SameFile()) {
        // The reader opens by name: a file replaced since the look is sent from the next look on.
        batch = CBatch();
    }
    return true;
}

CRecordUploader::Turn CRecordUploader::SendBatch() {
    CBatch batch;
    if (!ReadBatch(m_oneByOne > 0 ? 1 : m_options.batch, batch)) {
        FileFailure();
        return Turn::Fault;
    }
    if (batch.lines == 0) {
        return Turn::Idle;
    }
    // Foreign lines alone need no transaction; the cursor just passes them.
    if (batch.rows.empty()) {
        Advance(batch);
        return Turn::More;
    }
    // The pointers lead into the strings of batch.rows, so the batch must not change before the
    // insert returns. A null pointer stands for NULL.
    std::vector<const char*> values;
    values.reserve(batch.rows.size() * kColumnCount);
    std::vector<unsigned int> types;
    types.reserve(values.capacity());
    for (const CRecordRow& row : batch.rows) {
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            values.push_back(row.values[c] ? row.values[c]->c_str() : nullptr);
            types.push_back(kColumnTypes[c]);
        }
    }
    const auto limit = m_options.statementLimit;
    CPgResult result = m_db.ExecScript("BEGIN", limit);
    long long inserted = 0;
    if (result.ok) {
        result = m_db.Exec(InsertSql(batch.rows.size()), values, types, limit);
        inserted = result.affected;
    }
    // The heads and the key go in the same transaction as the rows, so the database has all of
    // them or none.
    if (result.ok) {
        result = StoreSeals(batch);
    }
    if (result.ok && m_options.beforeCommit) {
        m_options.beforeCommit();
    }
    if (result.ok) {
        result = m_db.ExecScript("COMMIT", limit);
    }
    if (result.ok) {
        if (m_options.afterCommit) {
            m_options.afterCommit();
        }
        // Set only after the COMMIT: a rollback would take the key's row with it, and it has to be
        // sent again.
        m_keyStored = m_keyStored || !m_options.keyId.empty();
        // Of 500 records sent, 120 of them already there, `uploaded` grows by 500 and `inserted`
        // by 380, the rows the insert reports.
        m_own.uploaded += batch.rows.size();
        m_own.inserted += static_cast<std::uint64_t>(inserted);
        // The cursor moves only after the COMMIT. If the program ends in between, the batch is
        // sent again and ON CONFLICT absorbs it; moved earlier, the cursor could pass records the
        // database never got.
        Advance(batch);
        m_backoff = std::chrono::milliseconds(0);
        m_own.fault.clear();
        return Turn::More;
    }
    // Whether a COMMIT got through before the loss may be unknown. The cursor stays, so the same
    // records are sent again, which is harmless in both cases.
    if (result.connectionLost) {
        Failure("records database connection lost: " + result.message);
        return Turn::Fault;
    }
    Rollback();
    if (RowRefused(result.sqlState)) {
        if (batch.rows.size() > 1) {
            // One of them is refused: the batch goes one by one to find it.
            m_oneByOne = batch.lines;
            return Turn::More;
        }
        // A single record that is refused is passed over, or it would hold up everything after it.
        ++m_own.refused;
        m_own.warning = "record " + batch.rows.front().Id() +
                        " refused by the database and passed over: " + result.message;
        Advance(batch);
        return Turn::More;
    }
    // Other errors are not put down to a record: the cursor stays, and the batch is tried again.
    Failure("the records database refuses the records: " + result.message);
    return Turn::Fault;
}

CPgResult CRecordUploader::StoreSeals(const CBatch& batch) {
    const auto limit = m_options.statementLimit;
    // The last record of each station and key in the batch; a head only ever moves forward.
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::string>> heads;
    for (const CRecordRow& row : batch.rows) {
        const std::string* station = row.Column("station");
        const std::string* keyId = row.Column("key_id");
        const std::string* seq = row.Column("seq");
        const std::string* chain = row.Column("chain");
        // A record without all four values moves no head.
        if (station == nullptr || keyId == nullptr || seq == nullptr || chain == nullptr) {
            continue;
        }
        const std::uint64_t n = std::strtoull(seq->c_str(), nullptr, 10);
        auto& head = heads[{*station, *keyId}];
        // With seq 12, 14 and 13 in one batch, 14 and its chain remain, whatever the order of the
        // lines.
        if (n > head.first) {
            head = {n, *chain};
        }
    }
    CPgResult result;
    // A batch with no head and no key to store must count as a success, or SendBatch would roll it
    // back.
    result.ok = true;
    for (const auto& [id, head] : heads) {
        const std::string seq = std::to_string(head.first);
        // The WHERE keeps a stored head from going back when old records are sent again: with 40
        // stored, a batch that ends at 37 changes nothing. The types are text (25) and int8 (20).
        result = m_db.Exec("INSERT INTO stb_station_heads (station, key_id, seq, chain) "
                           "VALUES ($1, $2, $3, $4) ON CONFLICT (station, key_id) DO UPDATE "
                           "SET seq = EXCLUDED.seq, chain = EXCLUDED.chain, updated_at = now() "
                           "WHERE stb_station_heads.seq < EXCLUDED.seq",
                           {id.first.c_str(), id.second.c_str(), seq.c_str(), head.second.c_str()},
                           {25, 25, 20, 25}, limit);
        if (!result.ok) {
            return result;
        }
    }
    if (!m_keyStored && !m_options.keyId.empty()) {
        result = m_db.Exec(
            "INSERT INTO stb_station_keys (key_id, station, public_key) "
            "VALUES ($1, $2, $3) ON CONFLICT (key_id) DO NOTHING",
            {m_options.keyId.c_str(), m_options.stationName.c_str(), m_options.publicKey.c_str()},
            {25, 25, 25}, limit);
    }
    return result;
}

// Called for a committed batch, for foreign lines alone and for a refused record; in each case the
// lines are done with for good.
void CRecordUploader::Advance(const CBatch& batch) {
    m_cursor.offset = batch.end;
    m_cursor.lastId = batch.lastId;
    // Both counts are unsigned, so no more is taken off than is there; below zero they would wrap
    // round to a huge number.
    m_pending -= std::min(m_pending, batch.lines);
    m_own.skipped += batch.skipped;
    m_oneByOne -= std::min(m_oneByOne, batch.lines);
    std::string error;
    if (!SaveCursor(m_cursorPath, m_cursor, error)) {
        // The database has them; at worst they are sent again and absorbed.
        m_own.warning = "cannot keep the upload cursor: " + error;
    }
}

} // namespace recordsdb
