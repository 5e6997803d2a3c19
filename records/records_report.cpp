// --report: one streamed pass over each record file into groups of counts and phase-time
// sketches; nothing grows with the number of records but the number of groups.
#include "records_report.h"

#include "record_fields.h"
#include "record_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace cli {

namespace {

using nlohmann::json;

constexpr double kSketchGamma = 1.01; // bucket width of the phase-time sketch: 1 % of the value
constexpr double kSketchSmallest = 0.0005; // seconds; below this a phase was not reached
constexpr std::int64_t kLocalCacheMs = 15 * 60 * 1000; // local time offsets change on these
const double kLogGamma = std::log(kSketchGamma);
using records::Field;
using records::kPhaseCount;
using Kind = records::CLineFields::Kind;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The digits at text[at, at + n) as a number; nullopt when any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

struct CCalendarTime {
    std::tm tm{};
    int ms = 0;
    bool zoned = false;    // Z or an offset: not local time
    int offsetMinutes = 0; // east of UTC
};

// "2026-12-16", "2026-12-16T07:40", "2026-12-16 07:40:01.123Z", "2026-12-16T08:40:01+01:00"
// and the forms between; seconds may have any number of decimals, of which milliseconds count.
std::optional<CCalendarTime> ParseCalendar(std::string_view text) {
    CCalendarTime t;
    const auto year = Digits(text, 0, 4);
    const auto month = Digits(text, 5, 2);
    const auto day = Digits(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31) {
        return std::nullopt;
    }
    t.tm.tm_year = *year - 1900;
    t.tm.tm_mon = *month - 1;
    t.tm.tm_mday = *day;
    std::size_t at = 10;
    const bool timeOfDay = at < text.size() && (text[at] == 'T' || text[at] == ' ');
    if (timeOfDay) {
        const auto hour = Digits(text, at + 1, 2);
        const auto minute = Digits(text, at + 4, 2);
        if (!hour || !minute || text[at + 3] != ':' || *hour > 23 || *minute > 59) {
            return std::nullopt;
        }
        t.tm.tm_hour = *hour;
        t.tm.tm_min = *minute;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            const auto second = Digits(text, at + 1, 2);
            if (!second || *second > 60) {
                return std::nullopt;
            }
            t.tm.tm_sec = *second;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                const std::size_t from = ++at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                    t.ms = at - from < 3 ? t.ms * 10 + (text[at] - '0') : t.ms;
                    ++at;
                }
                if (at == from) {
                    return std::nullopt;
                }
                for (std::size_t n = at - from; n < 3; ++n) {
                    t.ms *= 10;
                }
            }
        }
    }
    if (at < text.size() && text[at] == 'Z') {
        t.zoned = true;
        ++at;
    } else if (timeOfDay && at < text.size() && (text[at] == '+' || text[at] == '-')) {
        // +01:00, +0100 or +01: an offset goes with a time of day only.
        const int sign = text[at] == '-' ? -1 : 1;
        const auto hours = Digits(text, at + 1, 2);
        at += 3;
        std::optional<int> minutes = 0;
        if (at < text.size()) {
            const bool colon = text[at] == ':';
            minutes = Digits(text, colon ? at + 1 : at, 2);
            at += colon ? 3 : 2;
        }
        if (!hours || !minutes || *hours > 23 || *minutes > 59) {
            return std::nullopt;
        }
        t.zoned = true;
        t.offsetMinutes = sign * (*hours * 60 + *minutes);
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return t;
}

// The Unix milliseconds of a time with its zone (Z or an offset).
std::int64_t UtcMs(const CCalendarTime& t) {
    const std::int64_t days =
        DaysFromCivil(t.tm.tm_year + 1900, static_cast<unsigned>(t.tm.tm_mon + 1),
                      static_cast<unsigned>(t.tm.tm_mday));
    return ((days * 24 + t.tm.tm_hour) * 60 + t.tm.tm_min - t.offsetMinutes) * 60000 +
           t.tm.tm_sec * 1000 + t.ms;
}

// A time the user gives: local time (TZ) unless it ends in Z or an offset.
std::optional<std::int64_t> UserTimeMs(const std::string& text) {
    std::optional<CCalendarTime> t = ParseCalendar(text);
    if (!t) {
        return std::nullopt;
    }
    if (t->zoned) {
        return UtcMs(*t);
    }
    std::tm local = t->tm;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds) * 1000 + t->ms;
}

