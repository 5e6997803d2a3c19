// Signed record files at scale: keys sorted and sealed as a station writes them, without a JSON
// library in the loop ("key_id" sorts after "image_crc", "seq" and "sig" after "port_stable").
#include "signed_record_fixture.h"

#include "record_chain.h"

#include <cstdio>
#include <ctime>
#include <memory>

// Each record is formatted in three pieces, so that the chain and then the signature can be
// computed over the text and spliced into their sorted places. Chain value and sequence number are
// kept per station, index 0 for pc7 and 1 for pc8, the same index that picks the key. The final
// values become the heads.
bool WriteSignedStationRecords(const std::string& path, int count,
                               const signing::CStationKey* const keys[2],
                               std::vector<station::CStationHead>* heads) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file) {
        return false;
    }
    const std::string sha256(64, 'e');
    // Both keys are used here, even when `count` is 0 or 1, so neither may be null.
    const std::string keyIds[2] = {signing::KeyIdText(keys[0]->Public().keyId),
                                   signing::KeyIdText(keys[1]->Public().keyId)};
    std::string previous[2];
    unsigned long long seq[2] = {0, 0};
    char head[400];
    char middle[400];
    char tail[400];
    for (int n = 0; n < count; ++n) {
        const int s = n % 3 == 0 ? 1 : 0;
        const long long ms = 1797404400000LL + n * 3600LL;
        const auto seconds = static_cast<std::time_t>(ms / 1000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char time[64];
        std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms % 1000));
        const bool failed = n % 50 == 7;
        // Counted up before use, so a station's first record has seq 1. With `count` 4, pc8 gets n
        // = 0 and 3, pc7 gets n = 1 and 2, and both end at 2.
        ++seq[s];
        std::snprintf(
            head, sizeof head,
            R"("file":"/srv/fw/fw.bin","file_sha256":"%s","file_size":12029,)"
            R"("header_crc":"0badcafe","host":"pc7","id":"0194c2a0-0000-7000-8000-%012d",)"
            R"("image_crc":"12345678","key_id":"%s",)",
            sha256.c_str(), n, keyIds[s].c_str());
        std::snprintf(middle, sizeof middle,
                      R"("message":"%s","outcome":"%s",)"
                      R"("phase_s":{"digest":0.5,"flash":4.5,"search":%d.25,"stream":%d.5},)"
                      R"("port":"/dev/ttyUSB%d","port_stable":null,"seq":%llu,)",
                      failed ? "STB Version Error!!" : "Update Successful !!",
                      failed ? "version-error" : "ok", 1 + n % 4, 30 + n % 20, n % 8, seq[s]);
        std::snprintf(tail, sizeof tail,
                      R"("station":"%s","stream_bytes":12004,"target_id":"01020304050607",)"
                      R"("time_end":"%s","time_start":"%s","tool_version":"1.2.0"})",
                      s == 1 ? "pc8" : "pc7", time, time);
        // The chain covers key_id and seq but neither itself nor "sig", which is added between
        // `middle` and `tail` on writing.
        previous[s] =
            station::ChainOf(previous[s], std::string(R"({"attempts":1,)") + head + middle + tail);
        // Signs the new chain value, not the record text, so this has to follow the update above.
        const std::string sig = keys[s]->Sign(previous[s]);
        if (std::fprintf(file.get(), "{\"attempts\":1,\"chain\":\"%s\",%s%s\"sig\":\"%s\",%s\n",
                         previous[s].c_str(), head, middle, sig.c_str(), tail) < 0) {
            return false;
        }
    }
    // Reached only after every record was written: an earlier failure leaves *heads untouched. A
    // station without records still gets a head, with seq 0 and an empty chain.
    if (heads != nullptr) {
        heads->clear();
        for (int s = 0; s < 2; ++s) {
            heads->push_back({s == 1 ? "pc8" : "pc7", keyIds[s], seq[s], previous[s]});
        }
    }
    return std::fflush(file.get()) == 0;
}
