// The station window's command line: the station's option table, as every face of the station
// reads it, into the window's presets.
#include "station_dlg.h"

#include <algorithm>
#include <iterator>

bool ParseStationArguments(const std::vector<CString>& arguments, CStationPresets& presets,
                           std::string& error) {
    // The table reads into the presets as they are: what the command line names is added to
    // the ports and hosts already there, and replaces the rest.
    host::CStationArguments args;
    args.options = presets;
    args.options.ports.clear();
    args.options.service.allowHosts.clear();
    CLI::App app("stb-update-station", "stb-update-station");
    // --help and --version are answered before the options are read.
    app.set_help_flag();
    host::AddStationOptions(app, args, host::Face::Window);
    std::vector<std::string> reversed;
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        reversed.emplace_back(it->Str());
    }
    // What the table does not take is told in the window's own words.
    app.allow_extras(true);
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        const std::string what = e.what();
        error = what.substr(0, what.find(':')) + " needs a value";
        return false;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    if (!app.remaining().empty()) {
        const std::string extra = app.remaining().front();
        error =
            (extra.size() > 1 && extra[0] == '-' ? "unknown option " : "one update file only: ") +
            extra;
        return false;
    }
    host::CStationOptions& o = args.options;
    std::vector<std::string> ports = presets.ports;
    // "COM1,,COM2" names two ports.
    std::copy_if(o.ports.begin(), o.ports.end(), std::back_inserter(ports),
                 [](const std::string& port) { return !port.empty(); });
    o.ports = std::move(ports);
    o.service.allowHosts.insert(o.service.allowHosts.begin(), presets.service.allowHosts.begin(),
                                presets.service.allowHosts.end());
    if (!host::CheckNames(o, error) || !host::ReadSlots(args, error)) {
        return false;
    }
    if (!o.recordsDb.empty() && !recordsdb::CheckUri(o.recordsDb, error)) {
        error = "--records-db: " + error;
        return false;
    }
    if (!host::ReadTrust(args, error)) {
        return false;
    }
    if (o.ports.size() + o.slotRows.size() > static_cast<std::size_t>(kStationRows)) {
        error = "at most " + std::to_string(kStationRows) + " ports and slots";
        return false;
    }
    if (!host::ReadService(args, host::Face::Window, error)) {
        return false;
    }
    static_cast<host::CStationOptions&>(presets) = std::move(o);
    return true;
}
