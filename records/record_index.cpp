/*
 * Serves pages of a file of JSON lines by keeping a small entry for each record in memory and
 * reading back just the lines a page may need. Each public call takes the mutex and first brings
 * the entries up to date: RefreshLocked rereads the last indexed line, drops everything if it no
 * longer matches, and Scan goes on from m_end. Page then narrows the entries by station number and
 * time key, reads the candidates from the file and lets the filter decide on the parsed record. A
 * line that no longer fits its entry makes Page rebuild the index and try once more.
 */
#include "record_index.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>

namespace service {

using json = nlohmann::json;
using records::Field;

namespace {

constexpr std::size_t kMaxLine = 1 << 20; // a longer line is no record of ours
// StationNumber counts from 1, so 0 cannot be mistaken for a station.
constexpr std::uint32_t kNoStation = 0;

} // namespace

// A record without a start time gives an empty text, which sorts before a non-empty `since` and is
// refused. Times are compared as text, so a `since` of "2026-12-16T07" takes
// "2026-12-16T07:40:01Z".
bool CRecordFilter::Takes(const json& record) const {
    if (!everyStation) {
        const auto it = record.find(records::Name(Field::Station));
        if (it == record.end() || !it->is_string() || it->get<std::string>() != station) {
            return false;
        }
    }
    return since.empty() || record.value(records::Name(Field::TimeStart), std::string()) >= since;
}

// The text 2026-12-16T07:40:01.12Z becomes 20261216074001120: 17 digits, which fit in 64 bits.
// What follows the milliseconds is not looked at.
std::uint64_t TimeKey(const std::string& text) {
    // 2026-12-16T07:40:01.123Z, the milliseconds optional.
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd";
    // The form's 19 characters, without its closing NUL.
    const std::size_t fixed = sizeof kForm - 1;
    if (text.size() < fixed) {
        return 0;
    }
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < fixed; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kForm[i] == 'd') {
            if (!std::isdigit(c)) {
                return 0;
            }
            key = key * 10 + (c - '0');
        } else if (text[i] != kForm[i]) {
            return 0;
        }
    }
    std::uint64_t ms = 0;
    std::size_t i = fixed;
    if (i < text.size() && text[i] == '.') {
        int digits = 0;
        // Digits past the third are stepped over, not rounded: .1239 gives 123.
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (digits < 3) {
                ms = ms * 10 + static_cast<std::uint64_t>(text[i] - '0');
            }
            ++digits;
        }
        // A short fraction is filled up to milliseconds: .5 gives 5, then 50, then 500.
        for (; digits < 3; ++digits) {
            ms *= 10;
        }
    }
    return key * 1000 + ms;
}

std::uint64_t IdHash(const std::string& id) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : id) {
        // Through unsigned char, since a signed char above 0x7F would spread its sign over the
        // upper bits and change the hash from platform to platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    // An entry's idHash of 0 means that the id is no string, so a real hash must not be 0.
    return hash == 0 ? 1 : hash;
}

CRecordIndex::CRecordIndex(std::string path) : m_path(std::move(path)) {}

std::uint32_t CRecordIndex::StationNumber(const std::string& name) {
    const auto it = m_stationNumbers.find(name);
    if (it != m_stationNumbers.end()) {
        return it->second;
    }
    // Names are not removed one by one, so the map's size plus one is a free number.
    const auto number = static_cast<std::uint32_t>(m_stationNumbers.size() + 1);
    m_stationNumbers.emplace(name, number);
    return number;
}

void CRecordIndex::Refresh() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
}

// Looks at the file first, so even a count costs file reads.
std::size_t CRecordIndex::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
    return m_entries.size();
}

// Only empties the index; the caller runs Scan to fill it again. Entries hold station numbers, so
// the two must go together.
void CRecordIndex::Rebuild() {
    m_entries.clear();
    m_stationNumbers.clear();
    m_end = 0;
}

// Must accept the same lines and give the same hash as Index, or every refresh would see a changed
// file. It overwrites m_parser and m_fields, so the mutex must be held.
bool CRecordIndex::LineIdHash(const std::string& line, std::uint64_t& hash) {
    if (line.size() > kMaxLine || !m_parser.Parse(line, m_fields) || !m_fields.Has(Field::Id)) {
        return false;
    }
    hash = m_fields.IsString(Field::Id) ? IdHash(m_fields.Text(Field::Id)) : 0;
    return true;
}