// A record's time ("2026-12-16T07:40:01.123Z") in Unix milliseconds; it must say its zone.
std::optional<std::int64_t> RecordTimeMs(const std::string& text) {
    std::optional<CCalendarTime> t = ParseCalendar(text);
    if (!t || !t->zoned) {
        return std::nullopt;
    }
    return UtcMs(*t);
}

// Local calendar times of record times; records come in time order, so one conversion serves
// many of them.
class CLocalClock {
public:
    // "2026-12-16 07:40:01" (seconds: 19 characters; `chars` cuts it shorter).
    std::string Text(std::int64_t ms, std::size_t chars = 19) {
        const std::int64_t slot = FloorDiv(ms, kLocalCacheMs);
        if (slot != m_slot) {
            const auto seconds = static_cast<std::time_t>(FloorDiv(slot * kLocalCacheMs, 1000));
            const std::tm* local = std::localtime(&seconds);
            m_slot = slot;
            m_base = local != nullptr ? *local : std::tm{};
        }
        // Within a slot only minutes and seconds move on.
        const std::int64_t into = (ms - m_slot * kLocalCacheMs) / 1000;
        std::tm t = m_base;
        t.tm_sec += static_cast<int>(into % 60);
        t.tm_min += static_cast<int>(into / 60) + t.tm_sec / 60;
        t.tm_sec %= 60;
        if (t.tm_min >= 60) {
            // A zone whose offset is not in quarter hours: this time on its own.
            const auto seconds = static_cast<std::time_t>(FloorDiv(ms, 1000));
            const std::tm* local = std::localtime(&seconds);
            t = local != nullptr ? *local : std::tm{};
        }
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        return std::string(text, std::min<std::size_t>(chars, 19));
    }

private:
    static std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
        return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
    }

    std::int64_t m_slot = INT64_MIN;
    std::tm m_base{};
};

// Quantiles of positive values within 1 % of the true value, in buckets whose number grows
// with the spread of the values (a few hundred for milliseconds to hours), never with their
// count. A bucket answers with the mean of its values: exact where they are all the same.
class CSketch {
public:
    void Add(double seconds) {
        CBucket& b = m_buckets[static_cast<int>(std::ceil(std::log(seconds) / kLogGamma))];
        ++b.count;
        b.sum += seconds;
        ++m_count;
    }
    std::uint64_t Count() const { return m_count; }
    // The value at rank ceil(q * n) of the sorted values; nullopt without values.
    std::optional<double> Quantile(double q) const {
        if (m_count == 0) {
            return std::nullopt;
        }
        const auto rank = static_cast<std::uint64_t>(
            std::max(1.0, std::ceil(q * static_cast<double>(m_count) - 1e-9)));
        std::uint64_t seen = 0;
        for (const auto& [index, b] : m_buckets) {
            seen += b.count;
            if (seen >= rank) {
                return b.sum / static_cast<double>(b.count);
            }
        }
        return std::nullopt;
    }

private:
    struct CBucket {
        std::uint64_t count = 0;
        double sum = 0.0;
    };
    std::map<int, CBucket> m_buckets;
    std::uint64_t m_count = 0;
};

// What a report reads of one record line: the fields as the record reader took them out of
// the line (a field that is not a string reads as empty, as when it is null or absent).
struct CBox {
    explicit CBox(const records::CLineFields& f)
        : outcome(f.Text(Field::Outcome)), timeStart(f.Text(Field::TimeStart)),
          timeEnd(f.Text(Field::TimeEnd)), station(f.Text(Field::Station)),
          slot(f.Text(Field::Slot)), port(f.Text(Field::Port)),
          operatorName(f.Text(Field::Operator)), file(f.Text(Field::File)),
          fileSha256(f.Text(Field::FileSha256)),
          repeat(f.Has(Field::RepeatOf) && f.KindOf(Field::RepeatOf) != Kind::Null) {
        for (std::size_t i = 0; i < kPhaseCount; ++i) {
            phases[i] = f.PhaseSeconds(i);
        }
    }
    const std::string& outcome;
    const std::string& timeStart;
    const std::string& timeEnd;
    const std::string& station;
    const std::string& slot;
    const std::string& port;
    const std::string& operatorName;
    const std::string& file;
    const std::string& fileSha256;
    bool repeat;
    double phases[kPhaseCount] = {}; // 0: not reached, null or absent
};

