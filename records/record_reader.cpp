// The record reader: lines from station::CLineReader, fields by simdjson's On-Demand API.
#include "record_reader.h"

#include "json_line.h"

#include <array>
#include <cstring>
#include <utility>

namespace records {

namespace {

using simdjson::ondemand::json_type;

// The table's fields by the length of their names: a member's name is compared with the one or
// two of its length only.
class CNames {
public:
    CNames() {
        for (const CFieldInfo& info : kFields) {
            const std::size_t n = std::strlen(info.name);
            // A name of 32 characters or more gets no place in the table, and Find refuses such
            // keys by the same bound.
            if (n < m_byLength.size()) {
                m_byLength[n].push_back(&info);
            }
        }
    }
    const CFieldInfo* Find(std::string_view key) const {
        if (key.size() >= m_byLength.size()) {
            return nullptr;
        }
        for (const CFieldInfo* info : m_byLength[key.size()]) {
            if (key == info->name) {
                return info;
            }
        }
        return nullptr;
    }

private:
    std::array<std::vector<const CFieldInfo*>, 32> m_byLength;
};

const CNames& Names() {
    // Built once, on the first call, which C++ makes safe between threads; afterwards it is only
    // read, so parsers can share it.
    static const CNames names;
    return names;
}

// A number as a double. From 19 significant digits on simdjson takes another way to it, and
// 3.0.1's may be off (0.184467440737095516165 read as 5e-21): the JSON library reads those.
bool ReadDouble(simdjson::ondemand::value& value, double& number) {
    // Taken before the number is read, because On-Demand moves past a value as it reads it.
    const std::string_view token = value.raw_json_token();
    if (value.get_double().get(number) != simdjson::SUCCESS) {
        return false;
    }
    // The length test is the cheap one: a token under 19 characters cannot hold 19 digits, so most
    // numbers are not counted through.
    if (token.size() >= 19 && SignificantDigits(token) >= 19) {
        const nlohmann::json parsed = nlohmann::json::parse(token, nullptr, false);
        if (!parsed.is_number()) {
            return false;
        }
        number = parsed.get<double>();
    }
    return true;
}

// A number member's value, and its integer when it is one.
struct CNumber {
    // At most one of the two flags is set. With neither, the number is known just as a double.
    double value = 0.0;
    bool isUnsigned = false;
    std::uint64_t whole = 0;
    bool isNegative = false;
    std::int64_t integer = 0;
};

bool ReadNumber(simdjson::ondemand::value& value, CNumber& number) {
    simdjson::ondemand::number_type type;
    if (value.get_number_type().get(type) != simdjson::SUCCESS) {
        return false;
    }
    if (type != simdjson::ondemand::number_type::unsigned_integer &&
        type != simdjson::ondemand::number_type::signed_integer) {
        return ReadDouble(value, number.value);
    }
    // Unsigned is tried first, so 5 is stored in `whole`, while -5 fails here and goes to
    // `integer`. 18446744073709551616, one past the unsigned range, fails both and becomes a
    // double.
    if (value.get_uint64().get(number.whole) == simdjson::SUCCESS) {
        number.isUnsigned = true;
        number.value = static_cast<double>(number.whole);
    } else if (value.get_int64().get(number.integer) == simdjson::SUCCESS) {
        number.isNegative = true;
        number.value = static_cast<double>(number.integer);
    } else {
        // Beyond 64 bits an integer is a double, as to a document of the line.
        return ReadDouble(value, number.value);
    }
    return true;
}

// phase_s's members: each phase's seconds when they are a number, and whether they are.
bool ReadPhases(simdjson::ondemand::value& value, double (&seconds)[kPhaseCount],
                bool (&set)[kPhaseCount]) {
    simdjson::ondemand::object phases;
    if (value.get_object().get(phases) != simdjson::SUCCESS) {
        return false;
    }
    for (auto member : phases) {
        simdjson::ondemand::field field;
        std::string_view name;
        if (std::move(member).get(field) != simdjson::SUCCESS ||
            field.unescaped_key().get(name) != simdjson::SUCCESS) {
            return false;
        }
        simdjson::ondemand::value phaseValue = field.value();
        json_type type;
        if (phaseValue.type().get(type) != simdjson::SUCCESS) {
            return false;
        }
        // kPhaseCount stands for a name that is not in the table.
        std::size_t phase = kPhaseCount;
        for (std::size_t p = 0; p < kPhaseCount; ++p) {
            if (name == kPhases[p].name) {
                phase = p;
            }
        }
        double s = 0.0;
        const bool number = type == json_type::number;
        // Read for unknown phases too, so a malformed number fails the line whatever its name is.
        if (number && !ReadDouble(phaseValue, s)) {
            return false;
        }
        // The last of a repeated phase holds, a null or other value included.
        if (phase < kPhaseCount) {
            // For a phase given as 1.5 and then as null, this leaves 0.0 and not set.
            seconds[phase] = s;
            set[phase] = number;
        }
    }
    return true;
}

} // namespace

// Counts from the first digit that is not zero, trailing zeros included: 0.00120 has 3. Sign and
// point are passed over.
std::size_t SignificantDigits(std::string_view token) {
    std::size_t digits = 0;
    for (const char c : token) {
        if (c == 'e' || c == 'E') {
            // The exponent's digits add no precision: 1.20e15 has 3 as well.
            break;
        }
        if (c >= '1' && c <= '9') {
            ++digits;
        } else if (c == '0' && digits > 0) {
            ++digits;
        }
    }
    return digits;
}

// The same object is filled line after line, so nothing of the former line may stay. The two
// integer arrays keep old values, which Unsigned and Negative hide behind their flags.
void CLineFields::Clear() {
    m_object = false;
    for (std::size_t i = 0; i < kCount; ++i) {
        m_kind[i] = Kind::Absent;
        m_text[i].clear();
        m_number[i] = 0.0;
        m_unsigned[i] = false;
        m_negative[i] = false;
    }
    ClearPhases();
}

// Leaves m_kind as it is: Parse sets it in every case that does not fail.
void CLineFields::ClearField(Field field) {
    const std::size_t i = Index(field);
    m_text[i].clear();
    m_number[i] = 0.0;
    m_unsigned[i] = false;
    m_negative[i] = false;
    if (field == Field::Phases) {
        ClearPhases();
    }
}

void CLineFields::ClearPhases() {
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
        m_phases[p] = 0.0;
        m_phaseSet[p] = false;
    }
}

