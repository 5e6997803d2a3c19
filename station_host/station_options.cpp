// The station's option table: the console station and the station window read the same options
// the same way.
#include "station_options.h"

#include "station_config.h"

#include <memory>

namespace host {

// Ties the command line to CStationArguments, then settles what parsing alone cannot.
// AddStationOptions hands CLI11 references to the fields of `args`, so `args` must stay alive and
// in place until the app has parsed. Afterwards CheckNames, ReadSlots, ReadTrust and ReadService
// check the parsed values or turn them into slots, keys and service settings; each returns false
// with the problem in words. The window face gets a smaller table: an option registered for the
// console alone is unknown there, and its field keeps its default.
void AddStationOptions(CLI::App& app, CStationArguments& args, Face face) {
    CStationOptions& o = args.options;
    const bool console = face == Face::Console;
    // "/path/file.bin" is a file, also on Windows (Wine passes Unix paths as they are).
    app.allow_windows_style_options(false);
    // Ports are listed with commas or by repeating the option. Without allow_extra_args(false) the
    // option would go on taking words: in "--port COM1,COM2 fw.bin" the file would become a third
    // port instead of FILE.
    app.add_option("--port", o.ports, "the serial port (see below); with --station, one or more")
        ->delimiter(',')
        ->type_name("PORT")
        ->allow_extra_args(false);
    // There is no delimiter here, so a value with a comma reaches ParseSlot whole. The long name
    // must stay "slot": CStationConfig hands over the [slots] lines under that name.
    app.add_option("--slot", args.slotArgs,
                   "station: a channel named NAME on PORT (a /dev/serial/by-path link follows "
                   "its USB socket); repeatable")
        ->type_name("NAME=PORT")
        ->allow_extra_args(false);
    app.add_option("FILE", o.file, "the update file")->type_name("");
    if (console) {
        app.add_flag("--once", o.once, "station: every channel updates one box, then ends");
        // The range refuses 0 because the core takes a count of 0 as no limit.
        app.add_option("--count", o.count, "station: end after N good boxes in all")
            ->type_name("N")
            ->check(CLI::Range(1L, 1000000000L));
        app.add_flag("--json", o.json,
                     "station: JSON Lines on standard output; --list-ports: one JSON array; "
                     "--verify-records, --report: one JSON object");
    }
    app.add_option("--record", o.recordPath, "append one JSON line per box to FILE")
        ->type_name("FILE");
    app.add_option("--station-name", o.stationName,
                   "station: the station's name in its records (default: the host's name)")
        ->type_name("NAME");
    app.add_option("--records-db", o.recordsDb,
                   "station: send the records to this PostgreSQL database as well")
        ->type_name("URI");
    app.add_option("--operator", o.operatorName, "station: who works the station, in every record")
        ->type_name("NAME");
    app.add_flag("--require-serial", o.requireSerial,
                 "station: a box is not searched for before its serial number is given");
    app.add_option("--trusted-key", args.trustedKeys,
                   "the update file must be signed by this minisign public key (or another "
                   "one given); repeatable")
        ->type_name("FILE")
        ->allow_extra_args(false);
    // Kept apart from the single keys until ReadTrust, which loads both lists together.
    app.add_option("--trusted-keys", args.trustedKeyDirs,
                   "... or by one of the keys in this folder (every *.pub in it); "
                   "--verify-records: the stations' public keys (a key file, or a folder of "
                   "*.pub files)")
        ->type_name("DIR")
        ->allow_extra_args(false);
    if (console) {
        app.add_option("--signature", o.signature,
                       "with trusted keys: the update file's signature (default: FILE.minisig)")
            ->type_name("FILE");
        // The empty default means no config file is read unless one is named.
        app.set_config("--config", "", "options from FILE (INI); [slots] holds NAME=PORT lines")
            ->type_name("FILE");
        // Replaces CLI11's own reader, which would not take the NAME=PORT lines of [slots] as
        // --slot values.
        app.config_formatter(std::make_shared<CStationConfig>());
    }
    // The option is registered in every build, so the same command line parses everywhere; only
    // the help text depends on what was built in. --tls-cert does the same.
    app.add_option("--listen", o.listen,
                   service::HasMetrics()
                       ? "station: serve the HTTP API on [HOST:]PORT (see below)"
                       : "station: serve the HTTP API on [HOST:]PORT (see below; this build "
                         "has no /metrics)")
        ->type_name("[HOST:]PORT");
    app.add_option("--token-file", args.tokenFile, "--listen: the token requests must bear")
        ->type_name("FILE");
    app.add_option("--tls-cert", o.service.tlsCert,
                   service::HasTls() ? "--listen: serve HTTPS with this certificate (PEM)"
                                     : "--listen: serve HTTPS with this certificate (PEM; this "
                                       "build has no HTTPS)")
        ->type_name("FILE");
    app.add_option("--tls-key", o.service.tlsKey,
                   "--listen: ... and this key (PEM; a private file)")
        ->type_name("FILE");
    app.add_flag("--allow-plain-http", o.service.allowPlainHttp,
                 "--listen beyond loopback without HTTPS: the token crosses the network in the "
                 "clear");
    app.add_option("--allow-host", o.service.allowHosts,
                   "--listen with a token: a host name the station answers to beyond the "
                   "loopback names; repeatable")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_option("--state-dir", o.service.stateDir,
                   "station: its state folder (its key, its records' head, an uploaded update "
                   "file); --verify-records: the head to compare with")
        ->type_name("DIR");
    app.add_option("--station-key", o.stationKey,
                   "station: the secret key file that signs its records (default: the state "
                   "folder's, made at the first start)")
        ->type_name("FILE");
    if (console) {
        // The lower bound of 1 leaves 0 free to mean "not given", which ReadService relies on when
        // it looks for options that need --listen.
        app.add_option("--stop-grace", o.stopGraceSeconds,
                       "--listen: seconds from SIGTERM to aborting running updates (default 60)")
            ->type_name("SECONDS")
            ->check(CLI::Range(1, 3600));
    }
}

// Stops at the first bad name, so `problem` speaks of one option: with both names bad, --operator
// is the one told.
bool CheckNames(const CStationOptions& options, std::string& problem) {
    return station::ValidRecordName(options.operatorName, "--operator", problem) &&
           station::ValidRecordName(options.stationName, "--station-name", problem);
}

// A refused slot ends the loop at once: if the second of three is bad, slotRows already holds the
// first and slotArgs is still full. A caller must give up on false, since a second call would add
// the first slot again.
bool ReadSlots(CStationArguments& args, std::string& problem) {
    for (const std::string& arg : args.slotArgs) {
        station::CSlot slot;
        if (!station::ParseSlot(arg, slot, problem)) {
            return false;
        }
        args.options.slotRows.push_back(slot);
    }
    // Emptied once they are rows, so that calling this again adds no slot twice.
    args.slotArgs.clear();
    return true;
}

bool ReadTrust(CStationArguments& args, std::string& problem) {
    if (!args.options.trust.Load(args.trustedKeys, args.trustedKeyDirs, problem)) {
        problem = "trusted key: " + problem;
        return false;
    }
    // Reached only when every key has loaded; after a failure the service's trust is left as it
    // was.
    args.options.service.trust = args.options.trust;
    return true;
}

bool ReadService(CStationArguments& args, Face face, std::string& problem) {
    CStationOptions& o = args.options;
    // Done before the --listen check, because a station without the API keeps its key in this
    // folder too.
    if (o.service.stateDir.empty()) {
        o.service.stateDir = service::DefaultStateDir();
    }
    if (!o.Listens()) {
        // These settings do nothing without the API, so giving one without --listen is refused
        // rather than silently ignored. --state-dir is not among them, as it has uses of its own.
        const bool given = !args.tokenFile.empty() || !o.service.tlsCert.empty() ||
                           !o.service.tlsKey.empty() || o.service.allowPlainHttp ||
                           !o.service.allowHosts.empty() || o.stopGraceSeconds != 0;
        if (given) {
            // The window's text leaves out --stop-grace, an option its table does not have.
            problem = face == Face::Console
                          ? "--token-file, --tls-cert, --tls-key, --allow-plain-http, --allow-host "
                            "and --stop-grace go with --listen"
                          : "--token-file, --tls-cert, --tls-key, --allow-plain-http and "
                            "--allow-host go with --listen";
            return false;
        }
        return true;
    }
    return service::ConfigureListen(o.listen, args.tokenFile, o.service, problem);
}

} // namespace host