struct CGroup {
    std::uint64_t boxes = 0;
    std::uint64_t good = 0;
    std::map<std::string, std::uint64_t> failed;
    std::uint64_t repeats = 0;
    std::int64_t firstMs = INT64_MAX;
    std::int64_t lastMs = INT64_MIN;
    CSketch phases[kPhaseCount];
    std::set<std::string> files; // --by file: the names its update file was given

    void Add(const CBox& box, std::int64_t startMs, std::int64_t endMs) {
        ++boxes;
        if (box.outcome == "ok") {
            ++good;
        } else {
            ++failed[box.outcome];
        }
        repeats += box.repeat ? 1 : 0;
        firstMs = std::min(firstMs, startMs);
        lastMs = std::max(lastMs, endMs);
        for (std::size_t i = 0; i < kPhaseCount; ++i) {
            if (box.phases[i] >= kSketchSmallest) {
                phases[i].Add(box.phases[i]);
            }
        }
    }

    std::uint64_t Failed() const { return boxes - good; }
    std::optional<double> YieldPercent() const {
        return boxes == 0 ? std::nullopt
                          : std::optional<double>(100.0 * static_cast<double>(good) /
                                                  static_cast<double>(boxes));
    }
    std::optional<double> BoxesPerHour() const {
        if (boxes == 0 || lastMs <= firstMs) {
            return std::nullopt;
        }
        return static_cast<double>(boxes) * 3600000.0 / static_cast<double>(lastMs - firstMs);
    }
};

enum class Grouping { None, Day, Hour, Station, Slot, Port, Outcome, File, Operator };

Grouping GroupingOf(const std::string& by) {
    static const std::pair<const char*, Grouping> kGroupings[] = {
        {"day", Grouping::Day},   {"hour", Grouping::Hour},        {"station", Grouping::Station},
        {"slot", Grouping::Slot}, {"port", Grouping::Port},        {"outcome", Grouping::Outcome},
        {"file", Grouping::File}, {"operator", Grouping::Operator}};
    for (const auto& [name, grouping] : kGroupings) {
        if (by == name) {
            return grouping;
        }
    }
    return Grouping::None;
}

// A group's key: the field's value, or two: a slot's station and the slot; a file's SHA-256 and,
// for records without one, the file's name. Empty: records without the field.
using CGroupKey = std::pair<std::string, std::string>;

struct CReport {
    std::map<CGroupKey, CGroup> groups;
    CGroup total;
    std::set<std::string> stations;  // of the records counted ("" for records of none)
    std::uint64_t skipped = 0;       // lines that are not records
    std::uint64_t torn = 0;          // files that end in a torn line
    std::uint64_t outside = 0;       // records before --since or from --until on
    std::uint64_t otherStations = 0; // records of stations --station did not name
    std::vector<std::string> unreadable;
};

struct CFilter {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::set<std::string> stations; // empty: every station's records
};

// The group a record falls in, written into `key` (whose strings keep their room).
void KeyOf(const CBox& box, Grouping by, std::int64_t endMs, CLocalClock& clock, CGroupKey& key) {
    key.second.clear();
    switch (by) {
    case Grouping::None:
        key.first.clear();
        break;
    case Grouping::Day:
        key.first = clock.Text(endMs, 10);
        break;
    case Grouping::Hour:
        key.first = clock.Text(endMs, 13) + ":00";
        break;
    case Grouping::Station:
        key.first = box.station;
        break;
    case Grouping::Slot:
        key.first = box.station;
        key.second = box.slot;
        break;
    case Grouping::Port:
        key.first = box.port;
        break;
    case Grouping::Outcome:
        key.first = box.outcome;
        break;
    case Grouping::File:
        // The same name may hold another firmware tomorrow; the digest tells them apart.
        key.first = box.fileSha256;
        if (box.fileSha256.empty()) {
            key.second = box.file;
        }
        break;
    case Grouping::Operator:
        key.first = box.operatorName;
        break;
    }
}

