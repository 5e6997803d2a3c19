// --verify-records: checks the chain of every station in record files and names the first line
// that was changed, removed or inserted.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Checks every file, prints the findings (plain text, or one JSON object with `json`) to `out`;
// returns 0 when every chain holds, 1 when one is broken or a file cannot be read.
int VerifyRecords(const std::vector<std::string>& files, bool json, std::FILE* out);

} // namespace cli
