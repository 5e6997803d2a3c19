// The serial ports present on this machine, as values: what to open, what to call them. One
// discovery function with a backend per OS (port_list_linux.cpp, port_list_win32.cpp); the
// helpers below are pure and shared by both and by the front ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CPortInfo {
    std::string strName;         // what to open: "/dev/ttyUSB0", "COM12"
    std::string strStableName;   // a name that survives replugging, e.g. /dev/serial/by-id/...
    std::string strSocketName;   // the name of the USB socket it is in: /dev/serial/by-path/...
    std::string strDescription;  // the adapter's model or the OS's friendly name
    std::string strManufacturer; // empty when unknown
    std::string strSerialNumber; // USB serial number, empty when unknown
    std::string strLocation;     // where it sits: USB bus path, PCI slot, ...
    bool bUsb = false;           // nVendorId and nProductId are valid
    std::uint16_t nVendorId = 0;
    std::uint16_t nProductId = 0;
};

// Every serial port present now, ordered by name (COM2 before COM10, ttyS1 before ttyUSB0).
// Empty when there are none or the system cannot be asked.
std::vector<CPortInfo> ListSerialPorts();

// Orders ports by name, numbers by value.
void SortPorts(std::vector<CPortInfo>& ports);
// Whether a sorts before b, with runs of digits compared as numbers.
bool PortNameLess(const std::string& a, const std::string& b);

// The row of the dialog's port list: "COM12 - USB Serial Port (CH340)", or the name alone.
std::string PortRowText(const CPortInfo& port);

// The line of the console's port list: name, description, "VID:PID", serial number, stable name.
std::string PortListLine(const CPortInfo& port);

// Windows' hardware ids: "USB\VID_0403&PID_6001&REV_0600" and the like. False when the id holds
// no vendor and product.
bool ParseUsbHardwareId(const std::string& id, std::uint16_t* vendorId, std::uint16_t* productId);

// The serial number in a USB device instance id ("USB\VID_0403&PID_6001\A50285BI"); empty when
// the last part is one Windows made up (it then holds '&').
std::string SerialFromInstanceId(const std::string& instanceId);

// The port in a friendly name ("USB Serial Port (COM12)" -> "COM12"); empty when it names none.
std::string PortFromFriendlyName(const std::string& friendlyName);

// The friendly name without its trailing port: "USB Serial Port (COM12)" -> "USB Serial Port".
std::string DescriptionFromFriendlyName(const std::string& friendlyName);

// Windows' SERIALCOMM map (device -> port name) as ports, for when the device manager lists
// none: ("\Device\Serial0", "COM1") is COM1 described as "Serial0".
CPortInfo PortFromSerialCommEntry(const std::string& device, const std::string& portName);

// Adds the ports of extra whose name (case ignored) is not in ports yet, and sorts.
void MergePorts(std::vector<CPortInfo>& ports, const std::vector<CPortInfo>& extra);
