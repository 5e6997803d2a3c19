// Station mode: one channel per port, each updating box after box in parallel from one copy of
// the update file, with a record of every box.
#pragma once

#include "image_trust.h"
#include "station_service.h"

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
    bool listen = false; // serve the HTTP API (service)
    service::CServiceOptions service;
    int stopGraceSeconds = 0; // SIGTERM to abort, with --listen; 0: the default
    std::string stationName;  // empty: the host's name
    std::string recordsDb;    // empty: no records database
    std::string operatorName;
    bool requireSerial = false;
    // The release keys the file must be signed by (minisign); none loaded: nothing is checked.
    station::CImageTrust trust;
    std::string signature;  // FILE's signature; empty: FILE.minisig
    std::string stationKey; // the secret key file; empty: the credential or the state folder's
};

// Runs the station to its end; returns the program's exit code.
int RunStation(const CStationOptions& options);

} // namespace cli
