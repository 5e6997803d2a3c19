// Names of ports: what a port name given by the user or the port list opens on each OS. Pure
// functions, compiled on every OS, so that each OS's rules are tested everywhere.
#pragma once

#include <functional>
#include <string>

namespace portnames {

// The n of "COMn" (n >= 1, upper or lower case "COM"), or 0 for any other name.
int ComNumber(const std::string& name);

// The environment variable that maps COMn to a device on Linux: "STB_UPDATE_COMn".
std::string ComVariable(int n);

// Linux: "COMn" is the device in the variable ComVariable(n) when it is set and not empty, else
// the PC's own n-th port /dev/ttyS<n-1>. Any other name is a device path (by-id links included).
// lookup reads the environment; it returns null for an unset variable.
std::string LinuxDevice(const std::string& name,
                        const std::function<const char*(const std::string&)>& lookup);

// Windows: "COM1" to "COM9" go to the system as they are; higher numbers exist only in the
// device namespace and get the "\\.\" prefix. Names that carry it already, and any other name,
// are left alone.
std::string WindowsDevice(const std::string& name);

// Windows: the key under which two names of one device compare equal. Device names are not
// case-sensitive, and "COM3" and "\\.\COM3" open the same port.
std::string WindowsIdentity(const std::string& name);

} // namespace portnames
