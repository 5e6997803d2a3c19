// --report: one streamed pass over each record file into groups of counts and phase-time
// sketches; nothing grows with the number of records but the number of groups.
#include "records_report.h"

#include "record_chain.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>

namespace cli {

namespace {

using nlohmann::json;

// Turns record files into counts, yields, rates and phase times, printed as JSON, CSV or text.
// ReportRecords converts the period bounds first, then runs ReadFile over each path, with one
// CReport and one CLocalClock shared by them. ReadFile has CBoxPicker fill a CBox from each line,
// drops lines that are no record or lie outside the period, and adds the rest to the total and,
// when grouping is asked for, to one group. CGroup keeps counters and a CSketch per phase, so
// rates and quantiles are worked out only when printing, after the last file.
constexpr double kSketchGamma = 1.01; // bucket width of the phase-time sketch: 1 % of the value
// Also keeps zero and negative values away from the logarithm in CSketch::Add, and fixes the
// lowest bucket: ln 0.0005 / ln 1.01 is about -763.9, so index -763.
constexpr double kSketchSmallest = 0.0005; // seconds; below this a phase was not reached
constexpr std::int64_t kLocalCacheMs = 15 * 60 * 1000; // local time offsets change on these
const double kLogGamma = std::log(kSketchGamma);
// The order here is the index order of CBox::phases and CGroup::phases and the column order of the
// CSV. kPhaseCount must equal the number of names: the CSV header walks this array, its rows count
// to kPhaseCount.
const char* const kPhases[] = {"search", "digest", "stream", "flash"};
constexpr std::size_t kPhaseCount = 4;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, so that a leap day is the last day
    // of its year and shifts no later month.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: 16 December gives (153 * 9 + 2) / 5 + 15 = 275 + 15 = 290.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Moves day 0 to 1970-01-01: that date has era 4, year 369 of the era and day 306, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The digits at text[at, at + n) as a number; nullopt when any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t n) {
    // Checked before a character is read, so ParseCalendar can ask for fields past the end of a
    // short text and get nullopt.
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
    bool utc = false;
};

// "2026-12-16", "2026-12-16T07:40", "2026-12-16 07:40:01.123Z" and the forms between.
std::optional<CCalendarTime> ParseCalendar(std::string_view text) {
    CCalendarTime t;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        t.utc = true;
        text.remove_suffix(1);
    }
    const auto year = Digits(text, 0, 4);
    const auto month = Digits(text, 5, 2);
    const auto day = Digits(text, 8, 2);
    // The digit checks come first: a day at 8 and 9 proves at least ten characters, which makes
    // text[4] and text[7] readable.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31) {
        return std::nullopt;
    }
    t.tm.tm_year = *year - 1900;
    t.tm.tm_mon = *month - 1;
    t.tm.tm_mday = *day;
    std::size_t at = 10;
    // Each later part is optional but needs the ones before it, and whatever is left over must
    // match the next part, so trailing text is refused. `at` goes from 10 to 16 after the minutes,
    // 19 after the seconds and 23 after the milliseconds.
    if (at < text.size()) {
        const auto hour = Digits(text, at + 1, 2);
        const auto minute = Digits(text, at + 4, 2);
        if ((text[at] != 'T' && text[at] != ' ') || !hour || !minute || text[at + 3] != ':' ||
            *hour > 23 || *minute > 59) {
            return std::nullopt;
        }
        t.tm.tm_hour = *hour;
        t.tm.tm_min = *minute;
        at += 6;
    }
    if (at < text.size()) {
        const auto second = Digits(text, at + 1, 2);
        if (text[at] != ':' || !second || *second > 60) {
            return std::nullopt;
        }
        t.tm.tm_sec = *second;
        at += 3;
    }
    if (at < text.size()) {
        // Exactly three digits that end the text; `.5` or `.123456` is refused, so the digits are
        // milliseconds without scaling.
        const auto ms = Digits(text, at + 1, 3);
        if (text[at] != '.' || !ms || at + 4 != text.size()) {
            return std::nullopt;
        }
        t.ms = *ms;
        at += 4;
    }
    return t;
}

