// Port names and the port list's texts: pure functions, the same table on every OS.
#include "port_list.h"
#include "port_names.h"
#include "serial_port.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Each row goes through ComNumber, LinuxDevice and WindowsDevice. A name that is not COM1 to
// COM256 in plain form counts as number 0, and both device functions hand it back unchanged, so a
// real device path, a by-id link or an empty string passes straight through.
TEST(PortNames, ComNumbersAndDevices) {
    struct Case {
        std::string name;
        int number;
        std::string linuxDevice; // with STB_UPDATE_COM2 set to /dev/pts/7, nothing else set
        std::string windowsDevice;
    };
    // On Linux COMn falls back to ttyS(n-1), so COM8 gives /dev/ttyS7, unless its variable names a
    // device. On Windows the prefix starts at two digits: COM9 stays plain, COM10 gets it. The
    // letter case of com12 is kept in the Windows name. 256 and 257 mark the upper bound; COM0 and
    // COM01 show that zero and leading zeros are refused.
    const Case cases[] = {
        {"COM1", 1, "/dev/ttyS0", "COM1"},
        {"COM2", 2, "/dev/pts/7", "COM2"},
        {"COM8", 8, "/dev/ttyS7", "COM8"},
        {"COM9", 9, "/dev/ttyS8", "COM9"},
        {"COM10", 10, "/dev/ttyS9", "\\\\.\\COM10"},
        {"com12", 12, "/dev/ttyS11", "\\\\.\\com12"},
        {"COM256", 256, "/dev/ttyS255", "\\\\.\\COM256"},
        {"COM257", 0, "COM257", "COM257"},
        {"COM0", 0, "COM0", "COM0"},
        {"COM01", 0, "COM01", "COM01"},
        {"COM", 0, "COM", "COM"},
        {"COM1x", 0, "COM1x", "COM1x"},
        {"XCOM1", 0, "XCOM1", "XCOM1"},
        {"\\\\.\\COM3", 0, "\\\\.\\COM3", "\\\\.\\COM3"},
        {"/dev/ttyUSB0", 0, "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 0,
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {"", 0, "", ""},
    };
    // COM3 is present with an empty value, which is a different input from an absent variable:
    // lookup returns a pointer to "" for it and null for COM1.
    const std::map<std::string, std::string> env = {{"STB_UPDATE_COM2", "/dev/pts/7"},
                                                    {"STB_UPDATE_COM3", ""}};
    // Has the shape of getenv but reads the map, so the results do not depend on the environment
    // the tests run in. The returned pointers point into env, which stays unchanged and outlives
    // every call.
    const auto lookup = [&env](const std::string& variable) -> const char* {
        const auto it = env.find(variable);
        return it != env.end() ? it->second.c_str() : nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portnames::ComNumber(c.name), c.number);
        EXPECT_EQ(portnames::LinuxDevice(c.name, lookup), c.linuxDevice);
        EXPECT_EQ(portnames::WindowsDevice(c.name), c.windowsDevice);
    }
    // A variable that is set but empty maps nothing.
    EXPECT_EQ(portnames::LinuxDevice("COM3", lookup), "/dev/ttyS2");
    EXPECT_EQ(portnames::ComVariable(12), "STB_UPDATE_COM12");
}

// WindowsIdentity reduces a name to a form that can be compared with ==: the device prefix is
// dropped and letters become upper case. Two spellings of one port must give equal strings, and
// two ports must not.
TEST(PortNames, WindowsNamesOfOnePort) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // The row with WindowsDevice feeds the name used for opening back in, so an opened port still
    // matches its listed name. COM1 against COM10 would fail if one name merely had to begin with
    // the other.
    const Case cases[] = {
        {"COM3", "COM3", true},
        {"com3", "COM3", true},
        {"COM3", "\\\\.\\COM3", true},
        {"\\\\.\\com12", "COM12", true},
        {"COM12", portnames::WindowsDevice("COM12"), true},
        {"COM1", "COM10", false},
        {"COM3", "\\\\.\\COM4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(portnames::WindowsIdentity(c.a) == portnames::WindowsIdentity(c.b), c.same);
    }
    // The table compares identities only with each other and would accept any consistent form;
    // this fixes the form itself.
    EXPECT_EQ(portnames::WindowsIdentity("\\\\.\\com12"), "COM12");
}

