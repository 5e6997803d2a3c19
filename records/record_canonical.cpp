// The canonical text written from the line. The document's dump sorts every object's keys
// (bytewise), keeps the last of a repeated key, writes integers in decimal, other numbers in the
// JSON library's own shortest form, and strings with only '"', '\\' and control characters
// escaped; what follows writes exactly that. A station's lines are already sorted and need no
// escaping, so they mostly cost a copy of each member.
#include "record_canonical.h"

#include "json_line.h"
#include "record_chain.h"
#include "record_reader.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace records {

namespace {

using simdjson::ondemand::json_type;

// Nesting this straight route takes; a deeper line goes to the JSON library. A record is two
// deep (phase_s); the parser's own limit must never be reached, it is not checked for on every
// step.
constexpr int kMaxDepth = 64;

// The top-level members the check reads; the last of a repeated one holds, as in a document.
struct CTopFacts {
    bool id = false;
    bool outcome = false;
    bool chainString = false;
    bool stationString = false;
    bool sig = false, sigString = false;
    bool keyId = false, keyIdString = false;
    bool seq = false, seqUnsigned = false;
    std::uint64_t seqValue = 0;
    std::string_view chain, station, sigText, keyIdText;
};

// What a scalar turned out to be, for the members the check reads.
struct CScalar {
    bool isString = false;
    std::string_view text; // a string's value
    bool isUnsigned = false;
    std::uint64_t value = 0;
};

struct CMember {
    std::string_view key; // unescaped, in the parser's string room (valid for the document)
    std::size_t begin;    // "key":value in the text written
    std::size_t end;
};

bool Ok(simdjson::error_code error) {
    return error == simdjson::SUCCESS;
}

std::string_view TrimEnd(std::string_view token) {
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r')) {
        token.remove_suffix(1);
    }
    return token;
}

