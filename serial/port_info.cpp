// Shared, pure helpers of the port list: ordering, the texts shown for a port, and the parsing of
// what Windows' device manager says about a port.
#include "port_list.h"

#include "port_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Upper(std::string s) {
    for (char& c : s) {
        // toupper is undefined for negative values, so a byte above 0x7F, as in a localised device
        // name, is made unsigned first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Four hex digits after tag ("VID_") in an upper-cased id.
bool HexAfter(const std::string& id, const std::string& tag, std::uint16_t* value) {
    const size_t at = id.find(tag);
    if (at == std::string::npos || at + tag.size() + 4 > id.size()) {
        return false;
    }
    const std::string digits = id.substr(at + tag.size(), 4);
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return false;
    }
    *value = static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

} // namespace

// Walks both names in step. Where both have a digit, the whole runs are compared as numbers,
// otherwise single characters decide. "COM2" against "COM10" agrees up to "COM", then the run "2"
// is shorter than "10" and sorts first.
bool PortNameLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && IsDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && IsDigit(b[ej])) {
                ++ej;
            }
            // Without leading zeros, the longer run is the larger number.
            std::string na = a.substr(i, ei - i);
            std::string nb = b.substr(j, ej - j);
            // At least one digit stays: for "000" the search finds nothing and the minimum is 2,
            // which leaves "0". Comparing text instead of converted numbers means that no run is
            // long enough to overflow.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            // Equal values may have runs of different length, as in "COM01" and "COM1", so each
            // index jumps to the end of its own run.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // One name is used up here, and the one with less left sorts first. Equal remainders give
    // false, as the strict ordering of a sort requires.
    return a.size() - i < b.size() - j;
}

void SortPorts(std::vector<CPortInfo>& ports) {
    // Names such as "COM01" and "COM1" compare as equal, and the stable sort keeps them in the
    // order they came in.
    std::stable_sort(ports.begin(), ports.end(), [](const CPortInfo& a, const CPortInfo& b) {
        return PortNameLess(a.strName, b.strName);
    });
}

std::string PortRowText(const CPortInfo& port) {
    return port.strDescription.empty() ? port.strName : port.strName + " - " + port.strDescription;
}

std::string PortListLine(const CPortInfo& port) {
    std::string line = port.strName;
    if (!port.strDescription.empty()) {
        line += "  " + port.strDescription;
    }
    if (!port.strManufacturer.empty()) {
        line += " (" + port.strManufacturer + ")";
    }
    if (port.bUsb) {
        // Two groups of four hex digits, the colon and the closing zero take 10 bytes.
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", port.nVendorId, port.nProductId);
        line += std::string("  ") + ids;
    }
    if (!port.strSerialNumber.empty()) {
        line += "  serial " + port.strSerialNumber;
    }
    if (!port.strLocation.empty()) {
        line += "  at " + port.strLocation;
    }
    if (!port.strStableName.empty()) {
        line += "  " + port.strStableName;
    }
    // On Linux the stable name falls back to the by-path link when there is no by-id link. Both
    // fields then hold the same text, which is printed once.
    if (!port.strSocketName.empty() && port.strSocketName != port.strStableName) {
        line += "  " + port.strSocketName;
    }
    return line;
}

bool ParseUsbHardwareId(const std::string& id, std::uint16_t* vendorId, std::uint16_t* productId) {
    const std::string up = Upper(id);
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    // FTDI's own bus enumerator writes "FTDIBUS\VID_0403+PID_6001+...".
    if (!HexAfter(up, "VID_", &vid) || !HexAfter(up, "PID_", &pid)) {
        return false;
    }
    *vendorId = vid;
    *productId = pid;
    return true;
}

std::string SerialFromInstanceId(const std::string& instanceId) {
    const std::string up = Upper(instanceId);
    // Only ids of the USB enumerator itself pass. An "FTDIBUS\..." id gives no serial number,
    // although ParseUsbHardwareId accepts its vendor and product.
    if (up.compare(0, 4, "USB\\") != 0) {
        return std::string();
    }
    const size_t slash = instanceId.rfind('\\');
    // A backslash before index 4 is the one that ends "USB\", so the id has no instance part. One
    // at the very end leaves nothing to return.
    if (slash == std::string::npos || slash + 1 >= instanceId.size() || slash < 4) {
        return std::string();
    }
    const std::string last = instanceId.substr(slash + 1);
    return last.find('&') == std::string::npos ? last : std::string();
}

std::string PortFromFriendlyName(const std::string& friendlyName) {
    const size_t close = friendlyName.rfind(')');
    // The search runs backwards from the last ")", so earlier brackets don't matter: "Adapter (rev
    // 2) (COM12)" yields "COM12". If there is no ")", it starts at the end of the text, and the
    // check below rejects the result.
    const size_t open = friendlyName.rfind('(', close);
    if (close == std::string::npos || open == std::string::npos) {
        return std::string();
    }
    const std::string inside = friendlyName.substr(open + 1, close - open - 1);
    // ComNumber turns away brackets that hold something else, such as "(LPT1)" or "(rev 2)".
    return portnames::ComNumber(inside) != 0 ? Upper(inside) : std::string();
}

std::string DescriptionFromFriendlyName(const std::string& friendlyName) {
    // Brackets are cut off only when they name a COM port, so "Adapter (rev 2)" is kept whole.
    if (PortFromFriendlyName(friendlyName).empty()) {
        return friendlyName;
    }
    std::string text = friendlyName.substr(0, friendlyName.rfind('('));
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

CPortInfo PortFromSerialCommEntry(const std::string& device, const std::string& portName) {
    CPortInfo port;
    port.strName = portName;
    const size_t slash = device.rfind('\\');
    // A device without any backslash is its own description.
    port.strDescription = slash == std::string::npos ? device : device.substr(slash + 1);
    return port;
}

void MergePorts(std::vector<CPortInfo>& ports, const std::vector<CPortInfo>& extra) {
    for (const CPortInfo& candidate : extra) {
        const std::string name = Upper(candidate.strName);
        // Entries already in ports win over those of extra, and nothing is combined between the
        // two. As ports grows during the loop, a name that occurs twice in extra is added once.
        const bool known = std::any_of(ports.begin(), ports.end(), [&name](const CPortInfo& p) {
            return Upper(p.strName) == name;
        });
        if (!known && !candidate.strName.empty()) {
            ports.push_back(candidate);
        }
    }
    SortPorts(ports);
}
