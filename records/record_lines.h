// A record file's lines parsed on worker threads and handed back in the file's order: the JSON
// of each line and the hash of its chain are most of what checking a file costs, and each line's
// is its own (the hash once the record before it is known, as it mostly is within a batch).
#pragma once

#include "record_seals.h"

#include <cstdint>
#include <functional>
#include <string>

namespace records {

struct CParsedLine {
    enum class Kind { NotRecord, Unchained, Chained };
    Kind kind = Kind::NotRecord;
    std::uint64_t number = 0; // the line's number, from 1
    std::string station;      // Chained: the station's name (empty: none)
    std::string chain;        // Chained: the chain it carries
    std::string canonical;    // Chained: its canonical text (without chain and sig)
    bool sealed = false;      // Chained: key_id, seq and sig are there and whole
    bool damaged = false;     // Chained: some of them are there, not whole
    CSeal seal;
    // Chained: the chain its canonical text gives after `hashedAfter`, the chain of the record
    // of its station before it in the file, worked out beside the parsing (empty: not worked
    // out). The chain's hash is most of what is left to do in file order.
    std::string hashedAfter;
    std::string hashed;
};

// How the reading ended: a read error (empty: none), a torn last line (0: the file ends whole).
struct CReadEnd {
    std::string error;
    std::uint64_t tornLine = 0;
    std::size_t tornBytes = 0;
};

// Reads the file at `path` and calls `take` on the calling thread with every whole line, in
// order; false when the file cannot be opened (end.error says why).
bool ReadRecordLines(const std::string& path, const std::function<void(const CParsedLine&)>& take,
                     CReadEnd& end);

} // namespace records
