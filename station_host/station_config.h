// The station's config file (--config): CLI11's INI/TOML reading, with a [slots] section whose
// NAME=PORT lines are --slot options.
#pragma once

#include <CLI/CLI.hpp>

#include <istream>
#include <vector>

namespace host {

class CStationConfig : public CLI::ConfigTOML {
public:
    // The file's items, with every line of [slots] made one value of the "slot" option (a slot
    // given on the command line replaces them all, as any option does).
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;
};

} // namespace host
