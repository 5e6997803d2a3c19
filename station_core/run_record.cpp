// Records of boxes, built from a run's values after it has ended.
#include "run_record.h"

#include "sha256.h"
#include "station_os.h"
#include "stb_version.h"
#include "port_device.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace station {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Hex(std::uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// Seconds between two phase starts; zero for a phase the run never reached.
double Seconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    if (from == SteadyClock::time_point() || to == SteadyClock::time_point() || to < from) {
        return 0.0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return static_cast<double>(ms) / 1000.0;
}

// The first phase start after `from` that the run reached, else the run's end.
SteadyClock::time_point NextOf(std::initializer_list<SteadyClock::time_point> later,
                               SteadyClock::time_point end) {
    for (const auto t : later) {
        if (t != SteadyClock::time_point()) {
            return t;
        }
    }
    return end;
}

std::chrono::system_clock::time_point WallTime(SteadyClock::time_point t) {
    const auto nowSteady = SteadyClock::now();
    const auto nowWall = std::chrono::system_clock::now();
    return nowWall - std::chrono::duration_cast<std::chrono::system_clock::duration>(nowSteady - t);
}

} // namespace

int ExitCodeFor(RunOutcome outcome, RunPhase endPhase) {
    switch (outcome) {
    case RunOutcome::Success:
        return kExitSuccess;
    case RunOutcome::FileRejected:
        return kExitFileRejected;
    case RunOutcome::NotFound:
    case RunOutcome::VersionError:
        return kExitBoxNotFound;
    case RunOutcome::Digest:
        return kExitDigestError;
    case RunOutcome::Stopped:
        return kExitStopped;
    case RunOutcome::PortLost:
        // A lost line ends the run as the stage it cut short.
        if (endPhase == RunPhase::Searching) {
            return kExitBoxNotFound;
        }
        if (endPhase == RunPhase::Digest) {
            return kExitDigestError;
        }
        break;
    case RunOutcome::None:
    case RunOutcome::Transfer:
    case RunOutcome::FlashLimit:
        break;
    }
    return kExitTransferError;
}

const char* OutcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Success:
        return "ok";
    case RunOutcome::FileRejected:
        return "file-rejected";
    case RunOutcome::NotFound:
        return "not-found";
    case RunOutcome::VersionError:
        return "version-error";
    case RunOutcome::Digest:
        return "digest-error";
    case RunOutcome::Transfer:
        return "transfer-error";
    case RunOutcome::None:
        // A run that ended without saying how: not to be counted as any known failure.
        return "unknown";
    case RunOutcome::FlashLimit:
        return "flash-timeout";
    case RunOutcome::PortLost:
        return "port-lost";
    case RunOutcome::Stopped:
        return "stopped";
    }
    return "transfer-error";
}

std::string FileSha256(const CLoadedImage& image, const std::string& path) {
    if (image.pBytes) {
        return Sha256Hex(image.pBytes.get(), static_cast<std::size_t>(image.nSize));
    }
    // A single run has let go of its bytes by the time its record is made.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) {
        return std::string();
    }
    CSha256 hasher;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        hasher.Update(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return in.bad() ? std::string() : hasher.HexDigest();
}

namespace {

// The facts that come with the image's header, without reading the file's bytes again.
CFileFacts HeaderFacts(const CLoadedImage& image, const std::string& path) {
    CFileFacts facts;
    facts.path = path;
    facts.size = image.nSize;
    facts.targetId = Hex(image.targetId.nByte, 2) + Hex(image.targetId.nWords[0], 4) +
                     Hex(image.targetId.nWords[1], 4) + Hex(image.targetId.nWords[2], 4);
    facts.imageCrc = Hex(image.nImageCrc, 8);
    facts.headerCrc = Hex(image.nHeaderCrc, 8);
    return facts;
}

} // namespace

CFileFacts FileFacts(const CLoadedImage& image, const std::string& path) {
    CFileFacts facts = HeaderFacts(image, path);
    facts.sha256 = FileSha256(image, path);
    return facts;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::string NewRecordId() {
    static std::mutex mutex;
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
    const std::uint64_t low = (bits[1] & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    const std::string h = Hex(high, 16);
    const std::string l = Hex(low, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + l.substr(0, 4) +
           "-" + l.substr(4);
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const std::tm utc = UtcCalendar(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

bool ParseIsoTime(const std::string& text, std::chrono::system_clock::time_point& t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char zone = 0;
    const bool withMs = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h,
                                    &mi, &s, &ms, &zone) == 8;
    if (!withMs) {
        ms = 0;
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                        &zone) != 7) {
            return false;
        }
    }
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

nlohmann::json MakeRecord(const CUpdateDlg& dlg, const CRecordContext& context,
                          const std::string& port, const std::string& lastMessage) {
    const CRunTimes& t = dlg.m_times;
    const CLoadedImage& image = dlg.m_loaded;
    nlohmann::json record;
    record["id"] = NewRecordId();
    record["tool_version"] = kStbVersion;
    record["time_start"] = IsoTime(WallTime(t.search));
    record["time_end"] = IsoTime(WallTime(t.end));
    record["host"] = context.host;
    if (!context.station.empty()) {
        record["station"] = context.station;
    }
    record["port"] = port;
    const std::string stable = portnames::StablePortName(port);
    record["port_stable"] = stable.empty() ? nlohmann::json() : nlohmann::json(stable);
    record["file"] = context.file;
    if (!context.fileName.empty()) {
        record["file_name"] = context.fileName;
    }
    const CFileFacts facts = HeaderFacts(image, context.file);
    record["file_size"] = facts.size;
    record["header_crc"] = facts.headerCrc;
    record["image_crc"] = facts.imageCrc;
    record["target_id"] = facts.targetId;
    const std::string sha256 =
        context.fileSha256.empty() ? FileSha256(image, context.file) : context.fileSha256;
    record["file_sha256"] = sha256.empty() ? nlohmann::json() : nlohmann::json(sha256);
    record["outcome"] = OutcomeName(dlg.m_outcome);
    // Every record says why: a run stopped without a message of its own says that much.
    std::string message = lastMessage;
    if (message.empty()) {
        message = dlg.m_outcome == RunOutcome::Stopped ? "Stopped before the update ended"
                                                       : OutcomeName(dlg.m_outcome);
    }
    record["message"] = message;
    // The search counts the requests that went unanswered; the answered one is an attempt too.
    record["attempts"] = dlg.m_nAttempts + (dlg.m_bBoxSeen ? 1 : 0);
    record["stream_bytes"] = dlg.m_nStreamSent;
    // Who and what: a station fills in the slot, the unit's serial and whether it was updated
    // before; the operator is the run's.
    record["slot"] = nullptr;
    record["serial"] = nullptr;
    record["repeat_of"] = nullptr;
    record["operator"] =
        context.operatorName.empty() ? nlohmann::json() : nlohmann::json(context.operatorName);
    record["phase_s"] = {
        {"search", Seconds(t.search, NextOf({t.digest, t.stream, t.flash}, t.end))},
        {"digest", Seconds(t.digest, NextOf({t.stream, t.flash}, t.end))},
        {"stream", Seconds(t.stream, NextOf({t.flash}, t.end))},
        {"flash", Seconds(t.flash, t.end)},
    };
    return record;
}

} // namespace station
