// The records uploader's rate: 100,000 records from one file into a private PostgreSQL 15
// server, in batches of the uploader's own size (and two others for comparison), records per
// second of wall time from the first connection to the last cursor.
#include "pg_server.h"
#include "record_uploader.h"
#include "sample_records.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100000;

// This process's CPU time (user and system): the uploader's share, the server's is apart.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main() {
    PgServer server;
    if (!server.Ok()) {
        std::printf("records database benchmark skipped: %s\n", server.Why().c_str());
        return 0;
    }
    setenv("PGPASSFILE", server.PassFile().c_str(), 1);
    TempDir dir;
    const std::string file = dir.Path() + "/records.jsonl";
    {
        std::ofstream out(file);
        for (int i = 0; i < kRecords; ++i) {
            out << MakeRecord(1, i).dump() << "\n";
        }
    }
    std::printf("%d records, %.1f MiB\n", kRecords,
                static_cast<double>(std::ifstream(file, std::ios::ate).tellg()) / 1048576.0);
    int round = 0;
    for (const std::size_t batch : {std::size_t(500), std::size_t(100), std::size_t(1000)}) {
        const std::string database = "bench_" + std::to_string(round++);
        recordsdb::CUploaderOptions options;
        options.recordPath = file;
        options.uri = server.NewDatabase(database);
        options.batch = batch;
        std::remove(recordsdb::CursorPath(file).c_str());
        recordsdb::CRecordUploader uploader(options);
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        const bool all = uploader.UploadAll(std::chrono::seconds(30));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        const recordsdb::CUploaderStatus s = uploader.Status();
        std::printf(
            "batch %4zu: %s %llu records in %.2f s: %.0f records/s, uploader CPU %.2f s%s\n", batch,
            all ? "uploaded" : "FAILED after", static_cast<unsigned long long>(s.inserted), seconds,
            static_cast<double>(s.inserted) / seconds, cpu,
            batch == 500 ? " (the uploader's batch)" : "");
    }
    return 0;
}
