// A run's outcome as the station and the console front end report it: its exit code, its name in
// records, and the record of the box a dialog's run handled (made by the records room's writer).
#pragma once

#include "record.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace station {

enum ExitCode {
    kExitSuccess = 0,
    kExitFileRejected = 1,
    kExitBoxNotFound = 2,
    kExitDigestError = 3,
    kExitTransferError = 4,
    kExitPortError = 5,
    kExitBoxFailed = 6,    // station: at least one box failed or was refused
    kExitRecordFailed = 7, // a record could not be written (the box's own result is still shown)
    kExitUsage = 64,
    kExitUnavailable = 69, // the service cannot listen: another program holds its address
    kExitStopped = 130,
};

// The exit code of a single run that ended as `outcome`, its message shown in `endPhase`.
int ExitCodeFor(RunOutcome outcome, RunPhase endPhase);
// The outcome's name in records ("ok", "version-error", ...).
const char* OutcomeName(RunOutcome outcome);

// The phase of the records' table a run's phase is; false for a phase no record times (idle,
// leaving).
bool RecordPhaseOf(RunPhase phase, records::Phase& recordPhase);

// The record of the box that dlg's last run handled (the file as dlg.m_loaded describes it);
// `lastMessage` is the last message the run showed (null in the record when empty). Called on the
// window's side after the run ended.
nlohmann::json MakeRecord(const CUpdateDlg& dlg, const CRecordContext& context,
                          const std::string& port, const std::string& lastMessage);

// Where a station's update file came from: named at the start, or uploaded over its API.
struct CImageOrigin {
    bool uploaded = false;    // false: named at the start
    std::string uploadedAt;   // ISO 8601 UTC; empty when not known
    std::string uploadedBy;   // the uploading client's address; empty when not known
    std::string originalName; // the name it was uploaded under; empty when none was given
};

// An update file's facts, as records, snapshots and faces give them (hex in lower case).
struct CFileFacts {
    std::string path;
    std::int32_t size = 0;
    std::string targetId;  // 14 hex digits
    std::string imageCrc;  // 8 hex digits
    std::string headerCrc; // 8 hex digits
    std::string sha256;    // 64 hex digits over the whole file; empty when it cannot be read
    CImageOrigin origin;
    std::string signerKeyId;   // the trusted key that signed it (16 hex digits); empty: unchecked
    std::string signedComment; // the trusted comment of its signature
};
CFileFacts FileFacts(const CLoadedImage& image, const std::string& path);

// The SHA-256 of the whole update file: of the image's bytes when it holds them (they are the
// file's, as loaded and checked), else of the file at `path` as it is now; empty when neither
// can be read.
std::string FileSha256(const CLoadedImage& image, const std::string& path);

} // namespace station
