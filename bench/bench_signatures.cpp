// Signed update files: how long the check of a 4 MiB image's minisign signature takes
// (prehashed, as minisign signs by default, and legacy), in-process on the bytes and with the
// file read from disk, and whether a station starts measurably slower with trusted keys than
// without (the time from its launch to "serving the station on", the image loaded and, with
// keys, checked). Keys and signatures come from the real minisign.
#include "child_process.h"
#include "image_builder.h"
#include "image_trust.h"
#include "minisign_tool.h"
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageBytes = 4 * 1024 * 1024;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Max(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The launch of a served station to its "serving" line, in ms; < 0 when it did not come up.
double StationStart(const std::vector<std::string>& extra, const std::string& dir,
                    const std::string& file) {
    std::vector<std::string> args = {STB_CLI_PATH,  "--station",   "--listen",
                                     "127.0.0.1:0", "--port",      dir + "/no-such-port",
                                     "--state-dir", dir + "/state"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const auto start = Clock::now();
    ChildProcess station(args);
    const bool up = station.WaitForOutput("serving the station on", 30s);
    const double ms = Ms(Clock::now() - start);
    station.Signal(SIGTERM);
    station.Wait(30s);
    if (!up) {
        std::fprintf(stderr, "the station did not come up:\n%s\n", station.Output().c_str());
        return -1;
    }
    return ms;
}

} // namespace

int main() {
    TempDir dir;
    const minisigntool::KeyPair key = minisigntool::MakeKey(dir.Path(), "release");
    if (key.pub.empty()) {
        std::fprintf(stderr, "minisign could not make a key\n");
        return 1;
    }
    ImageRecipe recipe;
    recipe.payload = PatternPayload(kImageBytes - 64, 7);
    std::vector<std::uint8_t> bytes = BuildImage(recipe);
    const std::string file = dir.Write("fw.bin", bytes);
    const std::string legacyFile = dir.Write("fw-legacy.bin", bytes);
    if (!minisigntool::Sign(key, file, false, "fw 3.2.1 release") ||
        !minisigntool::Sign(key, legacyFile, true, "fw 3.2.1 release")) {
        std::fprintf(stderr, "minisign could not sign\n");
        return 1;
    }
    station::CImageTrust trust;
    std::string error;
    if (!trust.Load({key.pub}, {}, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int status = 0;
    const struct {
        const char* what;
        std::string file;
    } kinds[] = {{"prehashed (ED)", file}, {"legacy (Ed)", legacyFile}};
    for (const auto& kind : kinds) {
        const std::string signature = minisigntool::ReadText(kind.file + ".minisig");
        std::vector<double> inMemory;
        std::vector<double> fromDisk;
        for (int i = 0; i < 30; ++i) {
            station::CSignedBy by;
            std::string reason;
            auto t = Clock::now();
            const bool ok = trust.VerifyText(bytes.data(), bytes.size(), signature, by, reason);
            inMemory.push_back(Ms(Clock::now() - t));
            t = Clock::now();
            const bool okDisk = trust.VerifyPath(kind.file, kind.file + ".minisig", by, reason);
            fromDisk.push_back(Ms(Clock::now() - t));
            if (!ok || !okDisk) {
                std::fprintf(stderr, "not verified: %s\n", reason.c_str());
                return 1;
            }
        }
        const bool prehashed = kind.file == file;
        std::printf("verify %zu-byte image, %-15s bytes in memory: median %6.2f ms, max %6.2f ms"
                    "%s\n",
                    bytes.size(), kind.what, Median(inMemory), Max(inMemory),
                    prehashed ? (Median(inMemory) <= 20.0 ? "  (target <= 20 ms: met)"
                                                          : "  (target <= 20 ms: MISSED)")
                              : "");
        std::printf("verify %zu-byte image, %-15s file read too:   median %6.2f ms, max %6.2f ms\n",
                    bytes.size(), kind.what, Median(fromDisk), Max(fromDisk));
        if (prehashed && Median(inMemory) > 20.0) {
            status = 1;
        }
    }

    // Alternating, so that a machine busy with something else weighs on both alike.
    std::vector<double> without;
    std::vector<double> with;
    for (int i = 0; i < 15; ++i) {
        const double a = StationStart({}, dir.Path(), file);
        const double b = StationStart({"--trusted-key", key.pub}, dir.Path(), file);
        if (a < 0 || b < 0) {
            return 1;
        }
        without.push_back(a);
        with.push_back(b);
    }
    std::printf("station start (4 MiB image, served) without keys: median %7.1f ms, max %7.1f ms\n",
                Median(without), Max(without));
    std::printf("station start (4 MiB image, served) with a key:   median %7.1f ms, max %7.1f ms "
                "(%+.1f ms)\n",
                Median(with), Max(with), Median(with) - Median(without));
    return status;
}