// JSON's integer form: -?(0|[1-9][0-9]*).
bool IntegerForm(std::string_view t) {
    std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    if (i >= t.size() || (t[i] == '0' && t.size() > i + 1)) {
        return false;
    }
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

// A whole token read as an integer in range (out of range, from_chars still reads every digit).
bool Whole(std::from_chars_result read, const char* last) {
    return read.ec == std::errc() && read.ptr == last;
}

class CWriter {
public:
    CWriter(std::string& out, std::vector<CMember>& members) : m_out(out), m_members(members) {}

    bool TopObject(simdjson::ondemand::object object, CTopFacts& facts) {
        return Object(object, 0, &facts);
    }

private:
    // A string as the dump writes it: '"', '\\' and the control characters escaped, all else
    // (valid UTF-8, as simdjson checked) as it is.
    void Escaped(std::string_view text) {
        m_out += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            m_out.append(text.data() + plain, i - plain);
            plain = i + 1;
            switch (c) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\t':
                m_out += "\\t";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\f':
                m_out += "\\f";
                break;
            case '\r':
                m_out += "\\r";
                break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                m_out.append(code, sizeof code);
                break;
            }
            }
        }
        m_out.append(text.data() + plain, text.size() - plain);
        m_out += '"';
    }

    // Every value is taken (not passed over): On Demand checks the commas and colons around a
    // value only when it is taken, and a line the document would refuse must not get through.
    bool String(simdjson::ondemand::value& value, CScalar& scalar) {
        const std::string_view token = TrimEnd(value.raw_json_token());
        scalar.isString = true;
        if (token.size() >= 2 && token.find('\\') == std::string_view::npos) {
            // Without escapes the text is the value itself, and nothing in it needs one (simdjson
            // refuses raw control characters).
            simdjson::ondemand::raw_json_string taken;
            if (!Ok(value.get_raw_json_string().get(taken))) {
                return false;
            }
            m_out.append(token.data(), token.size());
            scalar.text = token.substr(1, token.size() - 2);
            return true;
        }
        if (!Ok(value.get_string().get(scalar.text))) {
            return false;
        }
        Escaped(scalar.text);
        return true;
    }

    void Double(double number) {
        // The JSON library's own formatter, so that the digits are those its dump writes.
        char text[64];
        const char* end = nlohmann::detail::to_chars(text, text + sizeof text, number);
        m_out.append(text, static_cast<std::size_t>(end - text));
    }

    bool Number(simdjson::ondemand::value& value, CScalar& scalar) {
        const std::string_view token = TrimEnd(value.raw_json_token());
        double number = 0.0;
        if (!Ok(value.get_double().get(number))) {
            return false;
        }
        if (!IntegerForm(token)) {
            if (SignificantDigits(token) >= 19) {
                // From 19 digits on simdjson takes another way to the double, and 3.0.1's may be
                // off (0.184467440737095516165 read as 5e-21): the document reads the line.
                return false;
            }
            Double(number);
            return true;
        }
        // An integer in 64 bits is written in decimal (so -0 is 0); a longer one is a double to
        // the document, which reads the line then.
        const char* first = token.data();
        const char* last = token.data() + token.size();
        char text[24];
        std::uint64_t whole = 0;
        std::int64_t integer = 0;
        if (token[0] != '-' && Whole(std::from_chars(first, last, whole), last)) {
            scalar.isUnsigned = true;
            scalar.value = whole;
            m_out.append(text, static_cast<std::size_t>(
                                   std::to_chars(text, text + sizeof text, whole).ptr - text));
            return true;
        }
        if (token[0] == '-' && Whole(std::from_chars(first, last, integer), last)) {
            m_out.append(text, static_cast<std::size_t>(
                                   std::to_chars(text, text + sizeof text, integer).ptr - text));
            return true;
        }
        return false;
    }

    bool Value(simdjson::ondemand::value value, int depth, CScalar& scalar) {
        json_type type;
        if (!Ok(value.type().get(type))) {
            return false;
        }
        switch (type) {
        case json_type::string:
            return String(value, scalar);
        case json_type::number:
            return Number(value, scalar);
        case json_type::boolean: {
            bool flag = false;
            if (!Ok(value.get_bool().get(flag))) {
                return false;
            }
            m_out += flag ? "true" : "false";
            return true;
        }
        case json_type::null: {
            bool null = false;
            if (!Ok(value.is_null().get(null)) || !null) {
                return false;
            }
            m_out += "null";
            return true;
        }
        case json_type::object: {
            simdjson::ondemand::object object;
            return depth + 1 < kMaxDepth && Ok(value.get_object().get(object)) &&
                   Object(object, depth + 1, nullptr);
        }
        case json_type::array: {
            simdjson::ondemand::array array;
            return depth + 1 < kMaxDepth && Ok(value.get_array().get(array)) &&
                   Array(array, depth + 1);
        }
        }
        return false;
    }

    bool Array(simdjson::ondemand::array array, int depth) {
        m_out += '[';
        bool first = true;
        for (auto element : array) {
            simdjson::ondemand::value value;
            if (!Ok(std::move(element).get(value))) {
                return false;
            }
            if (!first) {
                m_out += ',';
            }
            first = false;
            CScalar ignored;
            if (!Value(value, depth, ignored)) {
                return false;
            }
        }
        m_out += ']';
        return true;
    }

    // Takes in what the check reads of a top-level member.
    static void Note(std::string_view key, const CScalar& scalar, CTopFacts& facts) {
        if (key == "id") {
            facts.id = true;
        } else if (key == "outcome") {
            facts.outcome = true;
        } else if (key == "chain") {
            facts.chainString = scalar.isString;
            facts.chain = scalar.text;
        } else if (key == "station") {
            facts.stationString = scalar.isString;
            facts.station = scalar.text;
        } else if (key == "sig") {
            facts.sig = true;
            facts.sigString = scalar.isString;
            facts.sigText = scalar.text;
        } else if (key == "key_id") {
            facts.keyId = true;
            facts.keyIdString = scalar.isString;
            facts.keyIdText = scalar.text;
        } else if (key == "seq") {
            facts.seq = true;
            facts.seqUnsigned = scalar.isUnsigned;
            facts.seqValue = scalar.value;
        }
    }

    // top: the record itself (depth 0), whose chain and sig stay out of the text and whose
    // members the check reads.
    bool Object(simdjson::ondemand::object object, int depth, CTopFacts* top) {
        const std::size_t open = m_out.size();
        const std::size_t base = m_members.size();
        m_out += '{';
        bool sorted = true;
        for (auto item : object) {
            simdjson::ondemand::field field;
            std::string_view key;
            if (!Ok(std::move(item).get(field)) || !Ok(field.unescaped_key().get(key))) {
                return false;
            }
            const std::size_t before = m_out.size();
            if (m_members.size() > base) {
                m_out += ',';
            }
            const std::size_t begin = m_out.size();
            Escaped(key);
            m_out += ':';
            CScalar scalar;
            if (!Value(field.value(), depth, scalar)) {
                return false;
            }
            if (top != nullptr) {
                Note(key, scalar, *top);
                if (key == "chain" || key == "sig") {
                    // Checked as JSON like the rest, but not part of the canonical text.
                    m_out.resize(before);
                    continue;
                }
            }
            if (m_members.size() > base && !(m_members.back().key < key)) {
                sorted = false;
            }
            m_members.push_back({key, begin, m_out.size()});
        }
        if (!sorted) {
            Sort(open, base);
        }
        m_members.resize(base);
        m_out += '}';
        return true;
    }

    // The members written from `base` on, put in key order with the last of a repeated key
    // kept.
    void Sort(std::size_t open, std::size_t base) {
        std::vector<CMember> members(m_members.begin() + static_cast<std::ptrdiff_t>(base),
                                     m_members.end());
        std::stable_sort(members.begin(), members.end(),
                         [](const CMember& a, const CMember& b) { return a.key < b.key; });
        std::string text = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
                continue;
            }
            if (text.size() > 1) {
                text += ',';
            }
            text.append(m_out, members[i].begin, members[i].end - members[i].begin);
        }
        m_out.replace(open, std::string::npos, text);
    }

    std::string& m_out;
    std::vector<CMember>& m_members;
};

} // namespace

