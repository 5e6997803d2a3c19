// --verify-records: checks the chain of every station in record files and names the first line
// that was changed, removed or inserted; with trusted keys, each station's signatures; with its
// head, whether records are missing at the end.
#pragma once

#include "record_seal.h"

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

struct CVerifyOptions {
    std::vector<std::string> files;
    bool json = false;
    std::string trustedKeys; // a key file or a folder of them; empty: signatures not checked
    bool haveHeads = false;  // compare with `heads` (from a state folder or the database)
    std::vector<station::CStationHead> heads;
    std::string headsFrom; // where they came from, as the output names it
};

// Checks every file, prints the findings (plain text, or one JSON object) to `out`; returns 0
// when nothing was found wrong, 1 when something was or a file cannot be read, 64 when the
// trusted keys cannot be read (`problem` says why).
int VerifyRecords(const CVerifyOptions& options, std::FILE* out, std::string& problem);

} // namespace cli
