// The one reader of record files: whole lines forward, each line's fields taken out by the
// field table's names with simdjson's On-Demand parser (no document is built), so that the
// report, the check of record files, the index and the uploader read records alike: a torn last
// line is no record, a line that is no JSON object is a foreign line, and records of every
// release count (the earlier release's have no id, chain or slot).
#pragma once

#include "record_chain.h"
#include "record_fields.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace records {

// What one line holds, by the table's fields: each field's kind and, for a string or a number,
// its value. One of these serves every line of a file, so its strings keep their room.
class CLineFields {
public:
    enum class Kind : std::uint8_t { Absent, Null, String, Number, Other };

    bool IsObject() const { return m_object; }
    Kind KindOf(Field field) const { return m_kind[Index(field)]; }
    bool Has(Field field) const { return KindOf(field) != Kind::Absent; }
    bool IsString(Field field) const { return KindOf(field) == Kind::String; }
    // A string's value; empty for any other kind.
    const std::string& Text(Field field) const { return m_text[Index(field)]; }
    // A number's value; 0 for any other kind.
    double Number(Field field) const { return m_number[Index(field)]; }
    // A non-negative integer's value (seq); false for any other value.
    bool Unsigned(Field field, std::uint64_t& value) const;
    // A negative integer's value (down to the least 64-bit one); false for any other value.
    bool Negative(Field field, std::int64_t& value) const;
    // phase_s's member of each phase when it is a number; 0 otherwise (null, absent, not reached).
    double PhaseSeconds(std::size_t phase) const { return m_phases[phase]; }
    // Whether that member is a number (0 seconds and none differ in the database).
    bool HasPhaseSeconds(std::size_t phase) const { return m_phaseSet[phase]; }

private:
    friend class CLineParser;
    static std::size_t Index(Field field) { return static_cast<std::size_t>(field); }
    void Clear();
    void ClearPhases();
    void ClearField(Field field);

    static constexpr std::size_t kCount = kFieldCount;
    bool m_object = false;
    Kind m_kind[kCount] = {};
    std::string m_text[kCount];
    double m_number[kCount] = {};
    bool m_unsigned[kCount] = {};
    std::uint64_t m_integer[kCount] = {};
    bool m_negative[kCount] = {};
    std::int64_t m_negativeInteger[kCount] = {};
    double m_phases[kPhaseCount] = {};
    bool m_phaseSet[kPhaseCount] = {};
};

// Takes a line's fields apart. The last of a repeated member holds, as in a document made of
// the line.
class CLineParser {
public:
    CLineParser();
    ~CLineParser();
    CLineParser(const CLineParser&) = delete;
    CLineParser& operator=(const CLineParser&) = delete;
    // False when the line is not one JSON object (fields.IsObject() says the same).
    bool Parse(std::string_view line, CLineFields& fields);

private:
    struct CState;
    std::unique_ptr<CState> m_state;
};

// A number token's significant digits before its exponent (leading zeros and the point are none).
std::size_t SignificantDigits(std::string_view token);

// A record file's whole lines forward from a byte offset, each with its fields.
class CRecordReader {
public:
    // Lines longer than maxLine are given without their fields (as foreign lines); 0: any length.
    explicit CRecordReader(std::size_t maxLine = 0) : m_maxLine(maxLine) {}
    bool Open(const std::string& path, std::string& reason, std::uint64_t from = 0);
    // The next whole line, its fields parsed; false at the file's end or on a read error. A last
    // line without its line feed (a write cut short, or one still being written) is not given:
    // Torn() tells.
    bool Next();
    std::string_view Line() const { return m_line; }
    const CLineFields& Fields() const { return m_fields; }
    // Where the line starts in the file, and its number (from 1 at the opening offset).
    std::uint64_t Offset() const { return m_offset; }
    std::uint64_t LineNumber() const { return m_lines.LineNumber(); }
    // Where the whole lines read so far end (after a line feed).
    std::uint64_t End() const { return m_next; }
    bool Torn() const { return m_torn; }
    std::size_t TornBytes() const { return m_tornBytes; }
    bool Failed() const { return m_lines.Failed(); }

private:
    std::size_t m_maxLine;
    station::CLineReader m_lines;
    CLineParser m_parser;
    CLineFields m_fields;
    std::string_view m_line;
    std::uint64_t m_offset = 0;
    std::uint64_t m_next = 0;
    bool m_torn = false;
    std::size_t m_tornBytes = 0;
};

} // namespace records
