// The record reader: lines from station::CLineReader, fields by simdjson's On-Demand API.
#include "record_reader.h"

#include <simdjson.h>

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
    static const CNames names;
    return names;
}

// A number as a double. From 19 significant digits on simdjson takes another way to it, and
// 3.0.1's may be off (0.184467440737095516165 read as 5e-21): the JSON library reads those.
bool ReadDouble(simdjson::ondemand::value& value, double& number) {
    const std::string_view token = value.raw_json_token();
    if (value.get_double().get(number) != simdjson::SUCCESS) {
        return false;
    }
    if (token.size() >= 19 && SignificantDigits(token) >= 19) {
        const nlohmann::json parsed = nlohmann::json::parse(token, nullptr, false);
        if (!parsed.is_number()) {
            return false;
        }
        number = parsed.get<double>();
    }
    return true;
}

} // namespace

std::size_t SignificantDigits(std::string_view token) {
    std::size_t digits = 0;
    for (const char c : token) {
        if (c == 'e' || c == 'E') {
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

void CLineFields::ClearPhases() {
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
        m_phases[p] = 0.0;
        m_phaseSet[p] = false;
    }
}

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
    simdjson::ondemand::parser parser;
    std::vector<char> padded; // the line and simdjson's padding after it
};

CLineParser::CLineParser() : m_state(std::make_unique<CState>()) {}
CLineParser::~CLineParser() = default;

bool CLineParser::Parse(std::string_view line, CLineFields& fields) {
    fields.Clear();
    std::vector<char>& padded = m_state->padded;
    if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
        padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded.data(), line.data(), line.size());
    simdjson::ondemand::document doc;
    if (m_state->parser.iterate(padded.data(), line.size(), padded.size()).get(doc) !=
        simdjson::SUCCESS) {
        return false;
    }
    simdjson::ondemand::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) {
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
        fields.m_text[i].clear();
        fields.m_number[i] = 0.0;
        fields.m_unsigned[i] = false;
        fields.m_negative[i] = false;
        if (info->field == Field::Phases) {
            fields.ClearPhases();
        }
        switch (type) {
        case json_type::string: {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::String;
            fields.m_text[i].assign(text.data(), text.size());
            break;
        }
        case json_type::number: {
            double number = 0.0;
            simdjson::ondemand::number_type numberType;
            if (value.get_number_type().get(numberType) != simdjson::SUCCESS) {
                return false;
            }
            if (numberType == simdjson::ondemand::number_type::unsigned_integer ||
                numberType == simdjson::ondemand::number_type::signed_integer) {
                std::int64_t integer = 0;
                std::uint64_t whole = 0;
                if (value.get_uint64().get(whole) == simdjson::SUCCESS) {
                    fields.m_unsigned[i] = true;
                    fields.m_integer[i] = whole;
                    number = static_cast<double>(whole);
                } else if (value.get_int64().get(integer) == simdjson::SUCCESS) {
                    fields.m_negative[i] = true;
                    fields.m_negativeInteger[i] = integer;
                    number = static_cast<double>(integer);
                } else if (!ReadDouble(value, number)) {
                    // Beyond 64 bits an integer is a double, as to a document of the line.
                    return false;
                }
            } else if (!ReadDouble(value, number)) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::Number;
            fields.m_number[i] = number;
            break;
        }
        case json_type::null:
            if (!value.is_null()) {
                return false;
            }
            fields.m_kind[i] = CLineFields::Kind::Null;
            break;
        case json_type::object:
            fields.m_kind[i] = CLineFields::Kind::Other;
            if (info->field == Field::Phases) {
                simdjson::ondemand::object phases;
                if (value.get_object().get(phases) != simdjson::SUCCESS) {
                    return false;
                }
                for (auto phaseMember : phases) {
                    simdjson::ondemand::field phaseField;
                    std::string_view name;
                    if (std::move(phaseMember).get(phaseField) != simdjson::SUCCESS ||
                        phaseField.unescaped_key().get(name) != simdjson::SUCCESS) {
                        return false;
                    }
                    simdjson::ondemand::value seconds = phaseField.value();
                    json_type secondsType;
                    if (seconds.type().get(secondsType) != simdjson::SUCCESS) {
                        return false;
                    }
                    std::size_t phase = kPhaseCount;
                    for (std::size_t p = 0; p < kPhaseCount; ++p) {
                        if (name == kPhases[p].name) {
                            phase = p;
                        }
                    }
                    double s = 0.0;
                    const bool number = secondsType == json_type::number;
                    if (number && !ReadDouble(seconds, s)) {
                        return false;
                    }
                    // The last of a repeated phase holds, a null or other value included.
                    if (phase < kPhaseCount) {
                        fields.m_phases[phase] = s;
                        fields.m_phaseSet[phase] = number;
                    }
                }
            }
            break;
        case json_type::array:
        case json_type::boolean:
            fields.m_kind[i] = CLineFields::Kind::Other;
            break;
        }
    }
    // Nothing may follow the object on its line: at the end there is no location left.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) {
        return false;
    }
    fields.m_object = true;
    return true;
}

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
    if (torn) {
        m_torn = true;
        m_tornBytes = text.size();
        return false;
    }
    m_line = text;
    m_offset = m_next;
    m_next += text.size() + 1;
    if (m_maxLine == 0 || text.size() <= m_maxLine) {
        m_parser.Parse(text, m_fields);
    } else {
        m_parser.Parse(std::string_view(), m_fields);
    }
    return true;
}

} // namespace records
