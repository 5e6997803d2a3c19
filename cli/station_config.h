// The console front end's config file: CLI11's INI/TOML reading, with a [slots] section whose
// NAME=PORT lines are --slot options.
#pragma once

#include <CLI/CLI.hpp>

#include <istream>
#include <vector>

namespace cli {

class CStationConfig : public CLI::ConfigTOML {
public:
    // The file's items, with every line of [slots] made one value of the "slot" option (a slot
    // given on the command line replaces them all, as any option does).
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;
};

} // namespace cli
