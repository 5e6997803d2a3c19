// Record files at scale: keys sorted and chained as a station writes them, without a JSON
// library in the loop ("chain" sorts right after "attempts").
#include "record_fixture.h"

#include "record_chain.h"

#include <cstdio>
#include <ctime>
#include <memory>

// Builds each record's text once as `rest`, hashes it through station::ChainOf and writes the same
// text with the chain value spliced in behind "attempts". The two stations' chains interleave in
// one file, each advancing only on its own records.
bool WriteStationRecords(const std::string& path, int count) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file) {
        return false;
    }
    const std::string sha256(64, 'e');
    std::string previous[2];
    // Must hold the whole remainder with its closing brace: snprintf cuts longer text silently, so
    // longer fields need a larger buffer.
    char rest[640];
    for (int n = 0; n < count; ++n) {
        const int s = n % 3 == 0 ? 1 : 0;
        // Milliseconds, so that the fraction survives: n = 1 gives 07:00:03.600Z.
        const long long ms = 1797404400000LL + n * 3600LL;
        const auto seconds = static_cast<std::time_t>(ms / 1000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char time[64];
        std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms % 1000));
        const bool failed = n % 50 == 7;
        std::snprintf(
            rest, sizeof rest,
            R"("file":"/srv/fw/fw.bin","file_sha256":"%s","file_size":12029,)"
            R"("header_crc":"0badcafe","host":"pc7","id":"0194c2a0-0000-7000-8000-%012d",)"
            R"("image_crc":"12345678","message":"%s","outcome":"%s",)"
            R"("phase_s":{"digest":0.5,"flash":4.5,"search":%d.25,"stream":%d.5},)"
            R"("port":"/dev/ttyUSB%d","port_stable":null,"station":"%s",)"
            R"("stream_bytes":12004,"target_id":"01020304050607","time_end":"%s",)"
            R"("time_start":"%s","tool_version":"1.1.0"})",
            sha256.c_str(), n, failed ? "STB Version Error!!" : "Update Successful !!",
            failed ? "version-error" : "ok", 1 + n % 4, 30 + n % 20, n % 8, s == 1 ? "pc8" : "pc7",
            time, time);
        // The hashed text has no "chain" field but otherwise matches the written line, so a change
        // to the "attempts" prefix must be made in both places.
        previous[s] = station::ChainOf(previous[s], std::string(R"({"attempts":1,)") + rest);
        if (std::fprintf(file.get(), "{\"attempts\":1,\"chain\":\"%s\",%s\n", previous[s].c_str(),
                         rest) < 0) {
            return false;
        }
    }
    // Flushes here because the deleter's fclose result is lost, and a full disk may show only now.
    return std::fflush(file.get()) == 0;
}