void ReadFile(const std::string& path, Grouping by, const CFilter& filter, CLocalClock& clock,
              CReport& report) {
    records::CRecordReader reader;
    std::string reason;
    if (!reader.Open(path, reason)) {
        report.unreadable.push_back(path + ": " + reason);
        return;
    }
    CGroupKey key;
    while (reader.Next()) {
        const records::CLineFields& fields = reader.Fields();
        // A record is an object with an outcome and an end time; records of the earlier
        // release have no id, chain or slot, and count all the same.
        const std::optional<std::int64_t> endMs =
            fields.IsObject() && fields.IsString(Field::Outcome)
                ? RecordTimeMs(fields.Text(Field::TimeEnd))
                : std::nullopt;
        if (!endMs) {
            ++report.skipped;
            continue;
        }
        const CBox box(fields);
        if (!filter.stations.empty() && filter.stations.count(box.station) == 0) {
            ++report.otherStations;
            continue;
        }
        if ((filter.since && *endMs < *filter.since) || (filter.until && *endMs >= *filter.until)) {
            ++report.outside;
            continue;
        }
        const std::int64_t startMs = RecordTimeMs(box.timeStart).value_or(*endMs);
        report.total.Add(box, startMs, *endMs);
        if (report.stations.count(box.station) == 0) {
            report.stations.insert(box.station);
        }
        if (by == Grouping::None) {
            continue;
        }
        KeyOf(box, by, *endMs, clock, key);
        auto group = report.groups.find(key);
        if (group == report.groups.end()) {
            group = report.groups.emplace(key, CGroup()).first;
        }
        group->second.Add(box, startMs, *endMs);
        if (by == Grouping::File && !box.file.empty() && group->second.files.count(box.file) == 0) {
            group->second.files.insert(box.file);
        }
    }
    if (reader.Torn()) {
        ++report.torn;
    }
    if (reader.Failed()) {
        report.unreadable.push_back(path + ": read error");
    }
}

// A group as the report shows it.
struct CShownGroup {
    std::string name;   // as text and CSV show it; empty: records without the field
    std::string sha256; // --by file: the update file's digest; empty where records have none
    const CGroup* group = nullptr;
    json fields; // what JSON says of the group besides its counts
};

std::string Dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

json NullIfEmpty(const std::string& text) {
    return text.empty() ? json() : json(text);
}

std::vector<CShownGroup> ShownGroups(const CReport& report, Grouping by) {
    // A slot's name says its station once records of several are counted: A3 of one station
    // is not A3 of another.
    const bool stationSlots = report.stations.size() > 1;
    std::vector<CShownGroup> shown;
    for (const auto& [key, g] : report.groups) {
        CShownGroup s;
        s.group = &g;
        if (by == Grouping::Slot) {
            s.name = stationSlots ? Dash(key.first) + "/" + Dash(key.second) : key.second;
            s.fields = {{"group", NullIfEmpty(s.name)},
                        {"station", NullIfEmpty(key.first)},
                        {"slot", NullIfEmpty(key.second)}};
        } else if (by == Grouping::File) {
            for (const std::string& file : g.files) {
                s.name += (s.name.empty() ? "" : ", ") + file;
            }
            s.sha256 = key.first;
            s.fields = {{"group", NullIfEmpty(s.sha256.empty() ? s.name : s.sha256)},
                        {"file_sha256", NullIfEmpty(s.sha256)},
                        {"files", g.files}};
        } else {
            s.name = key.first;
            s.fields = {{"group", NullIfEmpty(s.name)}};
        }
        shown.push_back(std::move(s));
    }
    std::stable_sort(shown.begin(), shown.end(), [](const CShownGroup& a, const CShownGroup& b) {
        return std::tie(a.name, a.sha256) < std::tie(b.name, b.sha256);
    });
    return shown;
}

// A number for text and CSV; `none` where there is none.
std::string Number(std::optional<double> value, const char* format, const char* none = "-") {
    if (!value) {
        return none;
    }
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// `value` rounded to `decimals`. Dividing the rounded integer gives the double nearest the
// decimal, which prints as just those digits (multiplying by 0.001 gave 0.7000000000000001).
json JsonNumber(std::optional<double> value, int decimals) {
    if (!value) {
        return json();
    }
    const double scale = std::pow(10.0, decimals);
    return json(std::round(*value * scale) / scale);
}

json GroupJson(const CGroup& g) {
    json phases = json::object();
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
        // Milliseconds, as the records give them.
        phases[records::kPhases[i].name] = {{"count", g.phases[i].Count()},
                                            {"median", JsonNumber(g.phases[i].Quantile(0.5), 3)},
                                            {"p95", JsonNumber(g.phases[i].Quantile(0.95), 3)}};
    }
    return {{"boxes", g.boxes},
            {"good", g.good},
            {"failed", g.Failed()},
            {"failed_by_outcome", g.failed},
            {"yield_percent", JsonNumber(g.YieldPercent(), 2)},
            {"boxes_per_hour", JsonNumber(g.BoxesPerHour(), 2)},
            {"repeats", g.repeats},
            {"phase_s", phases}};
}

