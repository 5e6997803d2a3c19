// The record file's index answers every page as a full read of the file does: by station, time,
// position and count, over lines that are not records, repeated members, a torn last line, and
// after the file grew by another station's writer, was replaced, cut, or rewritten in place.
#include "record_index.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using json = nlohmann::json;

// The answer as the service gave it before it had an index: every line read and parsed.
service::CRecordPage FullRead(const std::string& path, const service::CRecordFilter& filter,
                              const std::string& after, std::size_t limit, std::size_t tail) {
    std::ifstream in(path, std::ios::binary);
    std::vector<json> records;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) {
            break; // no line feed yet: still being written
        }
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded() && record.is_object() && record.contains("id")) {
            records.push_back(std::move(record));
        }
    }
    service::CRecordPage page;
    std::size_t start = 0;
    if (!after.empty()) {
        page.afterFound = false;
        for (std::size_t i = 0; i < records.size() && !page.afterFound; ++i) {
            if (records[i]["id"] == after) {
                page.afterFound = true;
                start = i + 1;
            }
        }
        if (!page.afterFound) {
            return page;
        }
    }
    std::vector<json> taken;
    for (std::size_t i = start; i < records.size(); ++i) {
        if (filter.Takes(records[i])) {
            taken.push_back(records[i]);
        }
    }
    if (tail > 0) {
        const std::size_t from = taken.size() > tail ? taken.size() - tail : 0;
        page.records.assign(taken.begin() + static_cast<std::ptrdiff_t>(from), taken.end());
    } else {
        page.more = taken.size() > limit;
        page.records.assign(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(limit, taken.size())));
    }
    return page;
}

