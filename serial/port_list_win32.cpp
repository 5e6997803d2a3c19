// Port discovery on Windows: the device manager's ports class (present devices only), with the
// registry's SERIALCOMM map for ports that the device manager does not list (drivers that never
// registered a device node, and Wine).
#include "port_list.h"

#include "port_names.h"

#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <memory>
#include <string>

namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Longer text makes the call fail, so it is read as empty and not cut short.
constexpr DWORD kMaxText = 1024; // characters of a registry or device property we read

// HDEVINFO is an untyped pointer, which lets a unique_ptr to void own the device set.
struct DevInfoDeleter {
    void operator()(void* p) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(p)); }
};

// Owns one registry key and closes it on leaving the scope. Both null and INVALID_HANDLE_VALUE
// count as no key, because SetupDiOpenDevRegKey reports failure with the latter. Copying is
// barred, since two owners would close the same key twice.
class CRegKey {
public:
    explicit CRegKey(HKEY hKey) : m_hKey(hKey) {}
    ~CRegKey() {
        if (m_hKey != nullptr && m_hKey != INVALID_HANDLE_VALUE) {
            RegCloseKey(m_hKey);
        }
    }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    HKEY Get() const { return m_hKey; }
    bool Valid() const { return m_hKey != nullptr && m_hKey != INVALID_HANDLE_VALUE; }

private:
    HKEY m_hKey;
};

std::string StringValue(HKEY hKey, const char* name) {
    char buf[kMaxText] = {};
    // Registry strings need not be stored with their closing zero. The byte held back from the
    // zeroed buffer ends the text in any case.
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    if (RegQueryValueExA(hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::string();
    }
    return std::string(buf);
}

// A text property of a device; a multi-string gives its first string.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
    // Two bytes are held back below, enough for the double zero that ends a multi-string.
    char buf[kMaxText] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, info, property, &type, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - 2, nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::string();
    }
    return std::string(buf);
}

// Builds one record per present device of the ports class, in the order of enumeration; sorting is
// left to MergePorts. A property that can't be read leaves its field empty and does not drop the
// port.
std::vector<CPortInfo> FromDeviceManager() {
    std::vector<CPortInfo> ports;
    std::unique_ptr<void, DevInfoDeleter> set(
        SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE) {
        // Failure is INVALID_HANDLE_VALUE and not null, so the unique_ptr would pass it to the
        // deleter. Releasing it first prevents that.
        set.release();
        return ports;
    }
    const HDEVINFO devs = static_cast<HDEVINFO>(set.get());
    SP_DEVINFO_DATA info{};
    // SetupAPI checks this size to tell the structure's version, and the enumeration fails without
    // it.
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devs, i, &info); ++i) {
        CRegKey key(SetupDiOpenDevRegKey(devs, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
        const std::string friendly = DeviceProperty(devs, &info, SPDRP_FRIENDLYNAME);
        CPortInfo port;
        // The device's own "PortName" value is preferred. The friendly name is only a text for
        // display and serves when that value is missing or empty.
        port.strName = key.Valid() ? StringValue(key.Get(), "PortName") : std::string();
        if (port.strName.empty()) {
            port.strName = PortFromFriendlyName(friendly);
        }
        // The ports class also holds printer ports.
        if (portnames::ComNumber(port.strName) == 0) {
            // ComNumber gives 0 for "LPT1" and for an empty name, so a device with no usable port
            // name is dropped here too.
            continue;
        }
        port.strDescription = DescriptionFromFriendlyName(friendly);
        if (port.strDescription.empty()) {
            port.strDescription = DeviceProperty(devs, &info, SPDRP_DEVICEDESC);
        }
        port.strManufacturer = DeviceProperty(devs, &info, SPDRP_MFG);
        port.strLocation = DeviceProperty(devs, &info, SPDRP_LOCATION_INFORMATION);
        // The property is a multi-string, of which the first id is parsed. When it holds no vendor
        // and product, both numbers keep their default of 0 and bUsb is false.
        port.bUsb = ParseUsbHardwareId(DeviceProperty(devs, &info, SPDRP_HARDWAREID),
                                       &port.nVendorId, &port.nProductId);
        char instance[kMaxText] = {};
        // On failure the serial number stays empty, the same as for an instance id that Windows
        // made up.
        if (SetupDiGetDeviceInstanceIdA(devs, &info, instance, sizeof instance, nullptr)) {
            port.strSerialNumber = SerialFromInstanceId(instance);
        }
        ports.push_back(port);
    }
    return ports;
}

std::vector<CPortInfo> FromSerialComm() {
    std::vector<CPortInfo> ports;
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return ports;
    }
    // From here key owns the handle and closes it on return.
    CRegKey key(raw);
    for (DWORD i = 0;; ++i) {
        char name[kMaxText] = {};
        char data[kMaxText] = {};
        // Both sizes are in and out: the call overwrites them with the lengths it found, so they
        // are set afresh for each entry. The byte held back keeps the data ended by a zero.
        DWORD nameSize = sizeof name - 1;
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG rc = RegEnumValueA(key.Get(), i, name, &nameSize, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc == ERROR_SUCCESS && type == REG_SZ) {
            // The value's name is the device and its data the port, so the pair reads
            // "\Device\Serial0", "COM1".
            ports.push_back(PortFromSerialCommEntry(name, data));
        }
    }
    return ports;
}

} // namespace

std::vector<CPortInfo> ListSerialPorts() {
    std::vector<CPortInfo> ports = FromDeviceManager();
    // The order matters: MergePorts keeps what is already in the list, so a port known to both
    // sources keeps the device manager's fuller record. It also sorts, even when the map adds
    // nothing.
    MergePorts(ports, FromSerialComm());
    return ports;
}
