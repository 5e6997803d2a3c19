// The console station's command line as the benchmarks start it: one pass over its ports.
#pragma once

#include <string>
#include <vector>

// `cli` --station --once, the options, a --port for each port, then the image.
std::vector<std::string> StationOnceCommand(const std::string& cli,
                                            const std::vector<std::string>& ports,
                                            const std::string& image,
                                            const std::vector<std::string>& options = {});
