// Station mode: one channel per port, each updating box after box in parallel from one copy of
// the update file, with a record of every box.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct CStationOptions {
    std::vector<std::string> ports;
    std::vector<std::string> slotNames; // the slot name of each port; empty: none
    std::string file;
    bool once = false;
    long count = 0; // end after this many good boxes in all; 0: no limit
    bool json = false;
    std::string recordPath;
    std::string operatorName;
    bool requireSerial = false;
};

// Runs the station to its end; returns the program's exit code.
int RunStation(const CStationOptions& options);

} // namespace cli
