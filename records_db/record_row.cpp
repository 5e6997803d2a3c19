// Record lines checked and turned into the records table's column values.
#include "record_row.h"

#include "record_fields.h"
#include "record_reader.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace recordsdb {

namespace {

// PostgreSQL's type oids (pg_type.h), fixed since the types exist.
constexpr unsigned int kUuid = 2950;
constexpr unsigned int kText = 25;
constexpr unsigned int kTimestamptz = 1184;
constexpr unsigned int kInt8 = 20;
constexpr unsigned int kInt4 = 23;
constexpr unsigned int kFloat8 = 701;
constexpr unsigned int kJsonb = 3802;

enum class Kind { Uuid, Text, Time, Int64, Int32, Double, Json };

// wholeRecord is asked before the type name, so the column that keeps the whole line is Json
// whatever its sqlType says. A type name not listed here falls through to Text. A new column type
// needs its case here, in Oid and in Value.
Kind KindOf(const records::CSqlColumn& column) {
    const std::string type = column.sqlType;
    if (column.wholeRecord) {
        return Kind::Json;
    }
    if (type == "uuid") {
        return Kind::Uuid;
    }
    if (type == "timestamptz") {
        return Kind::Time;
    }
    if (type == "bigint") {
        return Kind::Int64;
    }
    if (type == "integer") {
        return Kind::Int32;
    }
    if (type == "double precision") {
        return Kind::Double;
    }
    return Kind::Text;
}

// The row's columns, made from the records' field table (kColumnCount must be its length).
const std::vector<records::CSqlColumn>& Columns() {
    // The lambda runs once, on the first call, so the length is checked before kColumnNames and
    // kColumnTypes index the list. With another length, the loops up to kColumnCount would run
    // past its end or leave columns out of the insert.
    static const std::vector<records::CSqlColumn>& columns = []() -> const auto& {
        const auto& list = records::SqlColumns();
        if (list.size() != kColumnCount) {
            std::fprintf(stderr, "records table: %zu columns, the row has %zu\n", list.size(),
                         kColumnCount);
            std::abort();
        }
        return list;
    }
    ();
    return columns;
}

unsigned int Oid(Kind kind) {
    switch (kind) {
    case Kind::Uuid:
        return kUuid;
    case Kind::Text:
        return kText;
    case Kind::Time:
        return kTimestamptz;
    case Kind::Int64:
        return kInt8;
    case Kind::Int32:
        return kInt4;
    case Kind::Double:
        return kFloat8;
    case Kind::Json:
        return kJsonb;
    }
    return kText;
}

// False as well when fewer than n characters are left, so callers may ask at or past the end of
// the text.
bool Digits(const std::string& text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Only for a range that Digits has passed: std::stoi throws where there is no digit to read. The
// four digits of a year are the longest range asked for, so an int always holds the result.
int Number(const std::string& text, std::size_t at, std::size_t n) {
    return std::stoi(text.substr(at, n));
}

// A double as its column takes it: seventeen digits read back as the same double.
std::string Seconds(double value) {
    // The longest output of this format is 24 characters, as in -1.7976931348623157e+308, so it is
    // never cut.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The value of one field in the form its column takes; nullopt for a value of another type.
std::optional<std::string> Value(const records::CLineFields& fields, records::Field field,
                                 Kind kind) {
    const std::string& text = fields.Text(field);
    switch (kind) {
    // A string that is no UUID gives nullopt; for the id column RecordRowOf then makes an id from
    // the line.
    case Kind::Uuid:
        if (fields.IsString(field) && IsUuid(text)) {
            return text;
        }
        break;
    case Kind::Text:
        if (fields.IsString(field)) {
            return text;
        }
        break;
    case Kind::Time:
        if (fields.IsString(field) && IsRecordTime(text)) {
            return text;
        }
        break;
    case Kind::Int64:
    case Kind::Int32: {
        // Both limits are held as 64-bit values, so one comparison serves both column types. For
        // an integer column 2147483647 passes and 2147483648 becomes NULL.
        const auto limit = kind == Kind::Int32 ? std::numeric_limits<std::int32_t>::max()
                                               : std::numeric_limits<std::int64_t>::max();
        std::uint64_t whole = 0;
        std::int64_t negative = 0;
        if (fields.Unsigned(field, whole) && whole <= static_cast<std::uint64_t>(limit)) {
            return std::to_string(whole);
        }
        // The lowest value of the type, reached without overflow: -2147483647 - 1 is -2147483648
        // for an integer column.
        if (fields.Negative(field, negative) && negative >= -limit - 1) {
            return std::to_string(negative);
        }
        break;
    }
    case Kind::Double:
        if (fields.KindOf(field) == records::CLineFields::Kind::Number) {
            return Seconds(fields.Number(field));
        }
        break;
    // RecordRowOf stores the whole line itself and does not ask here for a Json column.
    case Kind::Json:
        break;
    }
    return std::nullopt;
}

} // namespace

// The pointers lead into the name strings of the records' column list, so that list must live and
// stay unchanged as long as the names are used.
const std::array<const char*, kColumnCount> kColumnNames = [] {
    std::array<const char*, kColumnCount> names{};
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        names[i] = Columns()[i].name.c_str();
    }
    return names;
}();

const std::array<unsigned int, kColumnCount> kColumnTypes = [] {
    std::array<unsigned int, kColumnCount> types{};
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        types[i] = Oid(KindOf(Columns()[i]));
    }
    return types;
}();

