// Records as the stations of a line write them, with every field (those being added too), made
// up for tests and benchmarks of what reads record files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>

// UTC time as records give it.
inline std::string IsoSeconds(std::time_t t, int ms) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

// A record as a station of this line writes it, with the fields being added as well.
inline nlohmann::json MakeRecord(int station, int i) {
    char id[40];
    std::snprintf(id, sizeof id, "0190d5e6-%04x-7d3e-8f40-%012x", station, i);
    const std::time_t start = 1797000000 + i * 37;
    return {{"id", id},
            {"tool_version", "1.1.0"},
            {"time_start", IsoSeconds(start, i % 1000)},
            {"time_end", IsoSeconds(start + 31, (i * 7) % 1000)},
            {"host", "pc" + std::to_string(station)},
            {"port", "/dev/ttyUSB" + std::to_string(i % 8)},
            {"port_stable",
             i % 3 == 0 ? nlohmann::json()
                        : nlohmann::json("/dev/serial/by-id/usb-FTDI-" + std::to_string(i % 8))},
            {"file", "/srv/fw/fw-1.4.bin"},
            {"file_size", 4194304 - i},
            {"header_crc", "1a2b3c4d"},
            {"image_crc", "a1b2c3d4"},
            {"target_id", "01020304050607"},
            {"outcome", i % 5 == 0 ? "version-error" : "ok"},
            {"message", i % 5 == 0 ? "STB Version Error!!" : "Update Successful !! \"quoted\" ü"},
            {"attempts", 1 + i % 4},
            {"stream_bytes", static_cast<std::int64_t>(i) * 4096},
            {"phase_s",
             {{"search", 1.25 + i % 3},
              {"digest", 0.5},
              {"stream", 20.125},
              {"flash", i % 5 == 0 ? nlohmann::json() : nlohmann::json(3.0)}}},
            {"station", "line1-st" + std::to_string(station)},
            {"slot", "A" + std::to_string(1 + i % 8)},
            {"serial", "SN" + std::to_string(100000 + i)},
            {"operator", i % 2 == 0 ? nlohmann::json("mk") : nlohmann::json()},
            {"repeat_of", i % 11 == 0 ? nlohmann::json("0190d5e6-0000-7d3e-8f40-000000000001")
                                      : nlohmann::json()},
            {"file_sha256", std::string(64, 'e')},
            {"chain", std::string(64, 'c')},
            // Who signed the file, on a line that checks signatures (null: unchecked).
            {"signer_key_id", i % 4 == 0 ? nlohmann::json() : nlohmann::json("097DC3787F893748")},
            {"signed_comment",
             i % 4 == 0 ? nlohmann::json() : nlohmann::json("fw 1.4 release \"lot 7\"")}};
}
