// The records' chain: each record of a station carries the SHA-256 of the chain before it and its
// own canonical text, so that a record changed, removed or inserted later breaks the chain from
// there on. Also the readers of record files: lines forward, a station's last chain backward.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// A record's canonical text: the record without "chain" and "sig" (the signature is of the
// chain), keys sorted, no spaces (a text that is not valid UTF-8 is replaced, as in the record's
// line, so that both always agree).
std::string CanonicalRecord(const nlohmann::json& record);
// A record's line in the file: the record as it is, chain included.
std::string RecordLine(const nlohmann::json& record);
// The chain of a record whose canonical text is `canonical`, following `previous` (empty for a
// station's first record): lower-case hex SHA-256 of previous followed by canonical.
std::string ChainOf(const std::string& previous, const std::string& canonical);

// A station's last record as far as its chain and seal go.
struct CChainEnd {
    std::string chain;
    std::string keyId;     // empty: unsigned
    std::uint64_t seq = 0; // 0: unsigned
};

// The last record of `stationName` in the file at `path` at or after byte `from`, read from the
// file's end backward (a long file costs only its tail); an empty chain when that part holds
// none or the file cannot be read. *size: the file's size as it was read (0 unread).
CChainEnd LastRecordOf(const std::string& path, const std::string& stationName,
                       std::uint64_t from = 0, std::uint64_t* size = nullptr);
// The chain of that record.
std::string LastChainOf(const std::string& path, const std::string& stationName,
                        std::uint64_t from = 0, std::uint64_t* size = nullptr);

// One station's chain in a record file that other programs may append to as well, even under
// the same station name: before a record is chained, what was appended since is read.
class CChainTail {
public:
    void Reset(const std::string& path, const std::string& stationName);
    // The chain this station's next record follows, after reading what the file gained.
    const std::string& Refresh();
    // The chain this station's last record has, without reading (its records wait for the disk).
    const std::string& Last() const { return m_last.chain; }
    // Its key id and seq (empty and 0 when it is unsigned).
    const CChainEnd& LastEnd() const { return m_last; }
    void Set(const std::string& chain) { m_last = CChainEnd{chain, std::string(), 0}; }
    void Set(const CChainEnd& end) { m_last = end; }

private:
    std::string m_path;
    std::string m_station;
    CChainEnd m_last;
    std::uint64_t m_read = 0; // bytes of the file looked at already
};

// Reads a file's lines forward in large blocks: any file size, memory bounded by its longest line.
class CLineReader {
public:
    CLineReader();
    // Opens the file at `path` to read from byte `from` on (lines are numbered from there).
    bool Open(const std::string& path, std::string& reason, std::uint64_t from = 0);
    // The next line without its line feed (valid until the next call); false at the file's end
    // or on a read error (Failed() tells). *torn: the line is the file's last and has no line
    // feed (a write cut short).
    bool Next(std::string_view& line, bool* torn);
    // The number of the line Next gave last, from 1.
    std::uint64_t LineNumber() const { return m_lineNumber; }
    bool Failed() const { return m_failed; }

private:
    std::ifstream m_file;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    bool m_failed = false;
    std::uint64_t m_lineNumber = 0;
};

} // namespace station
