// A dialog's run as a record: its values, handed to the records' writer after the run ended.
#include "run_record.h"

#include "port_device.h"
#include "sha256.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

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
    // The records' names are theirs (records::kOutcomeNames, in the run's order); here only
    // which is which.
    std::size_t index = 5; // transfer-error
    switch (outcome) {
    case RunOutcome::Success:
        index = 0;
        break;
    case RunOutcome::FileRejected:
        index = 1;
        break;
    case RunOutcome::NotFound:
        index = 2;
        break;
    case RunOutcome::VersionError:
        index = 3;
        break;
    case RunOutcome::Digest:
        index = 4;
        break;
    case RunOutcome::Transfer:
        index = 5;
        break;
    case RunOutcome::FlashLimit:
        index = 6;
        break;
    case RunOutcome::PortLost:
        index = 7;
        break;
    case RunOutcome::Stopped:
        index = 8;
        break;
    case RunOutcome::None:
        // A run that ended without saying how: not to be counted as any known failure.
        index = 9;
        break;
    }
    return records::kOutcomeNames[index];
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

bool RecordPhaseOf(RunPhase phase, records::Phase& recordPhase) {
    switch (phase) {
    case RunPhase::Searching:
        recordPhase = records::Phase::Search;
        return true;
    case RunPhase::Digest:
        recordPhase = records::Phase::Digest;
        return true;
    case RunPhase::Stream:
        recordPhase = records::Phase::Stream;
        return true;
    case RunPhase::Flash:
        recordPhase = records::Phase::Flash;
        return true;
    case RunPhase::Idle:
    case RunPhase::Leaving:
        break;
    }
    return false;
}

namespace {

// When the run began the phase (a zero time point: it never did).
SteadyClock::time_point StartOf(const CRunTimes& t, records::Phase phase) {
    switch (phase) {
    case records::Phase::Search:
        return t.search;
    case records::Phase::Digest:
        return t.digest;
    case records::Phase::Stream:
        return t.stream;
    case records::Phase::Flash:
        return t.flash;
    }
    return SteadyClock::time_point();
}

} // namespace

nlohmann::json MakeRecord(const CUpdateDlg& dlg, const CRecordContext& context,
                          const std::string& port, const std::string& lastMessage) {
    const CRunTimes& t = dlg.m_times;
    const CLoadedImage& image = dlg.m_loaded;
    CRunValues run;
    run.start = WallTime(t.search);
    run.end = WallTime(t.end);
    // A phase lasts until the next one the run reached began, else until the run's end.
    for (std::size_t i = 0; i < records::kPhases.size(); ++i) {
        SteadyClock::time_point next = t.end;
        for (std::size_t j = i + 1; j < records::kPhases.size(); ++j) {
            const SteadyClock::time_point later = StartOf(t, records::kPhases[j].phase);
            if (later != SteadyClock::time_point()) {
                next = later;
                break;
            }
        }
        run.phaseSeconds[i] = Seconds(StartOf(t, records::kPhases[i].phase), next);
    }
    run.outcome = OutcomeName(dlg.m_outcome);
    // Every record says why: a run stopped without a message of its own says that much.
    run.message = lastMessage;
    if (run.message.empty()) {
        run.message = dlg.m_outcome == RunOutcome::Stopped ? "Stopped before the update ended"
                                                           : OutcomeName(dlg.m_outcome);
    }
    // The search counts the requests that went unanswered; the answered one is an attempt too.
    run.attempts = dlg.m_nAttempts + (dlg.m_bBoxSeen ? 1 : 0);
    run.streamBytes = dlg.m_nStreamSent;
    run.port = port;
    run.portStable = portnames::StablePortName(port);
    const CFileFacts facts = HeaderFacts(image, context.file);
    run.fileSize = facts.size;
    run.headerCrc = facts.headerCrc;
    run.imageCrc = facts.imageCrc;
    run.targetId = facts.targetId;
    run.fileSha256 =
        context.fileSha256.empty() ? FileSha256(image, context.file) : context.fileSha256;
    return RecordJson(run, context);
}

} // namespace station
