// The records database as the station's faces use it: an uploader beside a running station,
// the uploading of existing record files, and the words every face shows. Builds without a
// PostgreSQL client (the Windows build) say so instead.
#pragma once

#include "station_core.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace recordsdb {

// Whether this build can reach a records database; when not, why (for --help and errors).
bool Available();
const char* UnavailableReason();

// Whether uri can be used (see CheckRecordsUri): false with the reason, for a usage error.
bool CheckUri(const std::string& uri, std::string& problem);

// "database: 12 records waiting (connection refused)", "database: every record is in".
std::string UploadWords(const station::CUploadView& view);

// An uploader for one record file on a thread of its own, for as long as it lives.
class CStationUpload {
public:
    // signer: the station's key, kept in the database with its records; null: none.
    CStationUpload(const std::string& recordPath, const std::string& uri,
                   const station::CRecordSigner* signer = nullptr,
                   const std::string& stationName = std::string());
    ~CStationUpload();
    CStationUpload(const CStationUpload&) = delete;
    CStationUpload& operator=(const CStationUpload&) = delete;

    // Any thread.
    station::CUploadView View() const;
    // Waits until the database has what the file holds now; false after `limit` or while there
    // is no connection.
    bool Drain(std::chrono::milliseconds limit);

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

// Uploads record files to the database, one after another, reporting each on `out` and faults
// on `err`; the exit code: 0 when every record is in, else kExitRecordFailed.
int UploadFiles(const std::vector<std::string>& files, const std::string& uri, std::FILE* out,
                std::FILE* err);

// The stations' heads the database holds (stb_station_heads): each station's last record under
// each key that it has. False with the reason.
bool ReadHeads(const std::string& uri, std::vector<station::CStationHead>& heads,
               std::string& reason);

} // namespace recordsdb
