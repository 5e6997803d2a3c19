// Records of boxes, made from a run's values after it has ended.
#include "record.h"

#include "stb_version.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

namespace station {

namespace {

using records::Field;
using records::Name;

// Pads with zeros to at least `digits` lower-case hex digits. A 64-bit value needs at most 16, so
// the buffer holds the widths used here with their terminator.
std::string Hex(std::uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// Keeps the member in the record when its text is empty: it becomes JSON null, not "".
nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

} // namespace

// Each call draws a new id, so calling twice for one run gives two distinct records. An empty
// station or uploaded file name leaves its member out altogether, whereas the other optional texts
// stay as null.
nlohmann::json RecordJson(const CRunValues& run, const CRecordContext& context) {
    nlohmann::json record;
    record[Name(Field::Id)] = NewRecordId();
    record[Name(Field::ToolVersion)] = kStbVersion;
    record[Name(Field::TimeStart)] = IsoTime(run.start);
    record[Name(Field::TimeEnd)] = IsoTime(run.end);
    record[Name(Field::Host)] = context.host;
    if (!context.station.empty()) {
        record[Name(Field::Station)] = context.station;
    }
    record[Name(Field::Port)] = run.port;
    record[Name(Field::PortStable)] = TextOrNull(run.portStable);
    record[Name(Field::File)] = context.file;
    if (!context.fileName.empty()) {
        record[Name(Field::FileName)] = context.fileName;
    }
    record[Name(Field::FileSize)] = run.fileSize;
    record[Name(Field::HeaderCrc)] = run.headerCrc;
    record[Name(Field::ImageCrc)] = run.imageCrc;
    record[Name(Field::TargetId)] = run.targetId;
    record[Name(Field::FileSha256)] = TextOrNull(run.fileSha256);
    record[Name(Field::SignerKeyId)] = TextOrNull(context.signerKeyId);
    // Decided by the key id, not by the comment's own text: a signed file with an empty comment
    // gives "", and null means that no key id was given.
    record[Name(Field::SignedComment)] =
        context.signerKeyId.empty() ? nlohmann::json() : nlohmann::json(context.signedComment);
    record[Name(Field::Outcome)] = run.outcome;
    record[Name(Field::Message)] = run.message;
    record[Name(Field::Attempts)] = run.attempts;
    record[Name(Field::StreamBytes)] = run.streamBytes;
    // Who and what: a station fills in the slot, the unit's serial and whether it was updated
    // before; the operator is the run's.
    record[Name(Field::Slot)] = nullptr;
    record[Name(Field::Serial)] = nullptr;
    record[Name(Field::RepeatOf)] = nullptr;
    record[Name(Field::Operator)] = TextOrNull(context.operatorName);
    nlohmann::json phases = nlohmann::json::object();
    // phaseSeconds is matched to kPhases by index alone, so both must keep the same order. Phases
    // that were not reached are written too, as 0.
    for (std::size_t i = 0; i < records::kPhases.size(); ++i) {
        phases[records::kPhases[i].name] = run.phaseSeconds[i];
    }
    record[Name(Field::Phases)] = phases;
    return record;
}

// Works on the text of the path: a relative one is taken from the current directory, and symbolic
// links are not resolved.
std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::string NewRecordId() {
    static std::mutex mutex;
    // One generator for the whole process, seeded once at the first call from two draws of the
    // random device. It is not thread-safe by itself, hence the mutex around its draws.
    static std::mt19937_64 random{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    std::uint64_t bits[2];
    {
        std::lock_guard<std::mutex> lock(mutex);
        bits[0] = random();
        bits[1] = random();
    }
    const auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // 48 bits of Unix milliseconds, version 7, 12 random bits; variant 10, 62 random bits.
    const std::uint64_t high = (ms << 16) | 0x7000u | (bits[0] & 0x0FFFu);
    // The mask clears the top two bits and the OR sets them to binary 10, so the fourth group
    // starts with 8, 9, a or b.
    const std::uint64_t low = (bits[1] & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    const std::string h = Hex(high, 16);
    const std::string l = Hex(low, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + l.substr(0, 4) +
           "-" + l.substr(4);
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The calendar date of the day number (the inverse of DaysFromCivil), without the C
    // library's time zone state.
    const std::int64_t totalSeconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    // Stays within 0 to 999 before 1970 too, as the seconds were rounded down: -1 ms gives second
    // -1 and 999 ms.
    const int milli = static_cast<int>(ms - totalSeconds * 1000);
    std::int64_t days = totalSeconds / 86400;
    std::int64_t rest = totalSeconds % 86400;
    // Division truncates towards zero, so a negative remainder borrows a day: second -1 becomes
    // day -1, 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day
    // comes last and shifts no other month.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The year within the 400-year era of 146097 days, with leap days taken out before dividing.
    // For 2026-12-16, days is 20803, z 740271, era 5 and doe 9786, which gives yoe 26 and doy 290.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 is the length of five months from March. Day 290 gives
    // mp 9, thus d 16 and m 12.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60), milli);
    return text;
}

std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years: -1 belongs to era -1, where plain division would give 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // The day within the March-based year: 16 December gives 275 + 16 - 1 = 290.
    const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// `t` is written only on success; on false the caller's value is untouched.
bool ParseIsoTime(const std::string& text, std::chrono::system_clock::time_point& t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char zone = 0;
    const bool withMs = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h,
                                    &mi, &s, &ms, &zone) == 8;
    if (!withMs) {
        ms = 0;
        // Reached by "...:01Z", where the first scan stops after six fields. A fraction with no
        // zone after it fails below, because its '.' is read here as the zone.
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                        &zone) != 7) {
            return false;
        }
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (zone != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 ||
        y < 1970) {
        return false;
    }
    const std::int64_t seconds = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s;
    t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::milliseconds(seconds * 1000 + ms)));
    return true;
}

} // namespace station
