// The faces' records database on libpq: CRecordUploader underneath.
#include "station_upload.h"

#include "record_uploader.h"
#include "records_schema.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace recordsdb {

namespace {

// How long --upload-records goes on while a database it had is gone.
constexpr auto kUploadPatience = std::chrono::seconds(30);

// A fault injection point for the crash tests: hold this long after a batch's COMMIT and before
// its cursor is written, so that the process can be killed in between.
void HoldAfterCommitWhenAsked(CUploaderOptions& options) {
    const char* hold = std::getenv("STB_RECORDS_DB_HOLD_AFTER_COMMIT_MS");
    // atol gives 0 for text that is not a number, so such a value, like an unset variable, adds no
    // hold.
    if (hold != nullptr && std::atol(hold) > 0) {
        const auto ms = std::chrono::milliseconds(std::atol(hold));
        // ms is captured by value because the callback is called after this function has returned.
        options.afterCommit = [ms] { std::this_thread::sleep_for(ms); };
    }
}

// Narrows the uploader's status to what the faces show. enabled is always true here, since a view
// is only made from an existing uploader; the warning and the counts of sent or refused records
// are not carried over.
station::CUploadView ViewOf(const CUploaderStatus& status) {
    station::CUploadView view;
    view.enabled = true;
    view.pending = status.pending;
    view.oldestPending = status.oldestPending;
    view.connected = status.connected;
    view.fault = status.fault;
    return view;
}

// Brings its own leading space: 1 gives "1 record", 0 and 12 give "0 records" and "12 records".
const char* Records(std::size_t n) {
    return n == 1 ? " record" : " records";
}

} // namespace

bool Available() {
    return true;
}

const char* UnavailableReason() {
    return "";
}

bool CheckUri(const std::string& uri, std::string& problem) {
    return CheckRecordsUri(uri, problem);
}

std::string UploadWords(const station::CUploadView& view) {
    std::string words = "database: ";
    // Nothing pending counts as done only while connected. With 0 pending, no connection and no
    // fault the words are "database: 0 records waiting (connecting)".
    if (view.pending == 0 && view.connected) {
        words += "every record is in";
    } else {
        words += std::to_string(view.pending) + Records(view.pending) + " waiting";
    }
    // A fault takes precedence over "(connecting)", and it is shown even when every record is in.
    if (!view.fault.empty()) {
        words += " (" + view.fault + ")";
    } else if (!view.connected) {
        words += " (connecting)";
    }
    return words;
}

// Holds the uploader behind a pointer, so that station_upload.h needs neither its header nor
// libpq.
struct CStationUpload::CImpl {
    explicit CImpl(CUploaderOptions options) : uploader(std::move(options)) {}
    CRecordUploader uploader;
};

CStationUpload::CStationUpload(const std::string& recordPath, const std::string& uri,
                               const station::CRecordSigner* signer,
                               const std::string& stationName) {
    CUploaderOptions options;
    options.recordPath = recordPath;
    options.uri = uri;
    // Without a signer the station name is dropped too, even when the caller gave one: name, key
    // id and public key go together or not at all.
    if (signer != nullptr) {
        options.stationName = stationName;
        options.keyId = signer->keyId;
        options.publicKey = signer->publicKeyLine;
    }
    HoldAfterCommitWhenAsked(options);
    // The options are moved away here, so everything, the hold included, has to be set before this
    // line. The uploader starts only once m_impl owns it.
    m_impl = std::make_unique<CImpl>(std::move(options));
    m_impl->uploader.Start();
}

CStationUpload::~CStationUpload() {
    // Stopped while the uploader is still whole; m_impl is destroyed after this body.
    m_impl->uploader.Stop();
}

station::CUploadView CStationUpload::View() const {
    return ViewOf(m_impl->uploader.Status());
}

bool CStationUpload::Drain(std::chrono::milliseconds limit) {
    return m_impl->uploader.WaitCaughtUp(limit);
}

bool ReadHeads(const std::string& uri, std::vector<station::CStationHead>& heads,
               std::string& reason) {
    // Emptied first, so a failed connection or query does not leave the caller's old heads behind.
    heads.clear();
    constexpr auto kLimit = std::chrono::seconds(30);
    CPgConnection db;
    if (!db.Connect(uri, kLimit, reason)) {
        reason = "cannot connect to the records database: " + reason;
        return false;
    }
    // One value: the rows as a JSON array, read without building SQL from anything.
    const CPgResult result =
        db.Exec("SELECT coalesce(json_agg(json_build_object('station', station, 'key_id', key_id, "
                "'seq', seq, 'chain', chain)), '[]')::text FROM stb_station_heads",
                {}, {}, kLimit);
    if (!result.ok) {
        // 42P01 is PostgreSQL's code for an undefined table. A database without stb_station_heads
        // thus gets a plain explanation instead of the server's message.
        reason = result.sqlState == "42P01"
                     ? std::string("the database has no station heads yet (no station with "
                                   "signed records has sent any)")
                     : "the records database: " + result.message;
        return false;
    }
    // The array is wrapped in an object for ParseHeads. json_agg over no rows is NULL, which the
    // query's coalesce turns into [], so an empty table gives {"heads":[]}.
    const std::string text = "{\"heads\":" + result.firstValue + "}";
    std::string error;
    if (!station::ParseHeads(text, heads, error)) {
        reason = "the records database's heads: " + error;
        return false;
    }
    return true;
}

// A file that fails does not stop the ones after it. code starts as success and is only ever
// changed to kExitRecordFailed, so one bad file decides the result whatever follows.
int UploadFiles(const std::vector<std::string>& files, const std::string& uri, std::FILE* out,
                std::FILE* err) {
    int code = station::kExitSuccess;
    for (const std::string& file : files) {
        // Opened only to see that it can be read, so that a mistyped name is reported at once,
        // before any uploader is made for it.
        std::FILE* probe = std::fopen(file.c_str(), "rb");
        if (probe == nullptr) {
            std::fprintf(err, "stb-update-cli: cannot read %s\n", file.c_str());
            code = station::kExitRecordFailed;
            continue;
        }
        std::fclose(probe);
        CUploaderOptions options;
        options.recordPath = file;
        options.uri = uri;
        HoldAfterCommitWhenAsked(options);
        CRecordUploader uploader(std::move(options));
        // Start is not called here, unlike in CStationUpload; UploadAll does the work, and the
        // status read after it supplies the counts and the fault printed below.
        const bool all = uploader.UploadAll(kUploadPatience);
        const CUploaderStatus s = uploader.Status();
        // A warning is printed whether or not the upload succeeded, and does not change the exit
        // code.
        if (!s.warning.empty()) {
            std::fprintf(err, "stb-update-cli: %s: %s\n", file.c_str(), s.warning.c_str());
        }
        if (!all) {
            std::fprintf(err, "stb-update-cli: %s: %zu%s not in the database: %s\n", file.c_str(),
                         s.pending, Records(s.pending), s.fault.c_str());
            code = station::kExitRecordFailed;
            continue;
        }
        std::fprintf(out,
                     "%s: every record is in the database (%llu sent, %llu new, %llu lines not "
                     "records, %llu refused)\n",
                     file.c_str(), static_cast<unsigned long long>(s.uploaded),
                     static_cast<unsigned long long>(s.inserted),
                     static_cast<unsigned long long>(s.skipped),
                     static_cast<unsigned long long>(s.refused));
        // Refused records do not make UploadAll's result false by themselves, so they are checked
        // apart: the summary is printed, yet the exit code reports failure.
        if (s.refused > 0) {
            code = station::kExitRecordFailed;
        }
    }
    return code;
}

} // namespace recordsdb
