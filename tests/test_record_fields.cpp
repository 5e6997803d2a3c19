// The records' field table and phase table against every place made from them or kept beside
// them: the record a run's values make, the API's description and CSV header, the database row
// and the SQL schema the migrations build.
#include "openapi.h"
#include "record_fields.h"
#include "run_record.h"
#include "service_json.h"
#include "update_dlg.h"
#ifdef STB_HAVE_RECORDS_DB
#include "record_row.h"
#endif

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using records::CFieldInfo;
using records::JsonType;

namespace {

// The fields a station adds to a run's record when it writes it (its chain and signature).
const std::set<std::string> kAddedOnWriting = {"chain", "key_id", "seq", "sig"};

std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const CFieldInfo& info : records::kFields) {
        names.insert(info.name);
    }
    return names;
}

bool HasType(const json& value, const CFieldInfo& info) {
    if (value.is_null()) {
        return info.nullable;
    }
    switch (info.type) {
    case JsonType::String:
        return value.is_string();
    case JsonType::Number:
        return value.is_number();
    case JsonType::Object:
        return value.is_object();
    }
    return false;
}

// stb_records' columns and their types as the migrations make them, in their order.
std::vector<std::pair<std::string, std::string>> SqlSchemaColumns() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(STB_MIGRATIONS_DIR)) {
        if (entry.path().extension() == ".sql") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::string>> columns;
    const std::regex column(
        R"(^\s*("?[a-z_0-9]+"?)\s+([a-z ]+?)\s*(PRIMARY KEY|NOT NULL|DEFAULT|,|$))");
    const std::regex added(R"(ALTER TABLE stb_records ADD COLUMN ("?[a-z_0-9]+"?) ([a-z ]+);)");
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string line;
        bool inTable = false;
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.rfind("CREATE TABLE stb_records (", 0) == 0) {
                inTable = true;
            } else if (inTable && line.rfind(");", 0) == 0) {
                inTable = false;
            } else if (inTable && std::regex_search(line, m, column)) {
                columns.emplace_back(m[1], m[2]);
            } else if (std::regex_search(line, m, added)) {
                columns.emplace_back(m[1], m[2]);
            }
        }
    }
    return columns;
}

} // namespace

TEST(RecordFields, TableHasOneRowPerFieldAndPhaseWithDistinctNamesAndPlaces) {
    std::set<std::string> names;
    std::set<int> csvPlaces;
    std::set<int> sqlPlaces;
    for (std::size_t i = 0; i < records::kFields.size(); ++i) {
        const CFieldInfo& info = records::kFields[i];
        SCOPED_TRACE(info.name);
        EXPECT_EQ(static_cast<std::size_t>(info.field), i) << "rows in the order of Field";
        EXPECT_EQ(&records::FieldInfo(info.field), &info);
        EXPECT_TRUE(names.insert(info.name).second) << "a name twice";
        EXPECT_NE(std::string(info.meaning), "");
        if (info.csvPlace > 0) {
            EXPECT_TRUE(csvPlaces.insert(info.csvPlace).second) << "a CSV place twice";
        }
        if (info.sqlPlace > 0) {
            EXPECT_TRUE(sqlPlaces.insert(info.sqlPlace).second) << "an SQL place twice";
            EXPECT_NE(info.sqlType, nullptr);
        }
    }
    // The places run from 1 without a gap; phase_s's place is that of its first phase's
    // column, the others follow it.
    EXPECT_EQ(*csvPlaces.rbegin(), static_cast<int>(csvPlaces.size()));
    EXPECT_EQ(*sqlPlaces.rbegin(), static_cast<int>(sqlPlaces.size() + records::kPhaseCount - 1));
    const int phasesAt = records::FieldInfo(records::Field::Phases).sqlPlace;
    for (int place = phasesAt + 1; place < phasesAt + static_cast<int>(records::kPhaseCount);
         ++place) {
        EXPECT_EQ(sqlPlaces.count(place), 0u) << "a field in the phases' columns";
    }
    std::set<std::string> phases;
    for (std::size_t i = 0; i < records::kPhases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(records::kPhases[i].phase), i);
        EXPECT_TRUE(phases.insert(records::kPhases[i].name).second);
    }
    // The run's phases map onto the table: each of a run's timed phases, once.
    std::set<records::Phase> mapped;
    for (const RunPhase phase : {RunPhase::Idle, RunPhase::Leaving, RunPhase::Searching,
                                 RunPhase::Digest, RunPhase::Stream, RunPhase::Flash}) {
        records::Phase recordPhase{};
        if (station::RecordPhaseOf(phase, recordPhase)) {
            EXPECT_TRUE(mapped.insert(recordPhase).second);
        }
    }
    EXPECT_EQ(mapped.size(), records::kPhaseCount);
}