// "1 torn last line", "2 torn last lines".
std::string Counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What was not counted: "1 line not a record skipped, 0 torn last lines" and, when there are
// any, the records outside the period or of other stations.
std::string NotCounted(const CReport& report) {
    std::string text = Counted(report.skipped, "line not a record", "lines not records") +
                       " skipped, " + Counted(report.torn, "torn last line", "torn last lines");
    if (report.outside > 0) {
        text += ", " +
                Counted(report.outside, "record outside the period", "records outside the period");
    }
    if (report.otherStations > 0) {
        text += ", " + Counted(report.otherStations, "record of another station",
                               "records of other stations");
    }
    return text;
}

void PrintGroupText(const std::string& title, const CGroup& g, std::FILE* out) {
    std::string failed;
    for (const auto& [outcome, n] : g.failed) {
        failed += (failed.empty() ? " (" : ", ") + outcome + " " + std::to_string(n);
    }
    if (!failed.empty()) {
        failed += ")";
    }
    std::fprintf(out, "%s\n", title.c_str());
    std::fprintf(out, "  boxes %llu, good %llu, failed %llu%s\n",
                 static_cast<unsigned long long>(g.boxes), static_cast<unsigned long long>(g.good),
                 static_cast<unsigned long long>(g.Failed()), failed.c_str());
    std::fprintf(out, "  yield %s %%, %s boxes per hour, %llu repeats\n",
                 Number(g.YieldPercent(), "%.1f").c_str(), Number(g.BoxesPerHour(), "%.1f").c_str(),
                 static_cast<unsigned long long>(g.repeats));
    std::fprintf(out, "  phase     median s    p95 s\n");
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
        std::fprintf(out, "  %-8s %9s %8s\n", records::kPhases[i].name,
                     Number(g.phases[i].Quantile(0.5), "%.2f").c_str(),
                     Number(g.phases[i].Quantile(0.95), "%.2f").c_str());
    }
}

// The outcomes a box can fail with, in the order of the run's outcomes; each has its CSV column
// whether or not the files hold it, so every report of a grouping has the same columns.
const std::vector<std::string>& FailedOutcomes() {
    static const std::vector<std::string> names = [] {
        // Every outcome but the first, the good one.
        return std::vector<std::string>(records::kOutcomeNames.begin() + 1,
                                        records::kOutcomeNames.end());
    }();
    return names;
}

// A cell as CSV readers expect it: quoted when it holds a comma, a quote or a line feed.
std::string CsvCell(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

void PrintCsv(const CReport& report, const std::vector<CShownGroup>& shown, Grouping by,
              const CReportOptions& options, std::FILE* out) {
    const std::vector<std::string>& outcomes = FailedOutcomes();
    std::string header = options.by.empty() ? "group" : options.by;
    header += by == Grouping::File ? ",file_sha256" : "";
    header += ",boxes,good,failed,yield_percent,boxes_per_hour,repeats";
    for (const records::CPhaseInfo& phase : records::kPhases) {
        header += std::string(",") + phase.name + "_median_s," + phase.name + "_p95_s";
    }
    for (const std::string& outcome : outcomes) {
        header += ",failed_" + outcome;
    }
    // Outcomes this release does not know (a later one's, or a foreign program's).
    header += ",failed_other";
    std::fprintf(out, "%s\n", header.c_str());
    const auto row = [&](const std::string& name, const std::string& sha256, const CGroup& g) {
        std::string line = CsvCell(name);
        line += by == Grouping::File ? "," + sha256 : "";
        line += "," + std::to_string(g.boxes) + "," + std::to_string(g.good) + "," +
                std::to_string(g.Failed()) + "," + Number(g.YieldPercent(), "%.2f", "") + "," +
                Number(g.BoxesPerHour(), "%.2f", "") + "," + std::to_string(g.repeats);
        for (std::size_t i = 0; i < kPhaseCount; ++i) {
            line += "," + Number(g.phases[i].Quantile(0.5), "%.3f", "") + "," +
                    Number(g.phases[i].Quantile(0.95), "%.3f", "");
        }
        std::uint64_t other = g.Failed();
        for (const std::string& outcome : outcomes) {
            const auto it = g.failed.find(outcome);
            const std::uint64_t n = it == g.failed.end() ? 0 : it->second;
            other -= n;
            line += "," + std::to_string(n);
        }
        line += "," + std::to_string(other);
        std::fprintf(out, "%s\n", line.c_str());
    };
    for (const CShownGroup& s : shown) {
        row(s.name, s.sha256, *s.group);
    }
    row("all", "", report.total);
}

} // namespace

