// Signed record files as stations write them, made quickly for benchmarks at scale.
#pragma once

#include "record_seal.h"
#include "station_key.h"

#include <string>
#include <vector>

// Writes `count` signed records of two stations (pc8 every third, signed by keys[1]; pc7 the
// others, by keys[0]), as WriteStationRecords does but each with key_id, seq and sig; *heads
// gets each station's head. False when the file cannot be written.
bool WriteSignedStationRecords(const std::string& path, int count,
                               const signing::CStationKey* const keys[2],
                               std::vector<station::CStationHead>* heads);
