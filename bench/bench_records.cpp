// Record files at scale: how long --report and --verify-records take on 100,000 and 1,000,000
// records as a station writes them, their throughput and their peak memory against the file;
// and the station's index of the file: built at its start, and the API's last 200 records.
#include "measured_run.h"
#include "record_fixture.h"
#include "record_index.h"
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The index as the station builds it at its start, then records?tail=200 asked again and again.
void MeasureIndex(const std::string& path, int records) {
    const auto start = Clock::now();
    service::CRecordIndex index(path);
    index.Refresh();
    const double buildMs = Ms(Clock::now() - start);
    std::vector<double> tails;
    service::CRecordFilter every;
    every.everyStation = true;
    for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        const service::CRecordPage page = index.Page(every, std::string(), 0, 200);
        tails.push_back(Ms(Clock::now() - t));
        if (page.records.size() != 200) {
            std::printf("tail=200 gave %zu records\n", page.records.size());
            return;
        }
    }
    std::sort(tails.begin(), tails.end());
    std::printf("%8d records: index built in %6.2f s (%zu records), records?tail=200 median "
                "%5.2f ms, p99 %5.2f ms\n",
                records, buildMs / 1000.0, index.Size(), tails[tails.size() / 2],
                tails[tails.size() * 99 / 100]);
}

} // namespace

int main() {
    constexpr double kMiB = 1024.0 * 1024.0;
    TempDir dir;
    const std::string path = dir.Path() + "/records.jsonl";
    const std::string out = dir.Path() + "/out.txt";
    int status = 0;
    for (const int records : {100000, 1000000}) {
        if (!WriteStationRecords(path, records)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        const double size = static_cast<double>(std::ifstream(path, std::ios::ate).tellg());
        const std::vector<std::vector<std::string>> runs = {
            {STB_CLI_PATH, "--report", path},
            {STB_CLI_PATH, "--report", path, "--by", "hour", "--json"},
            {STB_CLI_PATH, "--verify-records", path},
        };
        for (const auto& run : runs) {
            const CMeasured m = MeasureRun(run, out);
            std::string what = run[1];
            for (std::size_t i = 3; i < run.size(); ++i) {
                what += " " + run[i];
            }
            std::printf("%8d records (%4.0f MiB) %-32s %6.2f s (CPU %6.2f s) %7.1f MiB/s of CPU, "
                        "peak %5.1f MiB%s\n",
                        records, size / kMiB, what.c_str(), m.seconds, m.cpuSeconds,
                        size / kMiB / m.cpuSeconds, static_cast<double>(m.maxRssKiB) / 1024.0,
                        m.exitCode == 0 ? "" : "  (failed)");
            status = m.exitCode == 0 ? status : 1;
        }
        MeasureIndex(path, records);
    }
    return status;
}