std::string Record(const std::string& id, const std::string& station, const std::string& time,
                   const std::string& outcome = "ok") {
    json r = {{"id", id}, {"time_start", time}, {"outcome", outcome}};
    if (!station.empty()) {
        r["station"] = station;
    }
    return r.dump() + "\n";
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Every query of the table, through the index and through a full read: the same answers.
void ExpectSameAnswers(service::CRecordIndex& index, const std::string& path,
                       const std::string& when) {
    const std::vector<std::string> stations = {"L1", "L2", "all", "nobody"};
    const std::vector<std::string> afters = {"", "r3", "r12", "r-last", "no-such-id", "7"};
    const std::vector<std::string> sinces = {"", "2026-12-16T07:00:05.000Z",
                                             "2026-12-16T07:00:05.500Z"};
    const std::vector<std::pair<std::size_t, std::size_t>> counts = {{1, 0}, {3, 0}, {1000, 0},
                                                                     {0, 1}, {0, 4}, {0, 1000}};
    for (const std::string& station : stations) {
        for (const std::string& after : afters) {
            for (const std::string& since : sinces) {
                for (const auto& [limit, tail] : counts) {
                    if (tail > 0 && !after.empty()) {
                        continue; // not asked together
                    }
                    service::CRecordFilter filter;
                    filter.everyStation = station == "all";
                    filter.station = station;
                    filter.since = since;
                    const service::CRecordPage want = FullRead(path, filter, after, limit, tail);
                    const service::CRecordPage got = index.Page(filter, after, limit, tail);
                    SCOPED_TRACE(when + ": station " + station + ", after " + after + ", since " +
                                 since + ", limit " + std::to_string(limit) + ", tail " +
                                 std::to_string(tail));
                    EXPECT_EQ(got.afterFound, want.afterFound);
                    EXPECT_EQ(got.more, want.more);
                    EXPECT_EQ(json(got.records), json(want.records));
                }
            }
        }
    }
}

TEST(RecordIndex, PagesEqualAFullReadAsTheFileGrowsAndChanges) {
    TempDir dir;
    const std::string path = dir.Path() + "/records.jsonl";
    std::string text;
    for (int i = 1; i <= 16; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-16T07:00:%02d.%03dZ", i / 2, (i % 2) * 500);
        text += Record("r" + std::to_string(i), i % 3 == 0 ? "L2" : "L1", time,
                       i % 4 == 0 ? "failed" : "ok");
    }
    // What is no record: noise, an array, an object without an id; records of odd shape: a
    // numeric id, a station named twice (the last one holds), a time without milliseconds, no
    // time, a time that is none.
    text += "not json at all\n[1, 2, 3]\n{\"station\": \"L1\"}\n\n";
    text += "{\"id\": 7, \"station\": \"L1\", \"time_start\": \"2026-12-16T07:00:09.000Z\"}\n";
    text += "{\"id\": \"r-twice\", \"station\": \"L2\", \"station\": \"L1\", "
            "\"time_start\": \"2026-12-16T07:00:09Z\", \"nested\": {\"id\": \"inner\", "
            "\"station\": \"L2\"}}\n";
    text += "{\"id\": \"r-notime\", \"station\": \"L1\"}\n";
    text += "{\"id\": \"r-oddtime\", \"station\": \"L1\", \"time_start\": \"yesterday\"}\n";
    text += Record("r-last", "L2", "2026-12-16T07:00:10.000Z");
    std::ofstream(path, std::ios::binary) << text;
    // A line still being written.
    Append(path, "{\"id\": \"r-torn\", \"station\": \"L1\", \"time_st");

    service::CRecordIndex index(path);
    EXPECT_EQ(index.Size(), 21u);
    ExpectSameAnswers(index, path, "as written");

    // The torn line ends, and another station sharing the file appends its own.
    Append(path, "art\": \"2026-12-16T07:00:11.000Z\"}\n");
    Append(path, Record("r100", "L2", "2026-12-16T07:00:12.000Z") +
                     Record("r101", "L3", "2026-12-16T07:00:12.000Z"));
    EXPECT_EQ(index.Size(), 24u);
    ExpectSameAnswers(index, path, "appended");

    // Replaced by another file (renamed into place): the index starts over.
    const std::string other = dir.Path() + "/other.jsonl";
    std::ofstream(other, std::ios::binary) << Record("n1", "L1", "2026-12-16T08:00:00.000Z") +
                                                  Record("r3", "L2", "2026-12-16T08:00:01Z") +
                                                  Record("n3", "L1", "2026-12-16T08:00:02.000Z");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(index.Size(), 3u);
    ExpectSameAnswers(index, path, "replaced");

    // Cut, then rewritten in place with the same length: neither is taken for the old file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << Record("n1", "L1", "2026-12-16T08:00:00.000Z");
    EXPECT_EQ(index.Size(), 1u);
    ExpectSameAnswers(index, path, "cut");
    Append(path, Record("n2", "L2", "2026-12-16T08:00:01.000Z"));
    EXPECT_EQ(index.Size(), 2u);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << Record("m1", "L2", "2026-12-16T08:00:00.000Z") +
               Record("m2", "L1", "2026-12-16T08:00:01.000Z");
    ExpectSameAnswers(index, path, "rewritten in place");
}

TEST(RecordIndex, NoFileIsNoRecords) {
    TempDir dir;
    service::CRecordIndex index(dir.Path() + "/none.jsonl");
    service::CRecordFilter filter;
    filter.everyStation = true;
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_TRUE(index.Page(filter, "", 100, 0).records.empty());
    EXPECT_FALSE(index.Page(filter, "r1", 100, 0).afterFound);
}

TEST(RecordIndex, TimeKeysOrderAsTheTimes) {
    EXPECT_EQ(service::TimeKey("2026-12-16T07:40:01.123Z"), 20261216074001123ull);
    EXPECT_EQ(service::TimeKey("2026-12-16T07:40:01Z"), 20261216074001000ull);
    EXPECT_EQ(service::TimeKey("2026-12-16T07:40:01.1Z"), 20261216074001100ull);
    EXPECT_LT(service::TimeKey("2026-12-16T07:40:01.999Z"),
              service::TimeKey("2026-12-16T07:40:02.000Z"));
    for (const char* none : {"", "yesterday", "2026-12-16 07:40:01Z", "2026-12-1T07:40:01Z"}) {
        EXPECT_EQ(service::TimeKey(none), 0u) << none;
    }
}

} // namespace