// Runs of digits compare as numbers and the rest as characters. Plain text order would put ttyS10
// before ttyS2; by value 2 comes before 10. Device paths precede COM names because '/' sorts
// before 'C'.
TEST(PortList, OrderCountsNumbersByValue) {
    std::vector<CPortInfo> ports;
    for (const char* name : {"COM10", "/dev/ttyUSB0", "COM2", "/dev/ttyS10", "/dev/ttyACM0",
                             "/dev/ttyS2", "COM1", "/dev/ttyUSB10", "/dev/ttyUSB9"}) {
        CPortInfo p;
        p.strName = name;
        ports.push_back(p);
    }
    SortPorts(ports);
    std::vector<std::string> names;
    for (const CPortInfo& p : ports) {
        names.push_back(p.strName);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0",
                                        "/dev/ttyUSB9", "/dev/ttyUSB10", "COM1", "COM2", "COM10"}));
    // A name must not be less than itself, as std::sort requires of any ordering it is given.
    EXPECT_FALSE(PortNameLess("COM1", "COM1"));
    // 1 and 01 have the same value, so the digits do not decide and the name that ends first is
    // less. Character order would say the opposite, since '0' sorts before '1'.
    EXPECT_TRUE(PortNameLess("COM1", "COM01x"));
    EXPECT_TRUE(PortNameLess("COM", "COM1"));
}

