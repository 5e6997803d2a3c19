// [slots] NAME=PORT lines of the config file as --slot values.
#include "station_config.h"

#include "slot.h"

#include <algorithm>

namespace host {

namespace {

constexpr char kSlotsSection[] = "slots";
constexpr char kSlotOption[] = "slot";

} // namespace

std::vector<CLI::ConfigItem> CStationConfig::from_config(std::istream& input) const {
    std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
    std::vector<CLI::ConfigItem> out;
    CLI::ConfigItem slots;
    slots.name = kSlotOption;
    for (CLI::ConfigItem& item : read) {
        const bool inSlots =
            item.parents.size() == 1 && station::SameSlotName(item.parents[0], kSlotsSection);
        if (!inSlots) {
            // trusted_keys is trusted-keys: a config file may spell a long name either way.
            std::replace(item.name.begin(), item.name.end(), '_', '-');
            out.push_back(std::move(item));
            continue;
        }
        // The section's own open and close marks belong to no option.
        if (item.name == "++" || item.name == "--") {
            continue;
        }
        // The reader splits a value at commas and spaces; put together again, the slot's
        // check refuses it as more than one port.
        std::string port;
        for (const std::string& part : item.inputs) {
            port += (port.empty() ? "" : ",") + part;
        }
        slots.inputs.push_back(item.name + "=" + port);
    }
    if (!slots.inputs.empty()) {
        out.push_back(std::move(slots));
    }
    return out;
}

} // namespace host
