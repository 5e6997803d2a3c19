// What a port name reaches on this machine: the device its open uses, whether two names reach one
// device, and the device's name that survives re-plugging. Unlike port_names.h these read the
// environment (the COMn mapping) and, on Linux, the file system.
#pragma once

#include <string>

namespace portnames {

// Where udev keeps a link per serial adapter, named after its vendor, model and serial number.
constexpr char kSerialById[] = "/dev/serial/by-id";

// The device the open of `name` uses: LinuxDevice with the process's environment on Linux,
// WindowsDevice on Windows.
std::string OpenedDevice(const std::string& name);

// A key that is equal for every name of one device. Linux: the opened device with its links
// resolved (the device as named when it does not exist); Windows: the device name without the
// "\\.\" prefix, upper case.
std::string DeviceIdentity(const std::string& name);

// Whether the names a and b reach the same device (a link and its target, COMn and the path
// STB_UPDATE_COMn maps it to).
bool SameDevice(const std::string& a, const std::string& b);

// The link in `folder` that leads to the same device as `device`; empty when there is none.
// Always empty on Windows, which has no such folder.
std::string ByIdLink(const std::string& device, const std::string& folder = kSerialById);

// A name of the port that survives re-plugging: ByIdLink of the device the open of `name` uses.
std::string StablePortName(const std::string& name, const std::string& folder = kSerialById);

} // namespace portnames
