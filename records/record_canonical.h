// A record line taken apart for the check of record files: its kind, station, chain, seal and
// canonical text. The canonical text is written straight from the line by simdjson's On-Demand
// parser, byte for byte what the document's dump (station::CanonicalRecord) writes, without
// building the document; a line that route does not take whole goes to the document, so both
// routes agree on every line.
#pragma once

#include "record_lines.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace records {

// One per thread: it keeps its parser's room from line to line.
class CCanonicalParser {
public:
    CCanonicalParser();
    ~CCanonicalParser();
    CCanonicalParser(const CCanonicalParser&) = delete;
    CCanonicalParser& operator=(const CCanonicalParser&) = delete;

    // The line (numbered `number`) taken apart.
    CParsedLine Parse(std::uint64_t number, std::string_view line);
    // The straight route alone: false when it leaves the line to the document (not JSON to
    // simdjson, deeper than its limit, a number out of range).
    bool ParseDirect(std::uint64_t number, std::string_view line, CParsedLine& parsed);

private:
    struct CState;
    std::unique_ptr<CState> m_state;
};

} // namespace records