// Leaves `value` untouched when it returns false, as Negative does.
bool CLineFields::Unsigned(Field field, std::uint64_t& value) const {
    if (!m_unsigned[Index(field)]) {
        return false;
    }
    value = m_integer[Index(field)];
    return true;
}

bool CLineFields::Negative(Field field, std::int64_t& value) const {
    if (!m_negative[Index(field)]) {
        return false;
    }
    value = m_negativeInteger[Index(field)];
    return true;
}

struct CLineParser::CState {
    CJsonLine line;
};

CLineParser::CLineParser() : m_state(std::make_unique<CState>()) {}
// Defined here, where CState is complete, as unique_ptr needs the whole type to delete it.
CLineParser::~CLineParser() = default;

// Walks the members once, in the line's order, and keeps those named in the table. On failure the
// fields may be partly filled, but m_object stays false, so a caller must look at that or at the
// result.
bool CLineParser::Parse(std::string_view line, CLineFields& fields) {
    fields.Clear();
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (!m_state->line.Iterate(line, doc) || doc.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    const CNames& names = Names();
    for (auto member : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (std::move(member).get(field) != simdjson::SUCCESS ||
            field.unescaped_key().get(key) != simdjson::SUCCESS) {
            return false;
        }
        simdjson::ondemand::value value = field.value();
        const CFieldInfo* info = names.Find(key);
        if (info == nullptr) {
            // Not a field of ours: passed over.
            continue;
        }
        const std::size_t i = CLineFields::Index(info->field);
        json_type type;
        if (value.type().get(type) != simdjson::SUCCESS) {
            return false;
        }
        // The last of a repeated member holds.
        fields.ClearField(info->field);
        switch (type) {
        case json_type::string: {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::String;
            // Copied, because the view points into a buffer that simdjson uses again for the next
            // line.
            fields.m_text[i].assign(text.data(), text.size());
            break;
        }
        case json_type::number: {
            CNumber number;
            if (!ReadNumber(value, number)) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::Number;
            fields.m_number[i] = number.value;
            fields.m_unsigned[i] = number.isUnsigned;
            fields.m_integer[i] = number.whole;
            fields.m_negative[i] = number.isNegative;
            fields.m_negativeInteger[i] = number.integer;
            break;
        }
        case json_type::null:
            // The type is judged from the first character alone; this checks that the whole word
            // is there.
            if (!value.is_null()) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::Null;
            break;
        case json_type::object:
            fields.m_kind[i] = CLineFields::Kind::Other;
            // Other fields that hold an object are noted as present, without a look inside.
            if (info->field == Field::Phases &&
                !ReadPhases(value, fields.m_phases, fields.m_phaseSet)) {
                return false;
            }
            break;
        case json_type::array:
        case json_type::boolean:
            fields.m_kind[i] = CLineFields::Kind::Other;
            break;
        }
    }
    if (!CJsonLine::Ended(doc)) {
        return false;
    }
    // Set last, once every member was read and nothing is left over after the object.
    fields.m_object = true;
    return true;
}

// `from` must be where a line starts. Offsets are counted on from it, so they stay positions in
// the file.
bool CRecordReader::Open(const std::string& path, std::string& reason, std::uint64_t from) {
    m_offset = m_next = from;
    m_torn = false;
    m_tornBytes = 0;
    return m_lines.Open(path, reason, from);
}

bool CRecordReader::Next() {
    bool torn = false;
    std::string_view text;
    if (!m_lines.Next(text, &torn)) {
        return false;
    }
    // The torn line is not parsed and m_next stays at its start, so a later reading can begin
    // there again.
    if (torn) {
        m_torn = true;
        m_tornBytes = text.size();
        return false;
    }
    m_line = text;
    m_offset = m_next;
    // One more for the line feed, which is not part of the text: a 20-byte line at 100 puts the
    // next one at 121.
    m_next += text.size() + 1;
    if (m_maxLine == 0 || text.size() <= m_maxLine) {
        // The result is not needed: a line that is no JSON object is still handed out, with
        // m_object false, so that the offsets go on.
        m_parser.Parse(text, m_fields);
    } else {
        // Parsing an empty text clears the fields; otherwise the line over the limit would show
        // those of the line before it.
        m_parser.Parse(std::string_view(), m_fields);
    }
    return true;
}

} // namespace records