struct CCanonicalParser::CState {
    CJsonLine line;
    std::vector<CMember> members;
};

CCanonicalParser::CCanonicalParser() : m_state(std::make_unique<CState>()) {}
CCanonicalParser::~CCanonicalParser() = default;

bool CCanonicalParser::ParseDirect(std::uint64_t number, std::string_view line,
                                   CParsedLine& parsed) {
    parsed = CParsedLine();
    parsed.number = number;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (!m_state->line.Iterate(line, doc) || !Ok(doc.get_object().get(object))) {
        return false;
    }
    CTopFacts facts;
    std::string canonical;
    canonical.reserve(line.size());
    m_state->members.clear();
    if (!CWriter(canonical, m_state->members).TopObject(object, facts)) {
        return false;
    }
    if (!CJsonLine::Ended(doc)) {
        return false;
    }
    if (!facts.id || !facts.outcome) {
        return true;
    }
    if (!facts.chainString) {
        parsed.kind = CParsedLine::Kind::Unchained;
        return true;
    }
    parsed.kind = CParsedLine::Kind::Chained;
    if (facts.stationString) {
        parsed.station.assign(facts.station);
    }
    parsed.chain.assign(facts.chain);
    parsed.canonical = std::move(canonical);
    // As ReadSeal reads a document: all of key_id, seq (from 1) and sig, or a damaged seal.
    if (facts.sig || facts.seq || facts.keyId) {
        if (facts.sigString && facts.keyIdString && facts.seqUnsigned && facts.seqValue != 0) {
            parsed.sealed = true;
            parsed.seal.keyId.assign(facts.keyIdText);
            parsed.seal.seq = facts.seqValue;
            parsed.seal.chain = parsed.chain;
            parsed.seal.sig.assign(facts.sigText);
        } else {
            parsed.damaged = true;
        }
    }
    return true;
}

CParsedLine CCanonicalParser::Parse(std::uint64_t number, std::string_view line) {
    CParsedLine parsed;
    if (ParseDirect(number, line, parsed)) {
        return parsed;
    }
    parsed = CParsedLine();
    parsed.number = number;
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("id") || !record.contains("outcome")) {
        return parsed;
    }
    if (!record.contains("chain") || !record["chain"].is_string()) {
        parsed.kind = CParsedLine::Kind::Unchained;
        return parsed;
    }
    parsed.kind = CParsedLine::Kind::Chained;
    if (record.contains("station") && record["station"].is_string()) {
        parsed.station = record["station"].get<std::string>();
    }
    parsed.chain = record["chain"].get<std::string>();
    parsed.canonical = station::CanonicalRecord(record);
    parsed.sealed = ReadSeal(record, parsed.seal, &parsed.damaged);
    return parsed;
}

} // namespace records
