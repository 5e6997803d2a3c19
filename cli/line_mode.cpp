// The line's face on the console: its options, the address it serves on, and a clean end on the
// first Ctrl+C or SIGTERM (the line owns no box: there is nothing to let finish).
#include "line_mode.h"

#include "afxconsole.h"
#include "line_config.h"
#include "line_service.h"
#include "run_record.h"
#include "station_service.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace cli {

namespace {

// Runs the line page from its command line until an interrupt. The arguments are parsed, then the
// listen options and the INI file are checked, and only then does the service start, so a bad
// setting ends the run before anything is served. The interrupt handler and the waiting loop share
// this flag alone; it is atomic because the handler sets it outside the loop's own flow, and
// nothing here resets it.
std::atomic<bool> g_lineStop{false};

// Prints the problem with a short usage text to stderr and returns the usage exit code, so that
// callers can report and leave in one statement.
int LineUsage(const std::string& problem) {
    std::fprintf(stderr,
                 "stb-update-cli: %s\nusage: stb-update-cli --line --config FILE --listen "
                 "[HOST:]PORT [--token-file FILE] ...; try --help\n",
                 problem.c_str());
    return station::kExitUsage;
}

} // namespace

const char* LineHelp() {
    return line::Available()
               ? "\n--line serves the page of a production line on --listen [HOST:]PORT (the\n"
                 "same rules as a station's service: loopback unless --token-file, HTTPS or\n"
                 "--allow-plain-http) until Ctrl+C or SIGTERM. --config names its INI file: a\n"
                 "[station NAME] section per station (url = http://HOST:PORT/, token_file =\n"
                 "FILE), [database] uri = URI for the yield, [line] title, prometheus =\n"
                 "http://HOST:PORT/ for its alerts and shifts = 06:00, 14:00, 22:00. It only\n"
                 "reads the stations (GET): it never starts or stops one.\n"
               : "\n--line: this build has no line page (it needs the PostgreSQL client, libpq).\n";
}

// Scans the raw arguments before any parser sees them. Only the exact word --line counts, so
// --line=1 does not.
bool AsksForLine(int argc, char** argv) {
    bool lineMode = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            // Help wins wherever it stands, so the scan cannot stop at --line: "--line --config f
            // --help" gives false.
            return false;
        }
        lineMode = lineMode || std::strcmp(argv[i], "--line") == 0;
    }
    return lineMode;
}

int RunLineMode(int argc, char** argv) {
    CLI::App app("The line page", "stb-update-cli");
    // Keeps a value that starts with a slash, such as an absolute path, from being read as an
    // option on Windows.
    app.allow_windows_style_options(false);
    bool lineFlag = false;
    std::string configPath;
    std::string listen;
    std::string tokenFile;
    service::CServiceOptions options;
    app.add_flag("--line", lineFlag);
    app.add_option("--config", configPath)->required();
    app.add_option("--listen", listen)->required();
    app.add_option("--token-file", tokenFile);
    app.add_option("--tls-cert", options.tlsCert);
    app.add_option("--tls-key", options.tlsKey);
    app.add_flag("--allow-plain-http", options.allowPlainHttp);
    // One value per flag: a list option would otherwise also take the plain words that follow it.
    // Repeat the flag to add hosts.
    app.add_option("--allow-host", options.allowHosts)->allow_extra_args(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return LineUsage(std::string(e.what()) + " (--line takes --config, --listen and the "
                                                 "service options --token-file, --tls-cert, "
                                                 "--tls-key, --allow-plain-http, --allow-host)");
    }
    // Checked after parsing, so a malformed command line is reported first even in a build without
    // the line page.
    if (!line::Available()) {
        return LineUsage(std::string("--line: ") + line::UnavailableReason());
    }
    std::string reason;
    // Fills in options from the address and token file, so it has to come before Start, which
    // receives them.
    if (!service::ConfigureListen(listen, tokenFile, options, reason)) {
        return LineUsage(reason);
    }
    line::CLineConfig config;
    if (!line::LoadLineConfig(configPath, config, reason)) {
        return LineUsage(reason);
    }
    line::CLineService lineService;
    if (!lineService.Start(config, options, reason)) {
        std::fprintf(stderr, "stb-update-cli: %s\n", reason.c_str());
        // An address already in use gets its own exit code, so that a calling script can tell it
        // from a wrong setting.
        return lineService.AddressInUse() ? station::kExitUnavailable : station::kExitUsage;
    }
    // Installed only once the service is up. The handler just sets the flag; the stopping is done
    // below, on this thread.
    afxconsole::InstallInterruptHandler([] { g_lineStop = true; }, station::kExitStopped);
    std::fprintf(stderr, "stb-update-cli: serving the line on %s (%zu stations)\n",
                 service::ServiceUrl(options, lineService.Port()).c_str(), config.stations.size());
    const std::string warning = service::PlainHttpWarning(options);
    if (!warning.empty()) {
        std::fprintf(stderr, "stb-update-cli: %s\n", warning.c_str());
    }
    std::fflush(stderr);
    // Polls the flag, so a stop request is noticed within about 200 ms.
    while (!g_lineStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    lineService.Stop();
    std::fprintf(stderr, "stb-update-cli: the line page has stopped\n");
    return station::kExitSuccess;
}

} // namespace cli