std::int64_t UtcMs(const CCalendarTime& t) {
    const std::int64_t days =
        DaysFromCivil(t.tm.tm_year + 1900, static_cast<unsigned>(t.tm.tm_mon + 1),
                      static_cast<unsigned>(t.tm.tm_mday));
    // Pure arithmetic, with no time zone involved: 1970-01-02T00:01Z gives ((1 * 24 + 0) * 60 + 1)
    // * 60000 = 86460000.
    return ((days * 24 + t.tm.tm_hour) * 60 + t.tm.tm_min) * 60000 + t.tm.tm_sec * 1000 + t.ms;
}

// A time the user gives: local time (TZ) unless it ends in Z.
std::optional<std::int64_t> UserTimeMs(const std::string& text) {
    std::optional<CCalendarTime> t = ParseCalendar(text);
    if (!t) {
        return std::nullopt;
    }
    if (t->utc) {
        return UtcMs(*t);
    }
    std::tm local = t->tm;
    // -1 lets mktime find out whether summer time holds at that date; the 0 from ParseCalendar
    // would claim standard time.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds) * 1000 + t->ms;
}

// A record's time ("2026-12-16T07:40:01.123Z") in Unix milliseconds.
std::optional<std::int64_t> RecordTimeMs(const std::string& text) {
    std::optional<CCalendarTime> t = ParseCalendar(text);
    // Without the Z the moment would depend on the time zone of the machine reading the file, so
    // such a time counts as missing.
    if (!t || !t->utc) {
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
        // Rounds down, so that a time before 1970 also lies at or after the start of its slot and
        // `into` below is never negative.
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
        // 07:40:01 UTC lies 601 seconds into the slot from 07:30, so with a whole-hour offset
        // minute 30 becomes 40 and second 0 becomes 1.
        t.tm_sec += static_cast<int>(into % 60);
        t.tm_min += static_cast<int>(into / 60) + t.tm_sec / 60;
        t.tm_sec %= 60;
        // A carry into the hour could also change the day, month or year, which this sum does not
        // handle: an offset of 20 minutes puts the slot's start at minute 50, and 10 minutes on
        // makes 60.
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
    // The value must be above zero; CGroup::Add sees to that. Bucket i holds the values above
    // 1.01^(i - 1) up to 1.01^i: 2.0 gives ceil(69.66) = 70, the bucket from about 1.987 to 2.007.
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
        // The tiny subtraction keeps a product that rounding left just above a whole number from
        // moving to the next rank; 0.95 of 20 values is rank 19. The lower limit of 1 serves q =
        // 0.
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

// What a report reads of one record line.
struct CBox {
    bool object = false;
    bool id = false;
    // Tells an empty outcome from a missing one; set by text or a boolean, not by null, a number
    // or a nested value.
    bool outcomeSet = false;
    std::string outcome;
    std::string timeStart;
    std::string timeEnd;
    std::string group; // the --by field's value; empty when null or absent
    bool repeat = false;
    double phases[kPhaseCount] = {}; // 0: not reached, null or absent
};

// Takes a record's few fields as the parser meets them, without building the document: a
// report of a million records spends its time reading, not allocating.
class CBoxPicker : public nlohmann::json_sax<json> {
public:
    // Keeps references to both arguments, so they must outlive the parse; one picker serves one
    // line, since its state is not reset.
    CBoxPicker(CBox& box, const std::string& groupField) : m_box(box), m_groupField(groupField) {}

    bool null() override { return Value(nullptr); }
    bool boolean(bool value) override { return Text(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override {
        return Number(static_cast<double>(value), std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return Number(static_cast<double>(value), std::to_string(value));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        return Number(value, text);
    }
    bool string(string_t& value) override { return Text(value); }
    bool binary(binary_t&) override { return Value(nullptr); }
    bool start_object(std::size_t) override {
        if (m_depth == 0) {
            m_box.object = true;
        } else if (m_depth == 1) {
            // Set while m_depth is still 1, where m_key names this object. The braces stand in for
            // its content, so that a nested value counts as present for Value.
            m_inPhases = m_key == "phase_s";
            Value("{}");
        }
        ++m_depth;
        return true;
    }
    bool key(string_t& value) override {
        // Keys elsewhere are passed over, so an `id` inside a nested object is not taken for the
        // record's own.
        if (m_depth == 1) {
            m_key = value;
        } else if (m_depth == 2 && m_inPhases) {
            m_phase = value;
        }
        return true;
    }
    bool end_object() override {
        --m_depth;
        // The depth is already lowered: closing phase_s itself brings it to 1 and ends the phases,
        // closing an object inside it does not.
        m_inPhases = m_inPhases && m_depth > 1;
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 1) {
            Value("[]");
        }
        // Counted like an object, so that numbers of an array inside phase_s lie at depth 3 and
        // are not read as phase times.
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Makes sax_parse stop and return false. The box may be half filled by then, so ReadFile
        // looks at that result first.
        return false;
    }

private:
    // A top-level value (a string, or null where `text` is null).
    bool Value(const char* text) {
        if (m_depth != 1) {
            return true;
        }
        m_box.id = m_box.id || m_key == "id";
        if (m_key == m_groupField) {
            m_box.group = text != nullptr ? text : "";
        } else if (m_key == "repeat_of") {
            m_box.repeat = text != nullptr;
        }
        return true;
    }
    bool Text(const std::string& text) {
        if (m_depth == 1) {
            if (m_key == "outcome") {
                m_box.outcome = text;
                m_box.outcomeSet = true;
            } else if (m_key == "time_end") {
                m_box.timeEnd = text;
            } else if (m_key == "time_start") {
                m_box.timeStart = text;
            }
        }
        // Goes on to Value also for the fields taken above, since outcome may be the field to
        // group by.
        return Value(text.c_str());
    }
    bool Number(double value, const std::string& text) {
        // Only a number directly inside phase_s is a phase time; a name not in kPhases matches
        // nothing and is dropped.
        if (m_depth == 2 && m_inPhases) {
            for (std::size_t i = 0; i < kPhaseCount; ++i) {
                if (m_phase == kPhases[i]) {
                    m_box.phases[i] = value;
                }
            }
        }
        return Value(text.c_str());
    }

    CBox& m_box;
    const std::string& m_groupField;
    int m_depth = 0;
    std::string m_key;
    std::string m_phase;
    bool m_inPhases = false;
};

// Every box is either good or in exactly one entry of `failed`, so the counts there add up to
// Failed().
struct CGroup {
    std::uint64_t boxes = 0;
    std::uint64_t good = 0;
    std::map<std::string, std::uint64_t> failed;
    std::uint64_t repeats = 0;
    // The two start values give way to the first box; until then they are no times, so printing
    // checks `boxes` first.
    std::int64_t firstMs = INT64_MAX;
    std::int64_t lastMs = INT64_MIN;
    CSketch phases[kPhaseCount];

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
    std::optional<double> Yield() const {
        return boxes == 0 ? std::nullopt
                          : std::optional<double>(100.0 * static_cast<double>(good) /
                                                  static_cast<double>(boxes));
    }
    std::optional<double> BoxesPerHour() const {
        // No rate without a span: a single box lacking its start time has start and end equal.
        // Otherwise 120 boxes in 1800000 ms make 240 per hour.
        if (boxes == 0 || lastMs <= firstMs) {
            return std::nullopt;
        }
        return static_cast<double>(boxes) * 3600000.0 / static_cast<double>(lastMs - firstMs);
    }
};

struct CReport {
    std::map<std::string, CGroup> groups; // key "" for records without the grouping's field
    CGroup total;
    std::uint64_t skipped = 0; // lines that are not records
    std::uint64_t torn = 0;    // files that end in a torn line
    std::uint64_t outside = 0; // records before --since or from --until on
    std::vector<std::string> unreadable;
};

void ReadFile(const std::string& path, const CReportOptions& options,
              std::optional<std::int64_t> since, std::optional<std::int64_t> until,
              CLocalClock& clock, CReport& report) {
    station::CLineReader reader;
    std::string reason;
    if (!reader.Open(path, reason)) {
        report.unreadable.push_back(path + ": " + reason);
        return;
    }
    // day and hour come from the time; the other groupings are a field of their own.
    const std::string field = options.by == "day" || options.by == "hour" ? "" : options.by;
    std::string_view text;
    bool torn = false;
    while (reader.Next(text, &torn)) {
        if (torn) {
            // Counted and left before parsing, so a torn line that happens to be valid JSON is not
            // taken for a record.
            ++report.torn;
            break;
        }
        CBox box;
        CBoxPicker picker(box, field);
        const bool parsed = json::sax_parse(text, &picker);
        const std::optional<std::int64_t> endMs =
            parsed && box.object ? RecordTimeMs(box.timeEnd) : std::nullopt;
        if (!endMs || !box.id || !box.outcomeSet) {
            ++report.skipped;
            continue;
        }
        // The end time alone decides, with --since included and --until not: a box ending at 09:00
        // sharp belongs to the period from 09:00, not to the one until 09:00, and adjoining
        // periods count it once.
        if ((since && *endMs < *since) || (until && *endMs >= *until)) {
            ++report.outside;
            continue;
        }
        // A missing or unreadable start falls back to the end, so the box still counts but adds no
        // time of its own.
        const std::int64_t startMs = RecordTimeMs(box.timeStart).value_or(*endMs);
        report.total.Add(box, startMs, *endMs);
        if (options.by.empty()) {
            continue;
        }
        if (options.by == "day") {
            // Grouped by the end time in local time, written so that the map's text order is also
            // time order.
            box.group = clock.Text(*endMs, 10);
        } else if (options.by == "hour") {
            box.group = clock.Text(*endMs, 13) + ":00";
        }
        report.groups[box.group].Add(box, startMs, *endMs);
    }
    // What was counted before the error stays in the report; the entry marks it as incomplete.
    if (reader.Failed()) {
        report.unreadable.push_back(path + ": read error");
    }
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

json JsonNumber(std::optional<double> value, double unit) {
    // Rounds to a multiple of the unit, 94.3396 by 0.01 to 94.34; no value becomes null.
    return value ? json(std::round(*value / unit) * unit) : json();
}

json GroupJson(const CGroup& g) {
    json phases = json::object();
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
        phases[kPhases[i]] = {{"count", g.phases[i].Count()},
                              {"median", JsonNumber(g.phases[i].Quantile(0.5), 0.001)},
                              {"p95", JsonNumber(g.phases[i].Quantile(0.95), 0.001)}};
    }
    return {{"boxes", g.boxes},
            {"good", g.good},
            {"failed", g.Failed()},
            {"failed_by_outcome", g.failed},
            {"yield_percent", JsonNumber(g.Yield(), 0.01)},
            {"boxes_per_hour", JsonNumber(g.BoxesPerHour(), 0.01)},
            {"repeats", g.repeats},
            {"phase_s", phases}};
}

// "1 torn last line", "2 torn last lines".
std::string Counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Shown(const std::string& key) {
    return key.empty() ? "-" : key;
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
                 Number(g.Yield(), "%.1f").c_str(), Number(g.BoxesPerHour(), "%.1f").c_str(),
                 static_cast<unsigned long long>(g.repeats));
    std::fprintf(out, "  phase     median s    p95 s\n");
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
        std::fprintf(out, "  %-8s %9s %8s\n", kPhases[i],
                     Number(g.phases[i].Quantile(0.5), "%.2f").c_str(),
                     Number(g.phases[i].Quantile(0.95), "%.2f").c_str());
    }
}

void PrintCsv(const CReport& report, const CReportOptions& options, std::FILE* out) {
    // One column per failed outcome seen anywhere, in name order.
    std::map<std::string, int> outcomes;
    // The total has seen each box that a group has, so its outcomes cover every row. The map
    // serves as a sorted set; its numbers are not used.
    for (const auto& [outcome, n] : report.total.failed) {
        outcomes[outcome] = 0;
    }
    std::string header = options.by.empty() ? "group" : options.by;
    header += ",boxes,good,failed,yield_percent,boxes_per_hour,repeats";
    for (const char* phase : kPhases) {
        header += std::string(",") + phase + "_median_s," + phase + "_p95_s";
    }
    for (const auto& [outcome, unused] : outcomes) {
        header += ",failed_" + outcome;
    }
    std::fprintf(out, "%s\n", header.c_str());
    const auto row = [&](const std::string& key, const CGroup& g) {
        // A key holding a comma or a quote is quoted, as CSV readers expect.
        std::string cell = key;
        if (cell.find_first_of(",\"\n") != std::string::npos) {
            std::string quoted = "\"";
            for (const char c : cell) {
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            cell = quoted + "\"";
        }
        std::string line = cell + "," + std::to_string(g.boxes) + "," + std::to_string(g.good) +
                           "," + std::to_string(g.Failed()) + "," + Number(g.Yield(), "%.2f", "") +
                           "," + Number(g.BoxesPerHour(), "%.2f", "") + "," +
                           std::to_string(g.repeats);
        for (std::size_t i = 0; i < kPhaseCount; ++i) {
            line += "," + Number(g.phases[i].Quantile(0.5), "%.3f", "") + "," +
                    Number(g.phases[i].Quantile(0.95), "%.3f", "");
        }
        for (const auto& [outcome, unused] : outcomes) {
            // A group without this outcome has no entry, yet needs a 0 to keep the columns
            // aligned.
            const auto it = g.failed.find(outcome);
            line += "," + std::to_string(it == g.failed.end() ? 0 : it->second);
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    for (const auto& [key, g] : report.groups) {
        row(key, g);
    }
    row("all", report.total);
}

} // namespace

const std::vector<std::string>& ReportGroupings() {
    // Apart from day and hour these are field names that ReadFile hands to CBoxPicker as they
    // stand; `file` too is a field of the record, not the path being read.
    static const std::vector<std::string> groupings = {"day",  "hour",    "station", "slot",
                                                       "port", "outcome", "file",    "operator"};
    return groupings;
}

// Returns 64 with `problem` set for a bad time, 1 when a file could not be read in full and 0
// otherwise.
int ReportRecords(const CReportOptions& options, std::FILE* out, std::string& problem) {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    // The tuples carry pointers, so that the loop writes to since and until themselves; an empty
    // option leaves its bound open.
    for (auto [text, value, name] : {std::make_tuple(&options.since, &since, "--since"),
                                     std::make_tuple(&options.until, &until, "--until")}) {
        if (!text->empty()) {
            *value = UserTimeMs(*text);
            if (!*value) {
                problem = std::string(name) + " needs a time such as 2026-12-16, " +
                          "2026-12-16T08:00 or 2026-12-16T07:00:00Z, not " + *text;
                return 64;
            }
        }
    }
    CReport report;
    CLocalClock clock;
    for (const std::string& path : options.files) {
        ReadFile(path, options, since, until, clock, report);
    }
    const CGroup& all = report.total;
    if (options.format == ReportFormat::Json) {
        json groups = json::array();
        for (const auto& [key, g] : report.groups) {
            json j = GroupJson(g);
            j["group"] = key.empty() ? json() : json(key);
            groups.push_back(j);
        }
        // The bounds are given back as typed, the first and last times as local time, or null when
        // no box was counted.
        const json doc = {{"by", options.by.empty() ? json() : json(options.by)},
                          {"since", options.since.empty() ? json() : json(options.since)},
                          {"until", options.until.empty() ? json() : json(options.until)},
                          {"first", all.boxes == 0 ? json() : json(clock.Text(all.firstMs))},
                          {"last", all.boxes == 0 ? json() : json(clock.Text(all.lastMs))},
                          {"skipped_lines", report.skipped},
                          {"torn_files", report.torn},
                          {"outside_period", report.outside},
                          {"unreadable", report.unreadable},
                          {"groups", groups},
                          {"total", GroupJson(all)}};
        std::fprintf(out, "%s\n", doc.dump(2).c_str());
    } else if (options.format == ReportFormat::Csv) {
        PrintCsv(report, options, out);
    } else {
        std::fprintf(out, "%llu boxes", static_cast<unsigned long long>(all.boxes));
        if (all.boxes > 0) {
            std::fprintf(out, " from %s to %s (local time)", clock.Text(all.firstMs).c_str(),
                         clock.Text(all.lastMs).c_str());
        }
        std::fprintf(out, "; %s skipped, %s",
                     Counted(report.skipped, "line not a record", "lines not records").c_str(),
                     Counted(report.torn, "torn last line", "torn last lines").c_str());
        if (report.outside > 0) {
            std::fprintf(
                out, ", %s",
                Counted(report.outside, "record outside the period", "records outside the period")
                    .c_str());
        }
        std::fprintf(out, "\n");
        for (const auto& [key, g] : report.groups) {
            std::fprintf(out, "\n");
            PrintGroupText(options.by + " " + Shown(key), g, out);
        }
        std::fprintf(out, "\n");
        PrintGroupText("all", all, out);
    }
    // Told on stderr for each format, so that JSON and CSV on `out` stay readable by programs.
    for (const std::string& line : report.unreadable) {
        std::fprintf(stderr, "stb-update-cli: cannot read %s\n", line.c_str());
    }
    return report.unreadable.empty() ? 0 : 1;
}

} // namespace cli