// The caller holds m_mutex, which is not recursive: calling Refresh or Size from here would lock
// up.
void CRecordIndex::RefreshLocked() {
    if (m_path.empty()) {
        return;
    }
    std::ifstream in(m_path, std::ios::binary | std::ios::ate);
    // A file that cannot be opened counts as empty, so an index that had read something is
    // dropped.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    // Cut below what was read, or another file where the last indexed record was: from the
    // start again.
    bool same = static_cast<std::uint64_t>(size) >= m_end;
    // One line is read, however long the file is. With m_end at 500, a file of 300 bytes is
    // rebuilt at once, while one of 800 must still hold the last entry's record.
    if (same && !m_entries.empty()) {
        std::string line;
        std::uint64_t hash = 0;
        same = ReadLine(in, m_entries.back(), line) && LineIdHash(line, hash) &&
               hash == m_entries.back().idHash;
    }
    if (!same) {
        Rebuild();
    }
    // After a Rebuild m_end is 0, so the same call reads the whole file or just what was added.
    Scan();
}

void CRecordIndex::Index(const records::CLineFields& fields, std::uint64_t offset,
                         std::size_t length) {
    // Only records with an id can be paged after; lines without one are passed over.
    if (!fields.IsObject() || !fields.Has(Field::Id)) {
        return;
    }
    CEntry entry;
    entry.offset = offset;
    // Fits in 32 bits: the reader parses no fields from a line above kMaxLine, so such a line gets
    // no entry.
    entry.length = static_cast<std::uint32_t>(length);
    entry.station =
        fields.IsString(Field::Station) ? StationNumber(fields.Text(Field::Station)) : kNoStation;
    entry.time = TimeKey(fields.Text(Field::TimeStart));
    entry.idHash = fields.IsString(Field::Id) ? IdHash(fields.Text(Field::Id)) : 0;
    m_entries.push_back(entry);
}

void CRecordIndex::Scan() {
    records::CRecordReader reader(kMaxLine);
    std::string reason;
    if (!reader.Open(m_path, reason, m_end)) {
        return;
    }
    while (reader.Next()) {
        // m_end moves past lines that get no entry too, so they are not read again at the next
        // look.
        Index(reader.Fields(), reader.Offset(), reader.Line().size());
        // A last line without its line feed is still being written: read again next time.
        m_end = reader.End();
    }
}

bool CRecordIndex::ReadLine(std::ifstream& in, const CEntry& entry, std::string& line) {
    // An earlier short read leaves the fail bit set, and seekg would then do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(entry.offset));
    line.assign(entry.length, '\0');
    in.read(&line[0], static_cast<std::streamsize>(entry.length));
    // Fewer bytes than the entry says mean that the file was cut.
    return static_cast<std::size_t>(in.gcount()) == entry.length;
}

CRecordPage CRecordIndex::Page(const CRecordFilter& filter, const std::string& after,
                               std::size_t limit, std::size_t tail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
    CRecordPage page;
    if (!TryPage(filter, after, limit, tail, page)) {
        // A line was not what the index says: the file changed under it since the look.
        Rebuild();
        // The second try works on a fresh index. If that fails as well, the answer is an empty
        // page rather than a half-filled one.
        Scan();
        page = CRecordPage();
        if (!TryPage(filter, after, limit, tail, page)) {
            page = CRecordPage();
        }
    }
    return page;
}

bool CRecordIndex::ReadRecord(std::ifstream& in, const CEntry& e, json& record) {
    std::string line;
    if (!ReadLine(in, e, line)) {
        return false;
    }
    // With false as the third argument a bad line gives a discarded value instead of an exception.
    record = json::parse(line, nullptr, false);
    const char* idName = records::Name(Field::Id);
    if (record.is_discarded() || !record.is_object() || !record.contains(idName)) {
        return false;
    }
    const json& id = record[idName];
    // Only the id is checked against the entry; station and time are left to the filter, which
    // sees the record itself.
    return (id.is_string() ? IdHash(id.get<std::string>()) : 0) == e.idHash;
}