// The row is for a short list: name and description only. The line adds manufacturer, USB ids,
// serial number, location and link names, parted by two spaces. An empty field disappears together
// with its separator and its label, such as "serial" or "at".
TEST(PortList, TextsOfAPort) {
    CPortInfo ftdi;
    ftdi.strName = "/dev/ttyUSB0";
    ftdi.strDescription = "FT232R USB UART";
    ftdi.strManufacturer = "FTDI";
    ftdi.bUsb = true;
    ftdi.nVendorId = 0x0403;
    ftdi.nProductId = 0x6001;
    ftdi.strSerialNumber = "A50285BI";
    ftdi.strLocation = "usb 1-1.2";
    ftdi.strStableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // Without a serial number an adapter has no by-id name; its socket's name is also its
    // stable one, and shown once.
    CPortInfo socket;
    socket.strName = "/dev/ttyUSB1";
    socket.strSocketName = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    socket.strStableName = socket.strSocketName;
    // Here the stable name and the socket name differ, so the line shows both, the stable one
    // first.
    CPortInfo both = ftdi;
    both.strSocketName = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
    CPortInfo com;
    com.strName = "COM12";
    com.strDescription = "USB Serial Port (CH340)";
    CPortInfo bare;
    bare.strName = "COM3";
    bare.bUsb = true; // a zero id is still shown as one
    struct Case {
        // Points at the locals above, which must therefore stay alive and be filled in before the
        // loop runs.
        const CPortInfo* port;
        std::string row;
        std::string line;
    };
    // bUsb decides whether ids are printed, not their values: com has it unset and shows none. Ids
    // are padded to four hex digits, so 0x0403 prints as 0403.
    const Case cases[] = {
        {&ftdi, "/dev/ttyUSB0 - FT232R USB UART",
         "/dev/ttyUSB0  FT232R USB UART (FTDI)  0403:6001  serial A50285BI  at usb 1-1.2  "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {&com, "COM12 - USB Serial Port (CH340)", "COM12  USB Serial Port (CH340)"},
        {&socket, "/dev/ttyUSB1",
         "/dev/ttyUSB1  /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
        {&both, "/dev/ttyUSB0 - FT232R USB UART",
         "/dev/ttyUSB0  FT232R USB UART (FTDI)  0403:6001  serial A50285BI  at usb 1-1.2  "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  "
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"},
        {&bare, "COM3", "COM3  0000:0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port->strName);
        EXPECT_EQ(PortRowText(*c.port), c.row);
        EXPECT_EQ(PortListLine(*c.port), c.line);
    }
}

// What Windows' device manager says about a port, taken apart.
TEST(PortList, WindowsDeviceProperties) {
    struct IdCase {
        std::string id;
        bool usb;
        std::uint16_t vid;
        std::uint16_t pid;
    };
    // Vendor and product may be joined by & or +, in either letter case, and under a bus name
    // other than USB. Both need four hex digits: PID_60 is too short and 04G3 holds a letter that
    // is no hex digit, so each fails as a whole even though its other half is good.
    const IdCase ids[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", true, 0x0403, 0x6001},
        {"usb\\vid_1a86&pid_7523", true, 0x1A86, 0x7523},
        {"FTDIBUS\\VID_0403+PID_6015+DN01ABCD\\0000", true, 0x0403, 0x6015},
        {"USB\\VID_0403&PID_60", false, 0, 0},
        {"USB\\VID_04G3&PID_6001", false, 0, 0},
        {"ACPI\\PNP0501", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.id);
        // A value that no row expects, so the failing rows can show that ParseUsbHardwareId leaves
        // both outputs untouched, including when the vendor id alone could be read.
        std::uint16_t vid = 0xFFFF;
        std::uint16_t pid = 0xFFFF;
        EXPECT_EQ(ParseUsbHardwareId(c.id, &vid, &pid), c.usb);
        if (c.usb) {
            EXPECT_EQ(vid, c.vid);
            EXPECT_EQ(pid, c.pid);
        } else {
            EXPECT_EQ(vid, 0xFFFF);
            EXPECT_EQ(pid, 0xFFFF);
        }
    }

    struct InstanceCase {
        std::string instance;
        std::string serial;
    };
    // The serial number is the part after the last backslash, taken for USB devices only. A part
    // with & in it, such as 5&2B3C1D0&0&2, is an id Windows made up for a device without a serial
    // number, so it yields nothing.
    const InstanceCase instances[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "A50285BI"},
        {"USB\\VID_1A86&PID_7523\\5&2B3C1D0&0&2", ""},
        {"ACPI\\PNP0501\\1", ""},
        {"USB\\VID_0403&PID_6001\\", ""},
        {"", ""},
    };
    for (const InstanceCase& c : instances) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(SerialFromInstanceId(c.instance), c.serial);
    }

    struct FriendlyCase {
        std::string friendly;
        std::string port;
        std::string description;
    };
    // Only a closing "(COMn)" counts as the port. With (COM3) (COM4) the last one wins and the
    // first stays in the description. The port comes back in upper case. Where no port is found,
    // the description is the whole text, so nothing is lost for LPT1 or "(rev 2)".
    const FriendlyCase names[] = {
        {"USB Serial Port (COM12)", "COM12", "USB Serial Port"},
        {"USB-SERIAL CH340 (COM5)", "COM5", "USB-SERIAL CH340"},
        {"Communications Port (com1)", "COM1", "Communications Port"},
        {"Prolific USB-to-Serial Comm Port (COM3) (COM4)", "COM4",
         "Prolific USB-to-Serial Comm Port (COM3)"},
        {"Printer Port (LPT1)", "", "Printer Port (LPT1)"},
        {"Silicon Labs CP210x (rev 2)", "", "Silicon Labs CP210x (rev 2)"},
        {"COM7)", "", "COM7)"},
        {"", "", ""},
    };
    for (const FriendlyCase& c : names) {
        SCOPED_TRACE(c.friendly);
        EXPECT_EQ(PortFromFriendlyName(c.friendly), c.port);
        EXPECT_EQ(DescriptionFromFriendlyName(c.friendly), c.description);
    }
}

// The registry's map fills in what the device manager did not list; a port both know is kept
// as the device manager described it.
TEST(PortList, SerialCommFallbackMerges) {
    CPortInfo usb;
    usb.strName = "COM12";
    usb.strDescription = "USB Serial Port";
    usb.bUsb = true;
    std::vector<CPortInfo> ports = {usb};
    // One port plus four entries gives three: com12 matches COM12 despite its case and is dropped,
    // and the entry with an empty port name is skipped. The description is what follows the last
    // backslash, or the whole text if there is none, as for Serial1.
    MergePorts(ports, {PortFromSerialCommEntry("\\Device\\Serial0", "COM1"),
                       PortFromSerialCommEntry("\\Device\\VCP0", "com12"),
                       PortFromSerialCommEntry("Serial1", "COM2"),
                       PortFromSerialCommEntry("\\Device\\Serial2", "")});
    ASSERT_EQ(ports.size(), 3u);
    // MergePorts leaves the list sorted by number, so COM12, which was there first, ends up last.
    EXPECT_EQ(ports[0].strName, "COM1");
    EXPECT_EQ(ports[0].strDescription, "Serial0");
    EXPECT_FALSE(ports[0].bUsb);
    EXPECT_EQ(ports[1].strName, "COM2");
    EXPECT_EQ(ports[1].strDescription, "Serial1");
    EXPECT_EQ(ports[2].strName, "COM12");
    EXPECT_EQ(ports[2].strDescription, "USB Serial Port");
    EXPECT_TRUE(ports[2].bUsb);

    // With nothing from the device manager the registry entries make up the whole list, and they
    // are still sorted: COM9 goes before COM10 although it was given second.
    std::vector<CPortInfo> none;
    MergePorts(none, {PortFromSerialCommEntry("\\Device\\Serial9", "COM10"),
                      PortFromSerialCommEntry("\\Device\\Serial8", "COM9")});
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].strName, "COM9");
    EXPECT_EQ(none[1].strName, "COM10");
}

