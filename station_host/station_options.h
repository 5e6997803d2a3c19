// What a station is made of, as its command line (or its config file) gives it: one struct and
// one option table for every face of the station (the console station, the station window).
#pragma once

#include "image_trust.h"
#include "slot.h"
#include "station_service.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace host {

// The faces differ in a few options: the console alone runs once or to a count, prints JSON,
// has a stop's grace time, a signature beside the file and a config file.
enum class Face { Console, Window };

struct CStationOptions {
    std::vector<std::string> ports; // --port: the first channels
    // --slot NAME=PORT: the channels after the ports' ones (in the window, the rows after theirs).
    std::vector<station::CSlot> slotRows{};
    std::string file{};
    std::string recordPath{};
    std::string stationName{}; // empty: the host's name
    std::string recordsDb{};   // empty: no records database
    std::string operatorName{};
    bool requireSerial = false;
    // --listen [HOST:]PORT: the station's HTTP API on this address; empty: nothing listens. The
    // service's options (token, TLS, hosts, state folder) are read into `service`.
    std::string listen{};
    service::CServiceOptions service{};
    // The release keys the file must be signed by (minisign); none loaded: nothing is checked.
    station::CImageTrust trust{};
    std::string stationKey{}; // the secret key file; empty: the credential or the state folder's
    // The console's alone.
    bool once = false;
    long count = 0; // end after this many good boxes in all; 0: no limit
    bool json = false;
    int stopGraceSeconds = 0; // SIGTERM to abort, with --listen; 0: the default
    std::string signature{};  // FILE's signature; empty: FILE.minisig

    bool Listens() const { return !listen.empty(); }
};

// The table's values before they are checked: options that need more than their text (slots,
// keys, the token file) are read from these by the checks below.
struct CStationArguments {
    CStationOptions options;
    std::vector<std::string> slotArgs;
    std::vector<std::string> trustedKeys;
    std::vector<std::string> trustedKeyDirs;
    std::string tokenFile;
};

// The station's options in `app`, read into `args`. The console adds its other modes' options
// to the same app; a few of these serve them too (--record, --json, --trusted-keys, ...).
void AddStationOptions(CLI::App& app, CStationArguments& args, Face face);

// The checks every face makes of what the table read; false with the problem.
// Names go into records, lines on a terminal and logs: no control characters.
bool CheckNames(const CStationOptions& options, std::string& problem);
// --slot NAME=PORT values into slotRows.
bool ReadSlots(CStationArguments& args, std::string& problem);
// The release keys: read before anything else is touched (a key file that is not one is the
// options' fault).
bool ReadTrust(CStationArguments& args, std::string& problem);
// --listen and its options into the service's; without --listen, its options are refused. Every
// station has its state folder (its key, its head), served or not.
bool ReadService(CStationArguments& args, Face face, std::string& problem);

} // namespace host