TEST(RecordFields, WriterApiCsvAndSqlNameTheTablesFields) {
    const std::set<std::string> table = TableNames();

    // The writer: a run's record holds the table's fields, of the table's types; the station
    // adds its chain and signature when it writes it.
    CUpdateDlg dlg;
    dlg.m_outcome = RunOutcome::Success;
    station::CRecordContext context;
    context.host = "host";
    context.file = "/tmp/image.bin";
    context.fileSha256 = std::string(64, 'a');
    context.station = "line-1";
    context.operatorName = "ana";
    context.fileName = "image.bin";
    context.signerKeyId = "0123456789ABCDEF";
    context.signedComment = "release";
    const json record = station::MakeRecord(dlg, context, "COM1", "Update Successful !!");
    std::set<std::string> written = kAddedOnWriting;
    for (const auto& [name, value] : record.items()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(table.count(name), 1u) << "the writer sets a field the table does not have";
        const CFieldInfo& info = *std::find_if(records::kFields.begin(), records::kFields.end(),
                                               [&](const CFieldInfo& f) { return name == f.name; });
        EXPECT_TRUE(HasType(value, info)) << value.dump();
        written.insert(name);
    }
    EXPECT_EQ(written, table) << "a field of the table the writer never sets";
    std::set<std::string> phaseNames;
    for (const auto& [name, value] : record.at("phase_s").items()) {
        phaseNames.insert(name);
    }
    std::set<std::string> tablePhases;
    for (const auto& phase : records::kPhases) {
        tablePhases.insert(phase.name);
    }
    EXPECT_EQ(phaseNames, tablePhases);

    // The API's description: the Record schema names fields of the table, of their types.
    const json api = json::parse(service::OpenApiDocument());
    const json& schema = api.at("components").at("schemas").at("Record");
    ASSERT_FALSE(schema.at("properties").empty());
    for (const auto& [name, property] : schema.at("properties").items()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(table.count(name), 1u);
        const json& type = property.at("type");
        const std::string first =
            type.is_array() ? type[0].get<std::string>() : type.get<std::string>();
        const CFieldInfo& info = *std::find_if(records::kFields.begin(), records::kFields.end(),
                                               [&](const CFieldInfo& f) { return name == f.name; });
        EXPECT_EQ(first, info.type == JsonType::String   ? "string"
                         : info.type == JsonType::Number ? "number"
                                                         : "object");
        EXPECT_EQ(type.is_array() && type.size() == 2 && type[1] == "null", info.nullable);
    }
    for (const auto& name : schema.at("required")) {
        EXPECT_TRUE(schema.at("properties").contains(name.get<std::string>())) << name;
    }

    // The CSV header: the table's CSV fields by their places, then one column per phase; the
    // readers of the download know the columns by place, so their order is fixed.
    std::string header = service::RecordsCsvHeader();
    ASSERT_GE(header.size(), 2u);
    EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
    header.resize(header.size() - 2);
    EXPECT_EQ(header, "id,time_start,time_end,station,slot,port,serial,operator,outcome,message,"
                      "attempts,stream_bytes,file,file_size,file_sha256,target_id,image_crc,"
                      "header_crc,repeat_of,host,tool_version,file_name,signer_key_id,"
                      "signed_comment,phase_search_s,phase_digest_s,phase_stream_s,"
                      "phase_flash_s");
    std::istringstream columns(header);
    std::string column;
    while (std::getline(columns, column, ',')) {
        const bool phase = std::any_of(
            records::kPhases.begin(), records::kPhases.end(),
            [&](const records::CPhaseInfo& p) { return column == records::PhaseColumn(p); });
        EXPECT_TRUE(phase || table.count(column) == 1) << column;
    }
    // A record's CSV line has a cell for every column.
    const std::string line = service::RecordCsvLine(record);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','),
              std::count(header.begin(), header.end(), ','));

    // The SQL schema the migrations build: the row's columns, of the table's types, and the
    // upload time of its own.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const records::CSqlColumn& c : records::SqlColumns()) {
        expected.emplace_back(c.name, c.sqlType);
    }
    expected.emplace_back("uploaded_at", "timestamptz");
    std::vector<std::pair<std::string, std::string>> schemaColumns = SqlSchemaColumns();
    auto sorted = [](std::vector<std::pair<std::string, std::string>> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(schemaColumns), sorted(expected));
#ifdef STB_HAVE_RECORDS_DB
    // The database row the uploader sends: the same columns, in the table's order.
    ASSERT_EQ(recordsdb::kColumnNames.size(), records::SqlColumns().size());
    for (std::size_t i = 0; i < recordsdb::kColumnNames.size(); ++i) {
        EXPECT_EQ(recordsdb::kColumnNames[i], records::SqlColumns()[i].name);
    }
    recordsdb::CRecordRow row;
    ASSERT_TRUE(recordsdb::ParseRecordLine(record.dump(), row));
    EXPECT_EQ(*row.Column("station"), "line-1");
    EXPECT_EQ(*row.Column("\"operator\""), "ana");
    EXPECT_NE(row.Column("phase_search_s"), nullptr);
#endif
}
