// A line of a record file as a row of the records table: each column's value as text (the form
// libpq sends), checked here so that the database takes every row it is given.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace records {
class CLineFields;
}

namespace recordsdb {

// The columns of stb_records that a record fills, in the order of kColumnNames.
constexpr std::size_t kColumnCount = 33;
extern const std::array<const char*, kColumnCount> kColumnNames;
// The PostgreSQL type of each column (type oids), for the parameters of the insert.
extern const std::array<unsigned int, kColumnCount> kColumnTypes;

struct CRecordRow {
    std::array<std::optional<std::string>, kColumnCount> values; // nullopt: NULL
    const std::string& Id() const { return *values[0]; }
    // A column's value by its name; null when NULL or no such column.
    const std::string* Column(const char* name) const;
};

// The row of one line (without its line feed); false for a line that is not a record: not a JSON
// object, or without an outcome and a start time. A record without an id gets a stable one made
// from the line (StableRecordId). A field of the wrong type is NULL in its column (the whole
// record is kept in the record column).
bool ParseRecordLine(const std::string& line, CRecordRow& row);
// The same for a line the record reader has taken apart already (`fields`: its fields).
bool RecordRowOf(std::string_view line, const records::CLineFields& fields, CRecordRow& row);

// A UUID-shaped id made from the SHA-256 of the line: the same line always gets the same id, so
// that a record of an old file sent twice is still one row (version 8, "custom").
std::string StableRecordId(const std::string& line);

// Whether text is an ISO 8601 time as records give it (2026-12-16T07:40:01.123Z, or with an
// offset) that PostgreSQL takes as timestamptz.
bool IsRecordTime(const std::string& text);
// Whether text is a UUID in its 8-4-4-4-12 hex form.
bool IsUuid(const std::string& text);

} // namespace recordsdb
