// The record's fields and a run's phases, each named once: the writer, the API's JSON and CSV,
// the API's description, the report and the database row are all made from these tables, so a
// field or a phase added here reaches every one of them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace records {

// A run's phases in the order a run goes through them. Adding one is a row here (and the
// protocol code that reaches it); every place that names phases walks this table.
enum class Phase { Search, Digest, Stream, Flash };

struct CPhaseInfo {
    Phase phase;
    const char* name; // in records' phase_s, the report, the CSV and the database columns
};

constexpr std::size_t kPhaseCount = 4;
// (Arrays of constants: ready before any other file's static data is made from them.)
extern const std::array<CPhaseInfo, kPhaseCount> kPhases;
// "search", ...
const char* PhaseName(Phase phase);
// The database and CSV column of a phase's seconds: "phase_search_s".
std::string PhaseColumn(const CPhaseInfo& phase);

// What a field holds in the record's JSON.
enum class JsonType { String, Number, Object };

// The fields by name, as the code that writes and reads them refers to them.
enum class Field {
    Id,
    ToolVersion,
    TimeStart,
    TimeEnd,
    Host,
    Station,
    Port,
    PortStable,
    File,
    FileName,
    FileSize,
    HeaderCrc,
    ImageCrc,
    TargetId,
    FileSha256,
    SignerKeyId,
    SignedComment,
    Outcome,
    Message,
    Attempts,
    StreamBytes,
    Slot,
    Serial,
    RepeatOf,
    Operator,
    Phases,
    Chain,
    KeyId,
    Seq,
    Sig, // the last: kFieldCount follows it
};

struct CFieldInfo {
    Field field;
    const char* name;    // the JSON member
    JsonType type;       // its type when it has a value
    bool nullable;       // null is a value it may have
    int csvPlace;        // its place among the API's CSV columns, from 1; 0: not a column
    const char* sql;     // its column in stb_records; null: none (phase_s: one column per phase)
    const char* sqlType; // uuid, text, timestamptz, bigint, integer, double precision
    int sqlPlace;        // its column's place among the row's, from 1 (phase_s: the first phase's)
    const char* api;     // its schema in the API's Record; null: not described there
    bool apiRequired;    // every record the API answers with has it
    const char* meaning;
};

// Every field a record of this release may have, in the order the writer sets them (that of
// Field).
constexpr std::size_t kFieldCount = static_cast<std::size_t>(Field::Sig) + 1;
extern const std::array<CFieldInfo, kFieldCount> kFields;
const CFieldInfo& FieldInfo(Field field);
// The JSON member's name: record[Name(Field::Id)].
const char* Name(Field field);

// The CSV columns the API's records download has, in their order: the fields by their place,
// then a column per phase (PhaseColumn).
std::vector<std::string> CsvColumns();
// The fields in those columns, in their order (without the phases).
std::vector<const CFieldInfo*> CsvFields();

// The database row's columns in the order of stb_records' columns as the migrations made them:
// a field, one of the phases or the whole record.
struct CSqlColumn {
    std::string name; // as SQL names it ("operator" quoted)
    const char* sqlType;
    const CFieldInfo* field = nullptr; // a field's column
    const CPhaseInfo* phase = nullptr; // a phase's seconds
    bool wholeRecord = false;          // the record's own line, as jsonb
};
const std::vector<CSqlColumn>& SqlColumns();

// The API description's Record schema ("type", "required", "properties"), as JSON text.
std::string ApiRecordSchema(const std::string& indent);

// How a run ended, as records name it, in the order of the run's outcomes; the first is the
// only good one.
extern const std::array<const char*, 10> kOutcomeNames;

} // namespace records
