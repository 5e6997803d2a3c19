// What a port name reaches on Windows: the name itself, as the system's device namespace has it.
#include "port_device.h"

#include "port_names.h"

namespace portnames {

std::string OpenedDevice(const std::string& name) {
    return WindowsDevice(name);
}

std::string DeviceIdentity(const std::string& name) {
    return WindowsIdentity(name);
}

bool SameDevice(const std::string& a, const std::string& b) {
    return DeviceIdentity(a) == DeviceIdentity(b);
}

// Windows keeps no folder of links to its ports; a COM name is already what survives re-plugging.
std::string ByIdLink(const std::string&, const std::string&) {
    return std::string();
}

std::string StablePortName(const std::string&, const std::string&) {
    return std::string();
}

} // namespace portnames
