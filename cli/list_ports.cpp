// The console front end's port list: the present ports, as discovery found them.
#include "list_ports.h"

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
