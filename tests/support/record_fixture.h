// Record files as a station writes them, made quickly for tests and benchmarks at scale.
#pragma once

#include <string>

// Writes `count` chained records of two stations (pc8 every third, pc7 the others), one every
// 3.6 s from 2026-12-16T07:00:00Z: every 50th from the 8th a version error, the rest ok; stream
// times 30.5 to 49.5 s in turn. False when the file cannot be written.
bool WriteStationRecords(const std::string& path, int count);
