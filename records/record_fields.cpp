// The tables of the record's fields and the run's phases, and what is made of them.
#include "record_fields.h"

#include <algorithm>

namespace records {

// Two constant tables describe a run's phases and a record's fields, and the functions below
// derive from them the CSV column names, the database column list and the API's schema text.
// Lookups index the tables directly by enum value, so each row must stand at its enumerator's
// position. For CSV and SQL the rows with place 0 drop out and the rest are sorted by place, while
// the schema keeps the table's order. Phases have no single column: both column lists give one to
// each row of kPhases.
const std::array<CPhaseInfo, kPhaseCount> kPhases = {{
    {Phase::Search, "search"},
    {Phase::Digest, "digest"},
    {Phase::Stream, "stream"},
    {Phase::Flash, "flash"},
}};

namespace {

// These are JSON texts that ApiRecordSchema pastes in unchanged, so a mistake in one breaks the
// whole schema.
constexpr const char* kString = R"({"type": "string"})";
constexpr const char* kTime = R"({"type": "string", "format": "date-time"})";

} // namespace

// clang-format off
const std::array<CFieldInfo, kFieldCount> kFields = {{
    // field, name, type, nullable, CSV place, SQL column, SQL type, SQL place, API schema,
    // required in the API, meaning
    {Field::Id, "id", JsonType::String, false, 1, "id", "uuid", 1, kString, true,
     "a UUID version 7: unique across stations, ordered by time; absent in the earlier release's records"},
    {Field::ToolVersion, "tool_version", JsonType::String, false, 21, "tool_version", "text", 2, nullptr, false,
     "the program's version"},
    {Field::TimeStart, "time_start", JsonType::String, false, 2, "time_start", "timestamptz", 3, kTime, true,
     "UTC with milliseconds: the search began"},
    {Field::TimeEnd, "time_end", JsonType::String, false, 3, "time_end", "timestamptz", 4, kTime, true,
     "UTC with milliseconds: the run ended"},
    {Field::Host, "host", JsonType::String, false, 20, "host", "text", 5, nullptr, false,
     "the computer's name"},
    {Field::Station, "station", JsonType::String, false, 4, "station", "text", 21,
     R"({"type": "string", "description": "the station that wrote it; absent in the earlier release's records"})", false,
     "station records: the station's name"},
    {Field::Port, "port", JsonType::String, false, 6, "port", "text", 6, kString, true,
     "the port as given"},
    {Field::PortStable, "port_stable", JsonType::String, true, 0, "port_stable", "text", 7, nullptr, false,
     "the /dev/serial/by-id name of the device the port reaches, when known"},
    {Field::File, "file", JsonType::String, false, 13, "file", "text", 8, kString, true,
     "the update file's absolute path"},
    {Field::FileName, "file_name", JsonType::String, false, 22, nullptr, nullptr, 0,
     R"({"type": "string", "description": "an uploaded file's own name (file is where the station kept it); absent for a named file"})", false,
     "station records of an uploaded file: the name it was uploaded under"},
    {Field::FileSize, "file_size", JsonType::Number, false, 14, "file_size", "bigint", 9, nullptr, false,
     "the update file's size in bytes"},
    {Field::HeaderCrc, "header_crc", JsonType::String, false, 18, "header_crc", "text", 10, nullptr, false,
     "from the file's header, 8 hex digits"},
    {Field::ImageCrc, "image_crc", JsonType::String, false, 17, "image_crc", "text", 11, nullptr, false,
     "from the file's header, 8 hex digits"},
    {Field::TargetId, "target_id", JsonType::String, false, 16, "target_id", "text", 12, nullptr, false,
     "from the file's header, 14 hex digits"},
    {Field::FileSha256, "file_sha256", JsonType::String, true, 15, "file_sha256", "text", 26,
     R"({"type": ["string", "null"]})", false,
     "SHA-256 of the whole update file, 64 hex digits (null if it could not be read)"},
    {Field::SignerKeyId, "signer_key_id", JsonType::String, true, 23, "signer_key_id", "text", 28, nullptr, false,
     "the release key that signed the update file; null: unchecked"},
    {Field::SignedComment, "signed_comment", JsonType::String, true, 24, "signed_comment", "text", 29, nullptr, false,
     "the trusted comment that key signed"},
    {Field::Outcome, "outcome", JsonType::String, false, 9, "outcome", "text", 13, kString, true,
     "how the run ended (ok, version-error, ...)"},
    {Field::Message, "message", JsonType::String, false, 10, "message", "text", 14, kString, true,
     "the run's last message, or why it was stopped"},
    {Field::Attempts, "attempts", JsonType::Number, false, 11, "attempts", "integer", 15, nullptr, false,
     "search requests sent, the answered one included"},
    {Field::StreamBytes, "stream_bytes", JsonType::Number, false, 12, "stream_bytes", "bigint", 16, nullptr, false,
     "image bytes streamed"},
    {Field::Slot, "slot", JsonType::String, true, 5, "slot", "text", 22, nullptr, false,
     "the box's slot; absent in older records"},
    {Field::Serial, "serial", JsonType::String, true, 7, "serial", "text", 23, nullptr, false,
     "the box's serial number; absent in older records"},
    {Field::RepeatOf, "repeat_of", JsonType::String, true, 19, "repeat_of", "uuid", 25, nullptr, false,
     "the id of this station's earlier ok record of the same serial"},
    {Field::Operator, "operator", JsonType::String, true, 8, "\"operator\"", "text", 24, nullptr, false,
     "who ran the station"},
    {Field::Phases, "phase_s", JsonType::Object, false, 0, nullptr, "double precision", 17,
     R"({"type": "object", "additionalProperties": {"type": ["number", "null"]}})", false,
     "seconds of each phase (0 or null for a phase not reached)"},
    {Field::Chain, "chain", JsonType::String, false, 0, "chain", "text", 27, nullptr, false,
     "station records: SHA-256 of the station's previous chain and this record's canonical text"},
    {Field::KeyId, "key_id", JsonType::String, false, 0, "key_id", "text", 32, nullptr, false,
     "station records: the id of the station's key"},
    {Field::Seq, "seq", JsonType::Number, false, 0, "seq", "bigint", 30, nullptr, false,
     "station records: the record's number under that key, from 1"},
    {Field::Sig, "sig", JsonType::String, false, 0, "sig", "text", 31, nullptr, false,
     "station records: the key's Ed25519 signature of the chain, base64"},
}};
// clang-format on

const std::array<const char*, 10> kOutcomeNames = {
    "ok",           "file-rejected",  "not-found",     "version-error",
    "digest-error", "transfer-error", "flash-timeout", "port-lost",
    "stopped",      "unknown"};

// The index is not range-checked. Phase::Stream is 2 and finds the third row, "stream"; a row out
// of order would give another phase's name.
const char* PhaseName(Phase phase) {
    return kPhases[static_cast<std::size_t>(phase)].name;
}

// The CSV and the database list both take the name from here, so "digest" is "phase_digest_s" in
// each. Changing a phase's name therefore changes its column in both.
std::string PhaseColumn(const CPhaseInfo& phase) {
    return std::string("phase_") + phase.name + "_s";
}

// The reference is to a constant row and stays valid for the whole run. A field added to the enum
// without a row still compiles: the array is filled up with a zeroed last row whose name is null.
const CFieldInfo& FieldInfo(Field field) {
    // The rows are in Field's order (the table test walks them).
    return kFields[static_cast<std::size_t>(field)];
}

const char* Name(Field field) {
    return FieldInfo(field).name;
}

// The pointers go to rows of kFields, so they outlive the vector.
std::vector<const CFieldInfo*> CsvFields() {
    std::vector<const CFieldInfo*> fields;
    for (const CFieldInfo& info : kFields) {
        // Place 0 keeps out port_stable, the phases and the chain and signature fields.
        if (info.csvPlace > 0) {
            fields.push_back(&info);
        }
    }
    // The place decides, not the row: tool_version is the second row but column 21, and time_start
    // with place 2 comes second. Each place must be used once, as std::sort gives equal ones no
    // fixed order.
    std::sort(fields.begin(), fields.end(),
              [](const CFieldInfo* a, const CFieldInfo* b) { return a->csvPlace < b->csvPlace; });
    return fields;
}

std::vector<std::string> CsvColumns() {
    std::vector<std::string> columns;
    for (const CFieldInfo* info : CsvFields()) {
        columns.emplace_back(info->name);
    }
    // The fields fill columns 1 to 24 and the phases 25 to 28, in kPhases' order. A row's values
    // must be written in the same order as these names.
    for (const CPhaseInfo& phase : kPhases) {
        columns.push_back(PhaseColumn(phase));
    }
    return columns;
}

const std::vector<CSqlColumn>& SqlColumns() {
    // Built on the first call and kept, so callers may hold the reference and the pointers in it.
    static const std::vector<CSqlColumn> columns = [] {
        std::vector<const CFieldInfo*> fields;
        for (const CFieldInfo& info : kFields) {
            // file_name has place 0 and a null column name, so it reaches the database just as
            // part of the whole record.
            if (info.sqlPlace > 0) {
                fields.push_back(&info);
            }
        }
        // The places are sort keys, not indexes; the gap from 17 to 21 is filled by the phases
        // below.
        std::sort(fields.begin(), fields.end(), [](const CFieldInfo* a, const CFieldInfo* b) {
            return a->sqlPlace < b->sqlPlace;
        });
        std::vector<CSqlColumn> list;
        for (const CFieldInfo* info : fields) {
            // This case must come before the general one: the row's sql is null, and a std::string
            // cannot be made from null. With place 17, its four phases take columns 17 to 20, so
            // station, place 21, is indeed the 21st.
            if (info->field == Field::Phases) {
                for (const CPhaseInfo& phase : kPhases) {
                    CSqlColumn column;
                    column.name = PhaseColumn(phase);
                    column.sqlType = info->sqlType;
                    // The loop variable is a reference, so this is the address of the row in
                    // kPhases; with a copy it would dangle.
                    column.phase = &phase;
                    list.push_back(column);
                }
                continue;
            }
            CSqlColumn column;
            column.name = info->sql;
            column.sqlType = info->sqlType;
            // One of field, phase and wholeRecord is set in each column, which tells a reader
            // where its value comes from.
            column.field = info;
            list.push_back(column);
        }
        // The whole record has no row in kFields and is added by hand after the sort, behind
        // key_id at place 32, as column 33.
        CSqlColumn record;
        record.name = "record";
        record.sqlType = "jsonb";
        record.wholeRecord = true;
        list.push_back(record);
        return list;
    }();
    return columns;
}

// Names and schemas are joined as text without escaping, so the tables must hold plain names and
// valid JSON. The opening brace gets no indent, which lets the caller put it after a key; the
// following lines do, and no line feed ends the text.
std::string ApiRecordSchema(const std::string& indent) {
    std::string required;
    std::string properties;
    for (const CFieldInfo& info : kFields) {
        // A row without a schema is skipped before apiRequired is looked at, so a required field
        // needs a schema to be listed.
        if (info.api == nullptr) {
            continue;
        }
        if (info.apiRequired) {
            // The separator goes before each name but the first, so no comma trails: "id",
            // "time_start". The std::string makes the + join text, as two char pointers cannot be
            // added.
            required += std::string(required.empty() ? "" : ", ") + "\"" + info.name + "\"";
        }
        // Properties sit four spaces deeper than indent, one to a line: with an indent of two
        // spaces they start after six.
        properties += std::string(properties.empty() ? "" : ",\n") + indent + "    \"" + info.name +
                      "\": " + info.api;
    }
    return "{\n" + indent + "  \"type\": \"object\",\n" + indent + "  \"required\": [" + required +
           "],\n" + indent + "  \"properties\": {\n" + properties + "\n" + indent + "  }\n" +
           indent + "}";
}

} // namespace records
