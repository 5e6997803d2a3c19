// The console front end's port list: the present ports, as discovery found them.
#include "list_ports.h"

// Turns the ports that discovery found into the text or JSON of --list-ports. PrintPortList writes
// its lines directly, while PrintPortListJson dumps what PortListJson builds, where two small
// helpers turn unknown values into null. The notice about an empty list goes to err, so a script
// reading out gets no line it could mistake for a port.
int PrintPortList(const std::vector<CPortInfo>& ports, std::FILE* out, std::FILE* err) {
    if (ports.empty()) {
        std::fprintf(err, "stb-update-cli: no serial ports found\n");
        return 0;
    }
    for (const CPortInfo& port : ports) {
        std::fprintf(out, "%s\n", PortListLine(port).c_str());
    }
    std::fflush(out);
    return 0;
}

namespace {

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

nlohmann::json HexOrNull(bool known, std::uint16_t id) {
    if (!known) {
        return nlohmann::json();
    }
    char text[8];
    // Leading zeros are kept, so 0x0403 gives "0403"; the longest text, "ffff", needs five of the
    // eight bytes with its end mark.
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

} // namespace

nlohmann::json PortListJson(const std::vector<CPortInfo>& ports) {
    nlohmann::json list = nlohmann::json::array();
    for (const CPortInfo& port : ports) {
        list.push_back({
            {"name", port.strName},
            {"description", TextOrNull(port.strDescription)},
            {"manufacturer", TextOrNull(port.strManufacturer)},
            {"vid", HexOrNull(port.bUsb, port.nVendorId)},
            {"pid", HexOrNull(port.bUsb, port.nProductId)},
            {"serial", TextOrNull(port.strSerialNumber)},
            {"location", TextOrNull(port.strLocation)},
            {"stable", TextOrNull(port.strStableName)},
            {"by_path", TextOrNull(port.strSocketName)},
        });
    }
    return list;
}

int PrintPortListJson(const std::vector<CPortInfo>& ports, std::FILE* out) {
    std::fprintf(out, "%s\n", PortListJson(ports).dump().c_str());
    std::fflush(out);
    return 0;
}