// OpenFailureReason chooses the sentence by nKind and then refines it with whichever detail fields
// are filled in. OpenFailureMessage puts the line with the port name in front of that same reason.
TEST(OpenFailure, ReasonLines) {
    // Fills in what the failures share; the copies below then change a few fields each, so a wrong
    // text points to the field that caused it.
    const auto failure = [](CSerialFailure::Kind kind) {
        CSerialFailure f;
        f.nKind = kind;
        f.strName = "COM3";
        f.strDevice = "/dev/ttyS2";
        return f;
    };
    CSerialFailure missing = failure(CSerialFailure::Missing);
    CSerialFailure missingCom = missing;
    // A variable name alone adds the hint on how to map the port. Without it, as in missing, the
    // reason stops after "No such port."
    missingCom.strVariable = "STB_UPDATE_COM3";
    CSerialFailure missingMapped = missingCom;
    missingMapped.strDevice = "/dev/ttyUSB4";
    // The variable is already set, so the text reports what it says instead of advising to set it.
    missingMapped.bMapped = true;
    CSerialFailure busy = failure(CSerialFailure::Busy);
    CSerialFailure busyNamed = busy;
    busyNamed.strHolder = "minicom (pid 4242)";
    CSerialFailure denied = failure(CSerialFailure::Permission);
    denied.strDevice = "/dev/ttyUSB0";
    denied.strGroup = "dialout";
    CSerialFailure deniedRoot = denied;
    // Joining the group root is never suggested: the text is then the same as for an unknown
    // group.
    deniedRoot.strGroup = "root";
    CSerialFailure deniedUnknown = denied;
    deniedUnknown.strGroup = "";
    CSerialFailure other = failure(CSerialFailure::Other);
    // The code appears only when strText is empty; otherwise the system's text is shown alone.
    other.dwCode = 5;
    other.strText = "Input/output error";
    CSerialFailure otherSilent = other;
    otherSilent.strText = "";
    struct Case {
        const char* name;
        const CSerialFailure* failure;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", &missing, "No such port."},
        {"missing COMn", &missingCom,
         "No such port. COM3 is /dev/ttyS2 here; set STB_UPDATE_COM3 to the device to use "
         "instead."},
        {"missing mapped", &missingMapped,
         "No such port. COM3 is /dev/ttyUSB4, as STB_UPDATE_COM3 says."},
        {"busy", &busy, "The port is in use by another program."},
        {"busy named", &busyNamed, "The port is in use by minicom (pid 4242)."},
        {"permission", &denied,
         "Permission denied for /dev/ttyUSB0: it belongs to the group \"dialout\"; add your "
         "user to the group \"dialout\" and log in again."},
        {"permission root", &deniedRoot, "Permission denied for /dev/ttyUSB0."},
        {"permission no group", &deniedUnknown, "Permission denied for /dev/ttyUSB0."},
        {"settings", nullptr, "The port does not take the line settings (115200 baud, 8N1)."},
        {"other", &other, "Input/output error"},
        {"other without text", &otherSilent, "System error 5."},
    };
    const CSerialFailure settings = failure(CSerialFailure::Settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer in the table stands for the settings failure, which is declared after it.
        // Any further row with null would be tested as a settings failure too.
        const CSerialFailure& f = c.failure != nullptr ? *c.failure : settings;
        EXPECT_EQ(OpenFailureReason(f).Str(), c.reason);
        EXPECT_EQ(OpenFailureMessage("COM3", f).Str(), "Open COM3 Failed !!\n" + c.reason);
    }
}

} // namespace
