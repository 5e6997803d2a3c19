// The console station's command line for the benchmarks.
#include "station_command.h"

// Flattens the station settings into one argument vector, keeping the order of options and ports.
// With options {x}, ports {a, b} and image i it yields cli --station --once x --port a --port b i.
std::vector<std::string> StationOnceCommand(const std::string& cli,
                                            const std::vector<std::string>& ports,
                                            const std::string& image,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> args = {cli, "--station", "--once"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& port : ports) {
        args.insert(args.end(), {"--port", port});
    }
    args.push_back(image);
    return args;
}
