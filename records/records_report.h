// --report: what record files say about boxes, yield and phase times, overall or per day, hour,
// station, slot, port, outcome, file or operator, of every station or of those named.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

enum class ReportFormat { Text, Csv, Json };

struct CReportOptions {
    std::vector<std::string> files;
    std::vector<std::string> stations; // only these stations' records; empty: every record
    std::string since; // local time unless it ends in Z or an offset; empty: from the first record
    std::string until; // the same; records before it
    std::string by;    // empty: one group of all records
    ReportFormat format = ReportFormat::Text;
};

// The `by` values --report takes, for the usage text and the option's check.
const std::vector<std::string>& ReportGroupings();

// Reads the files in one pass each and prints the report to `out`; returns 0, or 1 when a file
// cannot be read (the report of the others is printed), or 64 when a time cannot be read
// (`problem` says which).
int ReportRecords(const CReportOptions& options, std::FILE* out, std::string& problem);

} // namespace cli
