// Station mode: one channel per port, each updating box after box in parallel from one copy of
// the update file, with a record of every box.
#pragma once

#include "station_options.h"

namespace cli {

using host::CStationOptions;

// Runs the station to its end; returns the program's exit code.
int RunStation(const CStationOptions& options);

} // namespace cli
