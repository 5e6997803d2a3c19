// simdjson's On-Demand parser over one line at a time, for the room's readers of record lines.
#pragma once

#include <simdjson.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace records {

class CJsonLine {
public:
    // The line taken for parsing (the document before it is gone); false when simdjson cannot
    // begin it. simdjson reads a little past a value's end: the line is copied where it may.
    bool Iterate(std::string_view line, simdjson::ondemand::document& doc) {
        if (m_padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
            m_padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
        }
        std::memcpy(m_padded.data(), line.data(), line.size());
        return m_parser.iterate(m_padded.data(), line.size(), m_padded.size()).get(doc) ==
               simdjson::SUCCESS;
    }

    // Whether the document ended with its value: nothing may follow it on the line, and at
    // the end there is no location left.
    static bool Ended(simdjson::ondemand::document& doc) {
        const char* rest = nullptr;
        return doc.current_location().get(rest) != simdjson::SUCCESS;
    }

private:
    simdjson::ondemand::parser m_parser;
    std::vector<char> m_padded; // the line and simdjson's padding after it
};

} // namespace records
