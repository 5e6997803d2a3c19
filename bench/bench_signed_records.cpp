// Signed records at scale: what signing adds to each record at the station (the signature, and
// the head written atomically and to disk before the record), and how long --verify-records
// takes with the stations' keys and heads on a million signed records (argument: another count),
// with its peak memory.
#include "measured_run.h"
#include "service_os.h"
#include "signed_record_fixture.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    constexpr double kMiB = 1024.0 * 1024.0;
    // Text that is not a number makes atoi return 0, which the count < 1 test below turns into the
    // usage message.
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    // libsodium has to be initialised before the keys are made, so this test comes ahead of both
    // Make calls.
    if (!signing::InitSodium() || count < 1) {
        std::fprintf(stderr, "usage: bench_signed_records [RECORDS]\n");
        return 1;
    }
    signing::CStationKey a;
    signing::CStationKey b;
    std::string error;
    if (!a.Make(error) || !b.Make(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    TempDir dir;
    const std::string state = dir.Path() + "/state";

    // At the station: the signature and the head, per record.
    constexpr int kRounds = 500;
    const std::string chain(64, 'c');
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        // The round number at the end makes each signed text differ; an empty signature counts as
        // failure and ends the benchmark.
        if (a.Sign(chain + std::to_string(i)).empty()) {
            return 1;
        }
    }
    // A mean over the rounds, not a median: 100 ms for all 500 would print as 0.200 ms per record.
    const double signMs = Ms(Clock::now() - start) / kRounds;
    std::vector<station::CStationHead> heads = {{"pc7", "0123456789ABCDEF", 0, chain}};
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        // A new seq each round changes the text to be written; the last round leaves 499 in the
        // file.
        heads[0].seq = static_cast<std::uint64_t>(i);
        if (!service::ReplaceFileAtomically(state, "records-head.json",
                                            station::HeadsFileText(heads), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    const double headMs = Ms(Clock::now() - start) / kRounds;
    std::printf("per record at the station: signature %.3f ms, head written and synced %.3f ms, "
                "together %.3f ms\n",
                signMs, headMs, signMs + headMs);

    // The auditor's check.
    const std::string path = dir.Path() + "/records.jsonl";
    const signing::CStationKey* const keys[2] = {&a, &b};
    start = Clock::now();
    if (!WriteSignedStationRecords(path, count, keys, &heads)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%d signed records written in %.1f s\n", count, Ms(Clock::now() - start) / 1000.0);
    // Replaces the head left by the timing rounds, which does not belong to these records. An
    // ofstream creates no directory, so state must already exist from those rounds. The temporary
    // stream closes at the end of the statement, so the text is written out before the verifier
    // starts.
    std::ofstream(state + "/records-head.json") << station::HeadsFileText(heads);
    const std::string trusted = dir.Path() + "/trusted";
    ::mkdir(trusted.c_str(), 0755);
    // Key a goes with pc7 and b with pc8, the same order as in the keys array given to the record
    // writer.
    std::ofstream(trusted + "/pc7.pub") << signing::PublicKeyFileText(a.Public(), "pc7");
    std::ofstream(trusted + "/pc8.pub") << signing::PublicKeyFileText(b.Public(), "pc8");

    // Opened at its end, the file gives its size in bytes as the read position.
    const double size = static_cast<double>(std::ifstream(path, std::ios::ate).tellg());
    const std::string out = dir.Path() + "/out.txt";
    int status = 0;
    // The same file twice, first without keys or heads as the baseline. The first command has 3
    // arguments and the second 7, which is how the size() > 3 test below picks the label.
    const std::vector<std::vector<std::string>> runs = {
        {STB_CLI_PATH, "--verify-records", path},
        {STB_CLI_PATH, "--verify-records", path, "--trusted-keys", trusted, "--state-dir", state},
    };
    for (const auto& run : runs) {
        const CMeasured m = MeasureRun(run, out);
        std::printf("%8d records (%4.0f MiB) %-40s %6.2f s (CPU %6.2f s), peak %5.1f MiB%s\n",
                    count, size / kMiB, run.size() > 3 ? "with --trusted-keys, --state-dir" : "",
                    m.seconds, m.cpuSeconds, static_cast<double>(m.maxRssKiB) / 1024.0,
                    m.exitCode == 0 ? "" : "  (failed)");
        if (m.exitCode != 0) {
            std::printf("%s\n", m.output.c_str());
        }
        // A failed run keeps the exit status at 1 even if the next one succeeds, and the remaining
        // runs are still measured.
        status = m.exitCode == 0 ? status : 1;
    }
    return status;
}