const std::vector<std::string>& ReportGroupings() {
    static const std::vector<std::string> groupings = {"day",  "hour",    "station", "slot",
                                                       "port", "outcome", "file",    "operator"};
    return groupings;
}

int ReportRecords(const CReportOptions& options, std::FILE* out, std::string& problem) {
    CFilter filter;
    for (auto [text, value, name] : {std::make_tuple(&options.since, &filter.since, "--since"),
                                     std::make_tuple(&options.until, &filter.until, "--until")}) {
        if (!text->empty()) {
            *value = UserTimeMs(*text);
            if (!*value) {
                problem = std::string(name) + " needs a time such as 2026-12-16, " +
                          "2026-12-16T08:00, 2026-12-16T07:00:00Z or " +
                          "2026-12-16T08:00:00+01:00, not " + *text;
                return 64;
            }
        }
    }
    for (const std::string& name : options.stations) {
        if (name.empty()) {
            problem = "--station needs a station's name";
            return 64;
        }
        filter.stations.insert(name);
    }
    const Grouping by = GroupingOf(options.by);
    CReport report;
    CLocalClock clock;
    for (const std::string& path : options.files) {
        ReadFile(path, by, filter, clock, report);
    }
    const std::vector<CShownGroup> shown = ShownGroups(report, by);
    const CGroup& all = report.total;
    if (options.format == ReportFormat::Json) {
        json groups = json::array();
        for (const CShownGroup& s : shown) {
            json j = GroupJson(*s.group);
            j.update(s.fields);
            groups.push_back(j);
        }
        const json doc = {{"by", NullIfEmpty(options.by)},
                          {"stations", options.stations.empty() ? json() : json(options.stations)},
                          {"since", NullIfEmpty(options.since)},
                          {"until", NullIfEmpty(options.until)},
                          {"first", all.boxes == 0 ? json() : json(clock.Text(all.firstMs))},
                          {"last", all.boxes == 0 ? json() : json(clock.Text(all.lastMs))},
                          {"skipped_lines", report.skipped},
                          {"torn_files", report.torn},
                          {"outside_period", report.outside},
                          {"other_stations", report.otherStations},
                          {"unreadable", report.unreadable},
                          {"groups", groups},
                          {"total", GroupJson(all)}};
        std::fprintf(out, "%s\n", doc.dump(2).c_str());
    } else if (options.format == ReportFormat::Csv) {
        PrintCsv(report, shown, by, options, out);
        std::fflush(out);
        // The rows are data only; what was left out goes where a reader of the rows looks for
        // trouble.
        std::fprintf(stderr, "stb-update-cli: report: %s\n", NotCounted(report).c_str());
    } else {
        std::fprintf(out, "%llu boxes", static_cast<unsigned long long>(all.boxes));
        if (all.boxes > 0) {
            std::fprintf(out, " from %s to %s (local time)", clock.Text(all.firstMs).c_str(),
                         clock.Text(all.lastMs).c_str());
        }
        std::fprintf(out, "; %s\n", NotCounted(report).c_str());
        for (const CShownGroup& s : shown) {
            std::string title = options.by + " " + Dash(s.name);
            if (by == Grouping::File) {
                title +=
                    s.sha256.empty() ? " (no sha256)" : " (sha256 " + s.sha256.substr(0, 12) + ")";
            }
            std::fprintf(out, "\n");
            PrintGroupText(title, *s.group, out);
        }
        std::fprintf(out, "\n");
        PrintGroupText("all", all, out);
    }
    for (const std::string& line : report.unreadable) {
        std::fprintf(stderr, "stb-update-cli: cannot read %s\n", line.c_str());
    }
    return report.unreadable.empty() ? 0 : 1;
}

} // namespace cli
