// A box's record: what a run's values make of it (one JSON object, its members named by the
// field table), and the ids and times records carry.
#pragma once

#include "record_fields.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace station {

// What every record of one program run shares.
struct CRecordContext {
    std::string host;
    std::string file;
    std::string fileSha256{};   // the file's SHA-256 when known already; empty: MakeRecord finds it
    std::string station{};      // the station's name in its records; empty: a single run, none
    std::string operatorName{}; // empty: null
    std::string fileName{};     // the name an uploaded file was sent under; empty: none
    std::string signerKeyId{};  // the release key that signed the file; empty: null (unchecked)
    std::string signedComment{}; // the trusted comment it signed
};

// One run's values as its record gives them, whoever ran it.
struct CRunValues {
    std::chrono::system_clock::time_point start; // the search began
    std::chrono::system_clock::time_point end;
    double phaseSeconds[records::kPhaseCount] = {}; // by records::kPhases; 0: not reached
    const char* outcome = "unknown";                // one of records::kOutcomeNames
    std::string message;                            // never empty
    int attempts = 0;
    std::int64_t streamBytes = 0;
    std::string port;
    std::string portStable; // empty: not known
    std::int32_t fileSize = 0;
    std::string headerCrc;
    std::string imageCrc;
    std::string targetId;
    std::string fileSha256; // empty: could not be read
};

// The record of one box: a new id, the context's and the run's values.
nlohmann::json RecordJson(const CRunValues& run, const CRecordContext& context);

// The path as records give it: absolute, without "." and "..", else as given.
std::string AbsolutePath(const std::string& path);

// A new record id: a UUID version 7 (time-ordered, random below the millisecond).
std::string NewRecordId();

// UTC time as ISO 8601 with milliseconds: 2026-12-16T07:40:01.123Z.
std::string IsoTime(std::chrono::system_clock::time_point t);
// A time in IsoTime's form (the milliseconds optional) back; false when the text is not one.
bool ParseIsoTime(const std::string& text, std::chrono::system_clock::time_point& t);
// Days since 1970-01-01 of a date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(int y, int m, int d);

} // namespace station
