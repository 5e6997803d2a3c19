// Records of boxes, built from a run's values after it has ended.
#include "run_record.h"

#include "cli_os.h"
#include "port_device.h"

#include <cstdio>
#include <ctime>

namespace cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

// `digits` is a minimum width, so a short value is padded with zeros and a longer one is never cut
// to it: 0x1a2b with 8 digits gives "00001a2b".
std::string Hex(std::uint64_t value, int digits) {
    char text[20];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// Seconds between two phase starts; zero for a phase the run never reached.
double Seconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    // A default-constructed time point marks a phase that was never reached. Times in the wrong
    // order also give zero, so a record never holds a negative duration.
    if (from == SteadyClock::time_point() || to == SteadyClock::time_point() || to < from) {
        return 0.0;
    }
    // The cast drops the part below a millisecond, so 1234.9 ms becomes 1.234.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return static_cast<double>(ms) / 1000.0;
}

// The first phase start after `from` that the run reached, else the run's end.
SteadyClock::time_point NextOf(std::initializer_list<SteadyClock::time_point> later,
                               SteadyClock::time_point end) {
    // The first time that is set wins, not the smallest, so callers must list the phases in the
    // order they run.
    for (const auto t : later) {
        if (t != SteadyClock::time_point()) {
            return t;
        }
    }
    return end;
}

// A steady time has no calendar date, so its age is taken off the current wall time: a point 90 s
// old, read at 12:00:00, becomes 11:58:30. The result follows the wall clock as it stands now, not
// as it stood during the run.
std::chrono::system_clock::time_point WallTime(SteadyClock::time_point t) {
    const auto nowSteady = SteadyClock::now();
    const auto nowWall = std::chrono::system_clock::now();
    return nowWall - std::chrono::duration_cast<std::chrono::system_clock::duration>(nowSteady - t);
}

} // namespace

int ExitCodeFor(RunOutcome outcome) {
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
    // These outcomes share the general transfer code; OutcomeName still tells the flash limit and
    // the lost port apart. With no default label, a compiler can warn when a new outcome is not
    // handled.
    case RunOutcome::None:
    case RunOutcome::Transfer:
    case RunOutcome::FlashLimit:
    case RunOutcome::PortLost:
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
    case RunOutcome::None:
        return "transfer-error";
    case RunOutcome::FlashLimit:
        return "flash-timeout";
    case RunOutcome::PortLost:
        return "port-lost";
    case RunOutcome::Stopped:
        return "stopped";
    }
    return "transfer-error";
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const std::tm utc = UtcCalendar(seconds);
    // Seven ints at their longest, 11 characters each, still fit with the separators.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// The dialog's fields are read without a lock, so the run must be over before this is called.
nlohmann::json MakeRecord(const CUpdateDlg& dlg, const CRecordContext& context,
                          const std::string& port, const std::string& lastMessage) {
    const CRunTimes& t = dlg.m_times;
    const CLoadedImage& image = dlg.m_loaded;
    nlohmann::json record;
    record["time_start"] = IsoTime(WallTime(t.search));
    record["time_end"] = IsoTime(WallTime(t.end));
    record["host"] = context.host;
    record["port"] = port;
    const std::string stable = portnames::StablePortName(port);
    // An unknown stable name is written as null, so the key is present in every record.
    record["port_stable"] = stable.empty() ? nlohmann::json() : nlohmann::json(stable);
    record["file"] = context.file;
    record["file_size"] = image.nSize;
    record["header_crc"] = Hex(image.nHeaderCrc, 8);
    record["image_crc"] = Hex(image.nImageCrc, 8);
    // Padding keeps each part in its own place: byte 0x5 with words 0x12, 0x3 and 0xabc gives
    // "05001200030abc".
    record["target_id"] = Hex(image.targetId.nByte, 2) + Hex(image.targetId.nWords[0], 4) +
                          Hex(image.targetId.nWords[1], 4) + Hex(image.targetId.nWords[2], 4);
    record["outcome"] = OutcomeName(dlg.m_outcome);
    record["message"] = lastMessage.empty() ? nlohmann::json() : nlohmann::json(lastMessage);
    // The search counts the requests that went unanswered; the answered one is an attempt too.
    record["attempts"] = dlg.m_nAttempts + (dlg.m_bBoxSeen ? 1 : 0);
    record["stream_bytes"] = dlg.m_nStreamSent;
    // Each phase lasts until the next one that was reached, so skipped phases leave no gap. With
    // search at 0 s, no digest, stream at 2.5, flash at 10 and the end at 14, the values are 2.5,
    // 0, 7.5 and 4.
    record["phase_s"] = {
        {"search", Seconds(t.search, NextOf({t.digest, t.stream, t.flash}, t.end))},
        {"digest", Seconds(t.digest, NextOf({t.stream, t.flash}, t.end))},
        {"stream", Seconds(t.stream, NextOf({t.flash}, t.end))},
        {"flash", Seconds(t.flash, t.end)},
    };
    return record;
}

} // namespace cli