bool CRecordIndex::FindAfter(std::ifstream& in, const std::string& after, std::size_t& start,
                             CRecordPage& page) {
    start = 0;
    if (after.empty()) {
        return true;
    }
    const std::uint64_t hash = IdHash(after);
    page.afterFound = false;
    for (std::size_t i = 0; i < m_entries.size() && !page.afterFound; ++i) {
        json record;
        // The hash saves reading the other lines. Two ids may share one, so the id itself is
        // compared below before the record counts as found.
        if (m_entries[i].idHash != hash) {
            continue;
        }
        if (!ReadRecord(in, m_entries[i], record)) {
            return false;
        }
        if (record[records::Name(Field::Id)] == after) {
            page.afterFound = true;
            // If entry 4 has the id, the page starts at 5. The first match ends the search, also
            // when an id is repeated.
            start = i + 1;
        }
    }
    return true;
}

bool CRecordIndex::TakeTail(std::ifstream& in, const CRecordFilter& filter,
                            const std::function<bool(const CEntry&)>& candidate, std::size_t start,
                            std::size_t tail, CRecordPage& page) {
    json record;
    // Tests before it decrements: with 10 entries and a start of 7 it visits 9, 8 and 7, and an
    // index of 0 does not wrap around.
    for (std::size_t i = m_entries.size(); i-- > start && page.records.size() < tail;) {
        if (!candidate(m_entries[i])) {
            continue;
        }
        if (!ReadRecord(in, m_entries[i], record)) {
            return false;
        }
        if (filter.Takes(record)) {
            page.records.push_back(std::move(record));
        }
    }
    // Collected from the end backwards, so turned round into the file's order.
    std::reverse(page.records.begin(), page.records.end());
    return true;
}

bool CRecordIndex::TakeForward(std::ifstream& in, const CRecordFilter& filter,
                               const std::function<bool(const CEntry&)>& candidate,
                               std::size_t start, std::size_t limit, CRecordPage& page) {
    json record;
    for (std::size_t i = start; i < m_entries.size(); ++i) {
        if (!candidate(m_entries[i])) {
            continue;
        }
        if (!ReadRecord(in, m_entries[i], record)) {
            return false;
        }
        if (!filter.Takes(record)) {
            continue;
        }
        // Checked after the filter, so `more` is set by a record that really belongs to the
        // answer. With a limit of 2, the third such record is read and then left out.
        if (page.records.size() == limit) {
            page.more = true;
            break;
        }
        page.records.push_back(std::move(record));
    }
    return true;
}

bool CRecordIndex::TryPage(const CRecordFilter& filter, const std::string& after, std::size_t limit,
                           std::size_t tail, CRecordPage& page) {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        // Without a file there are no records: an empty page, and a given `after` is not found. It
        // returns true because a rebuild would not help.
        page.afterFound = after.empty();
        return true;
    }
    std::size_t start = 0;
    if (!FindAfter(in, after, start, page)) {
        return false;
    }
    if (!page.afterFound) {
        return true;
    }
    std::uint32_t station = kNoStation;
    if (!filter.everyStation) {
        const auto it = m_stationNumbers.find(filter.station);
        if (it == m_stationNumbers.end()) {
            return true; // no record names it
        }
        station = it->second;
    }
    // A `since` that is not a full time gives 0, which turns the time test below off and leaves it
    // to the filter's text comparison.
    const std::uint64_t since = filter.since.empty() ? 0 : TimeKey(filter.since);
    // Only what may be taken is read; what is read is taken by the filter itself.
    const auto candidate = [&](const CEntry& e) {
        // An entry with time 0 stays a candidate, as its number cannot tell when it started.
        return (filter.everyStation || e.station == station) &&
               (since == 0 || e.time == 0 || e.time >= since);
    };
    // A tail above 0 takes precedence, and `limit` is then not used.
    return tail > 0 ? TakeTail(in, filter, candidate, start, tail, page)
                    : TakeForward(in, filter, candidate, start, limit, page);
}

} // namespace service
