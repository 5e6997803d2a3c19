// Standard input's lines taken apart, whatever the OS delivered them as.
#include "stdin_lines.h"

#include "slot.h"

namespace cli {

CStdinLines::~CStdinLines() = default;

std::vector<std::string> CStdinLines::Take() {
    std::vector<std::string> lines;
    if (!m_bActive) {
        return lines;
    }
    m_bActive = ReadAvailable();
    std::size_t start = 0;
    for (std::size_t end = m_pending.find('\n'); end != std::string::npos;
         end = m_pending.find('\n', start)) {
        lines.push_back(station::TrimSerial(m_pending.substr(start, end - start)));
        start = end + 1;
    }
    m_pending.erase(0, start);
    if (!m_bActive && !m_pending.empty()) {
        // The input ended without a line feed: its last line counts.
        lines.push_back(station::TrimSerial(m_pending));
        m_pending.clear();
    }
    return lines;
}

bool ParseSerialLine(const std::string& line, std::string& channel, std::string& serial) {
    const std::string text = station::TrimSerial(line);
    const std::size_t space = text.find_first_of(" \t");
    if (space == std::string::npos) {
        return false;
    }
    channel = text.substr(0, space);
    serial = station::TrimSerial(text.substr(space));
    return !serial.empty() && serial.find_first_of(" \t") == std::string::npos;
}

} // namespace cli
