// The records' chain and the readers of record files.
#include "record_chain.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace station {

namespace {

// Records are turned into canonical text and hashed into a chain, and record files are read in
// both directions. CanonicalRecord makes the text that ChainOf hashes after the previous chain.
// LastRecordOf walks a file backward in blocks to a station's newest chained record; CChainTail
// calls it with the offset it has already covered, so a refresh reads just what was appended
// since. CLineReader goes forward through a buffer it refills, and needs a successful Open before
// Next.
constexpr std::size_t kReadBlock = 1 << 20; // bytes read at once, forward
constexpr std::size_t kTailBlock = 1 << 16; // bytes read at once, backward

// Indent -1 keeps the text on one line, and line feeds inside strings are escaped, so a record
// cannot spill over two lines. Without the replace handler, invalid UTF-8 would throw.
std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string CanonicalRecord(const nlohmann::json& record) {
    if (!record.is_object() || (!record.contains("chain") && !record.contains("sig"))) {
        return Dump(record);
    }
    // Erasing an absent key does nothing, so having one of the two is enough:
    // {"chain":"ab","id":"x"} becomes {"id":"x"}.
    nlohmann::json without = record;
    without.erase("chain");
    without.erase("sig");
    return Dump(without);
}

std::string RecordLine(const nlohmann::json& record) {
    return Dump(record);
}

std::string ChainOf(const std::string& previous, const std::string& canonical) {
    // The previous chain goes in as its hex text, not as raw digest bytes. With an empty previous
    // the result is the plain SHA-256 of canonical.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(previous.data()),
                              previous.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(canonical.data()),
                              canonical.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * sizeof digest, '0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        // High half first: byte 0xA7 gives 'a', then '7'. The letter case matters, as this text is
        // hashed into the next chain.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return hex;
}

CLineReader::CLineReader() = default;

bool CLineReader::Open(const std::string& path, std::string& reason, std::uint64_t from) {
    m_file.close();
    m_file.clear();
    // A stream's offsets are 64 bits on every platform, as record files may outgrow 2 GB.
    m_file.open(std::filesystem::u8path(path), std::ios::binary);
    if (!m_file) {
        reason = std::strerror(errno);
        return false;
    }
    // The offset is not checked to be a line's start: from the middle of a line, the first line
    // given is the rest of it.
    if (from > 0 && !m_file.seekg(static_cast<std::streamoff>(from))) {
        reason = "cannot seek";
        return false;
    }
    m_buffer.assign(kReadBlock, '\0');
    m_begin = m_end = 0;
    m_eof = m_failed = false;
    m_lineNumber = 0;
    return true;
}

// Searches the unread bytes, m_begin to m_end, for a line feed and refills until one turns up or
// the file ends. torn must not be null; it is left unset when false is returned.
bool CLineReader::Next(std::string_view& line, bool* torn) {
    if (!m_file.is_open()) {
        return false;
    }
    for (;;) {
        const char* start = m_buffer.data() + m_begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
        if (feed != nullptr) {
            line = std::string_view(start, static_cast<std::size_t>(feed - start));
            m_begin += line.size() + 1;
            ++m_lineNumber;
            *torn = false;
            return true;
        }
        // Leftover bytes are given once as a torn line, and the next call returns false. A file
        // ending in a line feed leaves none, so "a\n" is one line, not two.
        if (m_eof) {
            if (m_begin == m_end) {
                return false;
            }
            line = std::string_view(start, m_end - m_begin);
            m_begin = m_end;
            ++m_lineNumber;
            *torn = true;
            return true;
        }
        // The rest of the block moves to the front; a line longer than the buffer grows it.
        const std::size_t rest = m_end - m_begin;
        // The ranges may overlap, hence memmove. This overwrites the bytes that an earlier line's
        // view points to.
        std::memmove(m_buffer.data(), start, rest);
        m_begin = 0;
        m_end = rest;
        // With no room left the read would ask for 0 bytes, and getting 0 is taken as the file's
        // end.
        if (m_end == m_buffer.size()) {
            m_buffer.resize(m_buffer.size() * 2);
        }
        m_file.read(m_buffer.data() + m_end, static_cast<std::streamsize>(m_buffer.size() - m_end));
        const auto got = static_cast<std::size_t>(m_file.gcount());
        m_end += got;
        // A short read is not yet the end; its bytes are searched first. bad() tells an I/O error
        // from a plain end.
        if (got == 0) {
            m_eof = true;
            m_failed = m_file.bad();
        }
    }
}

std::string LastChainOf(const std::string& path, const std::string& stationName, std::uint64_t from,
                        std::uint64_t* size) {
    return LastRecordOf(path, stationName, from, size).chain;
}

CChainEnd LastRecordOf(const std::string& path, const std::string& stationName, std::uint64_t from,
                       std::uint64_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    // A stream's offsets are 64 bits on every platform, as record files may outgrow 2 GB.
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg gives its size.
    const std::streamoff fileEnd = file ? static_cast<std::streamoff>(file.tellg()) : -1;
    if (fileEnd < 0) {
        return CChainEnd();
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(fileEnd);
    }
    // Lines written by this program carry the station's name exactly so: a cheap test before
    // a line is parsed.
    const std::string needle = "\"station\":" + Dump(nlohmann::json(stationName));
    // A `from` beyond the end is cut to it, so the loop does not run: from 900 in a 500-byte file
    // stops at 500.
    const auto stop = static_cast<std::streamoff>(
        std::min<std::uint64_t>(from, static_cast<std::uint64_t>(fileEnd)));
    std::streamoff at = fileEnd;
    std::string tail; // the file from `at` to the start of the lines already looked at
    std::vector<char> block(kTailBlock);
    while (at > stop) {
        // The last piece may be short: 150000 bytes from 0 are read as 65536, 65536 and 18928.
        const std::streamoff piece = std::min<std::streamoff>(at - stop, kTailBlock);
        at -= piece;
        if (!file.seekg(at) || !file.read(block.data(), piece)) {
            return CChainEnd();
        }
        tail.insert(0, block.data(), static_cast<std::size_t>(piece));
        // Every whole line in the tail, last first; the first one may still be cut by `at`.
        std::size_t end = tail.size();
        for (;;) {
            // `end` is the feed that closes the line, so the search starts one byte before it. At
            // 0 that subtraction would wrap and search the whole tail again.
            const std::size_t feed = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
            if (feed == std::string::npos && at > stop) {
                break;
            }
            const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
            const std::string_view line(tail.data() + begin, end - begin);
            if (line.find(needle) != std::string_view::npos) {
                // A line that does not parse gives a discarded value instead of throwing, and is
                // passed over. The needle may also match in a nested object, so the parsed member
                // decides.
                const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_object() && record.value("station", std::string()) == stationName &&
                    record.contains("chain") && record["chain"].is_string()) {
                    CChainEnd last;
                    last.chain = record["chain"].get<std::string>();
                    // Key id and seq are taken together or not at all; otherwise the chain counts
                    // as unsigned.
                    if (record.contains("key_id") && record["key_id"].is_string() &&
                        record.contains("seq") && record["seq"].is_number_unsigned()) {
                        last.keyId = record["key_id"].get<std::string>();
                        last.seq = record["seq"].get<std::uint64_t>();
                    }
                    return last;
                }
            }
            if (feed == std::string::npos) {
                break;
            }
            end = feed;
        }
        // What stays is the line cut by `at`; the next block is put in front of it.
        tail.resize(end);
    }
    return CChainEnd();
}

void CChainTail::Reset(const std::string& path, const std::string& stationName) {
    m_path = path;
    m_station = stationName;
    m_last = CChainEnd();
    m_read = 0;
}

const std::string& CChainTail::Refresh() {
    std::uint64_t size = 0;
    CChainEnd found = LastRecordOf(m_path, m_station, m_read, &size);
    // A failed open also reports size 0 and so comes here once something has been read.
    if (size < m_read) {
        // Shorter than before: the file was replaced, and its chain is read from its start.
        found = LastRecordOf(m_path, m_station, 0, &size);
        m_last = found;
    } else if (!found.chain.empty()) {
        m_last = found;
    }
    // This is the size the search itself saw, so bytes appended after it are covered by the next
    // Refresh.
    m_read = size;
    return m_last.chain;
}

} // namespace station
