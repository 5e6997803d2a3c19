// The faces' records database in a build without a PostgreSQL client: refused with the reason.
#include "station_upload.h"

namespace recordsdb {

// Constant in this build; UnavailableReason has the words that go with it, and the refusals below
// reuse them.
bool Available() {
    return false;
}

const char* UnavailableReason() {
    return "this build has no PostgreSQL client (libpq), so --records-db and --upload-records "
           "are not available";
}

// The uri is not looked at: every one is refused with the same reason.
bool CheckUri(const std::string&, std::string& problem) {
    problem = UnavailableReason();
    return false;
}

std::string UploadWords(const station::CUploadView&) {
    return std::string();
}

// Empty, but it must be a complete type before the destructor below, where unique_ptr needs it.
// m_impl stays null here.
struct CStationUpload::CImpl {};

CStationUpload::CStationUpload(const std::string&, const std::string&,
                               const station::CRecordSigner*, const std::string&) {}

CStationUpload::~CStationUpload() = default;

station::CUploadView CStationUpload::View() const {
    return station::CUploadView();
}

bool CStationUpload::Drain(std::chrono::milliseconds) {
    return false;
}

// No file is opened and out stays unused; the code is kExitUsage, not kExitRecordFailed.
int UploadFiles(const std::vector<std::string>&, const std::string&, std::FILE*, std::FILE* err) {
    std::fprintf(err, "stb-update-cli: %s\n", UnavailableReason());
    return station::kExitUsage;
}

bool ReadHeads(const std::string&, std::vector<station::CStationHead>& heads, std::string& reason) {
    // Cleared so that heads from an earlier call do not pass for an answer.
    heads.clear();
    reason = UnavailableReason();
    return false;
}

} // namespace recordsdb