// The pointer leads into this row and holds until the row is changed, moved or destroyed. NULL and
// an unknown name look the same to the caller.
const std::string* CRecordRow::Column(const char* name) const {
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        if (Columns()[i].name == name) {
            return values[i] ? &*values[i] : nullptr;
        }
    }
    return nullptr;
}

bool IsUuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    // The dashes stand at 8, 13, 18 and 23, after groups of 8, 4, 4 and 4 digits; the last 12
    // digits fill up to 36. Upper and lower case both pass, and no version or variant is asked
    // for.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool IsRecordTime(const std::string& t) {
    // YYYY-MM-DDTHH:MM:SS[.f{1,6}](Z|+HH:MM|-HH:MM)
    if (!Digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' ||
        !Digits(t, 8, 2) || (t[10] != 'T' && t[10] != ' ') || !Digits(t, 11, 2) || t[13] != ':' ||
        !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2)) {
        return false;
    }
    // The layout check above has made sure that these ranges are digits, which Number needs.
    const int year = Number(t, 0, 4);
    const int month = Number(t, 5, 2);
    const int day = Number(t, 8, 2);
    // February has 29 here, and the leap test takes the day away again in other years: 2000 and
    // 2024 keep it, 1900 and 2023 do not.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || Number(t, 11, 2) > 23 || Number(t, 14, 2) > 59 ||
        Number(t, 17, 2) > 59) {
        return false;
    }
    // The seconds end at 18, so 19 holds the fraction's point or the zone. In
    // 2026-12-16T07:40:01.123Z the point at 19 and three digits move `at` to 23, where the Z is
    // the last of 24 characters.
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        std::size_t n = 0;
        while (Digits(t, at + 1 + n, 1)) {
            ++n;
        }
        if (n < 1 || n > 6) {
            return false;
        }
        at += 1 + n;
    }
    if (at + 1 == t.size() && t[at] == 'Z') {
        return true;
    }
    // An offset must be exactly the last six characters. The length is compared first, so t[at] is
    // not read when the text ends after the fraction. Offsets up to 15:59 pass.
    return at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && Digits(t, at + 1, 2) &&
           t[at + 3] == ':' && Digits(t, at + 4, 2) && Number(t, at + 1, 2) <= 15 &&
           Number(t, at + 4, 2) <= 59;
}

// The first 16 of the digest's 32 bytes become the id. The cursor and the primary key both rely on
// it: if it were made in another way, lines already stored would come back under new ids and be
// inserted a second time.
std::string StableRecordId(const std::string& line) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(line.data(), line.size(), digest, &length, EVP_sha256(), nullptr);
    // The upper four bits are replaced and the rest kept: 0xC7 becomes 0x87, so the third group
    // begins with 8. In digest[8] only the upper two bits are replaced, so the fourth group begins
    // with 8, 9, a or b.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80); // version 8
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80); // variant 10
    std::string id;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        id += hex;
    }
    return id;
}

bool ParseRecordLine(const std::string& line, CRecordRow& row) {
    // One parser and one set of fields per thread, kept from line to line.
    thread_local records::CLineParser parser;
    thread_local records::CLineFields fields;
    parser.Parse(line, fields);
    return RecordRowOf(line, fields, row);
}

// All reasons to refuse a line are tested before the first value is written, so on false the row
// is as the caller gave it.
bool RecordRowOf(std::string_view line, const records::CLineFields& fields, CRecordRow& row) {
    using records::Field;
    if (!fields.IsObject() || !fields.IsString(Field::Outcome) ||
        !fields.IsString(Field::TimeStart) || !IsRecordTime(fields.Text(Field::TimeStart))) {
        return false;
    }
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        const records::CSqlColumn& column = Columns()[i];
        const Kind kind = KindOf(column);
        std::optional<std::string>& value = row.values[i];
        // The caller may pass a row used before; without the reset a field missing in this line
        // would keep the value of an earlier one.
        value.reset();
        if (kind == Kind::Json) {
            value = std::string(line);
        } else if (column.phase != nullptr) {
            // The place of the phase in kPhases is its index in the fields, so column.phase must
            // point into that very array.
            const auto phase = static_cast<std::size_t>(column.phase - records::kPhases.data());
            if (fields.HasPhaseSeconds(phase)) {
                value = Seconds(fields.PhaseSeconds(phase));
            }
        } else {
            value = Value(fields, column.field->field, kind);
        }
    }
    // Column 0 must be the id: CRecordRow::Id reads it without a test, so it has to be filled
    // whenever this returns true.
    if (!row.values[0]) {
        // Records before ids (or with one that is no UUID) get one from their text.
        row.values[0] = StableRecordId(std::string(line));
    }
    return true;
}

} // namespace recordsdb
