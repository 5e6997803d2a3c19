// Port discovery on Linux: udev's tty devices that sit on real hardware. Devices without a parent
// (virtual terminals, ptmx, the console) and 8250 ports the kernel created without a UART behind
// them are left out; pseudo-terminals are not tty-class devices at all.
#include "port_list.h"

#include "port_device.h"

#include <libudev.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr long kUartUnknown = 0; // serial_core's "type" of a port with no UART found
constexpr char kById[] = "/dev/serial/by-id/";
constexpr char kByPath[] = "/dev/serial/by-path/";
constexpr char kByPathFolder[] = "/dev/serial/by-path";

struct UdevDeleter {
    void operator()(udev* p) const { udev_unref(p); }
    void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
    void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

std::string Attr(udev_device* dev, const char* name) {
    std::string value = dev != nullptr ? Text(udev_device_get_sysattr_value(dev, name)) : "";
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    return value;
}

std::string Prop(udev_device* dev, const char* name) {
    return Text(udev_device_get_property_value(dev, name));
}

// udev's encoded strings ("FT232R\x20USB\x20UART") decoded.
std::string Decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first of the device's links under prefix, from the udev database or its DEVLINKS.
std::string Link(udev_device* dev, const char* prefix) {
    for (udev_list_entry* e = udev_device_get_devlinks_list_entry(dev); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        const std::string link = Text(udev_list_entry_get_name(e));
        if (link.compare(0, std::strlen(prefix), prefix) == 0) {
            return link;
        }
    }
    const std::string all = Prop(dev, "DEVLINKS");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(' ', start);
        end = end == std::string::npos ? all.size() : end;
        const std::string link = all.substr(start, end - start);
        if (link.compare(0, std::strlen(prefix), prefix) == 0) {
            return link;
        }
        start = end + 1;
    }
    return std::string();
}

bool IsPhantomUart(udev_device* tty) {
    const std::string name = Text(udev_device_get_sysname(tty));
    if (name.compare(0, 4, "ttyS") != 0) {
        return false;
    }
    // The kernel makes ttyS0-31 whether or not hardware exists; serial_core says what it found.
    const char* type = udev_device_get_sysattr_value(tty, "type");
    return type == nullptr || std::strtol(type, nullptr, 10) == kUartUnknown;
}

void DescribeUsb(udev_device* tty, CPortInfo& port) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb == nullptr) {
        return;
    }
    const std::string vid = Attr(usb, "idVendor");
    const std::string pid = Attr(usb, "idProduct");
    if (!vid.empty() && !pid.empty()) {
        port.bUsb = true;
        port.nVendorId = static_cast<std::uint16_t>(std::strtoul(vid.c_str(), nullptr, 16));
        port.nProductId = static_cast<std::uint16_t>(std::strtoul(pid.c_str(), nullptr, 16));
    }
    port.strDescription = Attr(usb, "product");
    port.strManufacturer = Attr(usb, "manufacturer");
    port.strSerialNumber = Attr(usb, "serial");
    port.strLocation = "usb " + Text(udev_device_get_sysname(usb));
}

// The port's name in udev's own words where sysfs had none.
void DescribeFromProperties(udev_device* tty, CPortInfo& port) {
    if (port.strDescription.empty()) {
        port.strDescription = Prop(tty, "ID_MODEL_FROM_DATABASE");
    }
    if (port.strDescription.empty()) {
        port.strDescription = Decoded(Prop(tty, "ID_MODEL_ENC"));
    }
    if (port.strManufacturer.empty()) {
        port.strManufacturer = Prop(tty, "ID_VENDOR_FROM_DATABASE");
    }
    if (port.strManufacturer.empty()) {
        port.strManufacturer = Decoded(Prop(tty, "ID_VENDOR_ENC"));
    }
    if (port.strSerialNumber.empty()) {
        port.strSerialNumber = Prop(tty, "ID_SERIAL_SHORT");
    }
}

// The device the port sits on. Newer kernels put a "serial-base" port device between the tty and
// its controller; that one says nothing about the hardware.
udev_device* Hardware(udev_device* parent) {
    udev_device* dev = parent;
    while (dev != nullptr && Text(udev_device_get_subsystem(dev)) == "serial-base") {
        dev = udev_device_get_parent(dev);
    }
    return dev != nullptr ? dev : parent;
}

} // namespace

std::vector<CPortInfo> ListSerialPorts() {
    std::vector<CPortInfo> ports;
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return ports;
    }
    UdevPtr<udev_enumerate> scan(udev_enumerate_new(context.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0) {
        return ports;
    }
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        UdevPtr<udev_device> tty(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e)));
        if (!tty) {
            continue;
        }
        const char* node = udev_device_get_devnode(tty.get());
        udev_device* parent = udev_device_get_parent(tty.get());
        // Virtual terminals, ptmx and the console have no parent: they are no serial line.
        if (node == nullptr || parent == nullptr || IsPhantomUart(tty.get())) {
            continue;
        }
        CPortInfo port;
        port.strName = node;
        // The link on disk first, found as the console's records find it; udev's database
        // where the folder holds none (yet).
        port.strStableName = portnames::ByIdLink(node);
        if (port.strStableName.empty()) {
            port.strStableName = Link(tty.get(), kById);
        }
        if (port.strStableName.empty()) {
            port.strStableName = Link(tty.get(), kByPath);
        }
        // The socket's name stays with the socket whatever adapter is put in; two adapters
        // without a serial number share one by-id name, never one by-path name.
        port.strSocketName = portnames::ByIdLink(node, kByPathFolder);
        if (port.strSocketName.empty()) {
            port.strSocketName = Link(tty.get(), kByPath);
        }
        DescribeUsb(tty.get(), port);
        DescribeFromProperties(tty.get(), port);
        udev_device* hardware = Hardware(parent);
        if (port.strLocation.empty()) {
            port.strLocation = Text(udev_device_get_subsystem(hardware));
            port.strLocation += (port.strLocation.empty() ? "" : " ");
            port.strLocation += Text(udev_device_get_sysname(hardware));
        }
        if (port.strDescription.empty()) {
            // An on-board UART: its driver says what it is ("serial", "serial8250").
            const std::string driver = Text(udev_device_get_driver(hardware));
            port.strDescription = driver.empty() ? "Serial port" : "Serial port (" + driver + ")";
        }
        ports.push_back(port);
    }
    SortPorts(ports);
    return ports;
}
