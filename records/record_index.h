// An index of the station's record file, so that an answer reads only the lines it returns:
// where each record's line is, whose it is, when it started and its id's hash (32 bytes a
// record). It follows the file as it grows, also by other stations sharing it, and starts over
// when the file was replaced or cut. Each line it returns is read and checked again: the index
// only says where to look.
#pragma once

#include "record_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace service {

// Which records an answer holds.
struct CRecordFilter {
    bool everyStation = false; // ?station=all
    std::string station;       // else only this station's: a record that names none is nobody's
    std::string since;         // records started at or after this UTC time; empty: any

    bool Takes(const nlohmann::json& record) const;
};

struct CRecordPage {
    std::vector<nlohmann::json> records; // in the file's order
    bool more = false;                   // records the filter takes follow the page
    bool afterFound = true;              // false: no record has the id given as `after`
};

class CRecordIndex {
public:
    explicit CRecordIndex(std::string path);

    // Takes in what the file gained since the last look: all of it the first time, and again
    // when it was replaced or cut.
    void Refresh();
    // After the record `after` (whoever's it is; empty: from the first) at most `limit` records
    // the filter takes, or the last `tail` of them when tail > 0.
    CRecordPage Page(const CRecordFilter& filter, const std::string& after, std::size_t limit,
                     std::size_t tail);
    // Records indexed (every station's).
    std::size_t Size();

private:
    struct CEntry {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;  // without the line feed
        std::uint32_t station = 0; // into m_stations; 0: names none
        std::uint64_t time = 0;    // time_start's digits as a number; 0: not such a time
        std::uint64_t idHash = 0;  // of a string id; 0: none
    };
    static_assert(sizeof(CEntry) <= 32, "an index entry is at most 32 bytes");

    void RefreshLocked();
    void Rebuild();
    void Scan();
    void Index(const records::CLineFields& fields, std::uint64_t offset, std::size_t length);
    // The id hash of an indexed line's record (0: its id is no string); false when the line is
    // not one the index takes.
    bool LineIdHash(const std::string& line, std::uint64_t& hash);
    static bool ReadLine(std::ifstream& in, const CEntry& entry, std::string& line);
    // The line an entry points to, read and made a record again: false when it is not the
    // record the index took it for.
    static bool ReadRecord(std::ifstream& in, const CEntry& entry, nlohmann::json& record);
    // Where a page after the record `after` starts (page.afterFound: whether there is one);
    // false when a line is not what the index took it for.
    bool FindAfter(std::ifstream& in, const std::string& after, std::size_t& start,
                   CRecordPage& page);
    // The page's records from `start` on: the last `tail` the filter takes, or the first
    // `limit`; false as ReadRecord.
    bool TakeTail(std::ifstream& in, const CRecordFilter& filter,
                  const std::function<bool(const CEntry&)>& candidate, std::size_t start,
                  std::size_t tail, CRecordPage& page);
    bool TakeForward(std::ifstream& in, const CRecordFilter& filter,
                     const std::function<bool(const CEntry&)>& candidate, std::size_t start,
                     std::size_t limit, CRecordPage& page);
    bool TryPage(const CRecordFilter& filter, const std::string& after, std::size_t limit,
                 std::size_t tail, CRecordPage& page);
    std::uint32_t StationNumber(const std::string& name);

    std::mutex m_mutex;
    const std::string m_path;
    std::vector<CEntry> m_entries;
    std::uint64_t m_end = 0; // the file is indexed up to here (after a line feed)
    std::unordered_map<std::string, std::uint32_t> m_stationNumbers;
    records::CLineParser m_parser;
    records::CLineFields m_fields;
};

// A time_start's digits (YYYYMMDDhhmmssmmm) as a number that orders as the times do; 0 when the
// text is not a time of the records' own form.
std::uint64_t TimeKey(const std::string& text);
// FNV-1a, 64 bits, never 0.
std::uint64_t IdHash(const std::string& id);

} // namespace service
