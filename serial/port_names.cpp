// Names of ports on Linux and Windows, as pure functions of the name (and, on Linux, of the
// environment's mapping).
#include "port_names.h"

#include <cctype>
#include <cstdlib>

namespace {

constexpr int kFirstNamespacedCom = 10; // COM10 and above need the device namespace on Windows
constexpr int kLargestCom = 256;        // Windows numbers its COM ports up to 256
constexpr char kDeviceNamespace[] = "\\\\.\\"; // the "\\.\" before a device's own name

bool IsComPrefix(const std::string& name) {
    return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
           (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm');
}

} // namespace

namespace portnames {

int ComNumber(const std::string& name) {
    if (!IsComPrefix(name) || name.size() > 6 || name[3] == '0' ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
        return 0;
    }
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    return n >= 1 && n <= kLargestCom ? static_cast<int>(n) : 0;
}

std::string ComVariable(int n) {
    return "STB_UPDATE_COM" + std::to_string(n);
}

std::string LinuxDevice(const std::string& name,
                        const std::function<const char*(const std::string&)>& lookup) {
    const int n = ComNumber(name);
    if (n == 0) {
        return name;
    }
    const char* mapped = lookup ? lookup(ComVariable(n)) : nullptr;
    if (mapped != nullptr && *mapped != '\0') {
        return mapped;
    }
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::string WindowsDevice(const std::string& name) {
    const int n = ComNumber(name);
    return n >= kFirstNamespacedCom ? kDeviceNamespace + name : name;
}

std::string WindowsIdentity(const std::string& name) {
    const std::string prefix = kDeviceNamespace;
    std::string key =
        name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
    for (char& c : key) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

} // namespace portnames
