// Port discovery on Linux against a mocked sysfs and udev database (umockdev): what is listed,
// with which names and descriptions, and what is left out. Runs under umockdev-wrapper.
#include "port_list.h"
#include "udev_records.h"

#include <gtest/gtest.h>

#include <umockdev.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// In an AddressSanitizer build the preloaded umockdev library comes ahead of the sanitizer's
// runtime, which the sanitizer refuses at start unless told that the order is meant.
extern "C" const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}

namespace {

using namespace udevrecords;

class PortListLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "run this test under umockdev-wrapper";
        m_testbed = umockdev_testbed_new();
        ASSERT_NE(m_testbed, nullptr);
    }
    void TearDown() override {
        if (m_testbed != nullptr) {
            g_object_unref(m_testbed);
        }
    }
    bool Add(const std::string& record) {
        GError* error = nullptr;
        const bool ok = umockdev_testbed_add_from_string(m_testbed, record.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return ok;
    }

    UMockdevTestbed* m_testbed = nullptr;
};

TEST_F(PortListLinuxTest, NoDevicesNoPorts) {
    EXPECT_TRUE(ListSerialPorts().empty());
}

TEST_F(PortListLinuxTest, ListsPortsOnHardwareOnly) {
    for (const std::string* record : {&kFtdi, &kAcm, &kOnBoard, &kPhantom, &kVirtual}) {
        ASSERT_TRUE(Add(*record));
    }
    const std::vector<CPortInfo> ports = ListSerialPorts();
    std::map<std::string, CPortInfo> byName;
    std::vector<std::string> names;
    for (const CPortInfo& p : ports) {
        names.push_back(p.strName);
        byName[p.strName] = p;
    }
    // Ordered by name; no phantom UART, no ptmx, no virtual console.
    ASSERT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));

    struct Expected {
        std::string name;
        std::string stable;
        std::string socket;
        std::string description;
        std::string manufacturer;
        std::string serial;
        std::string location;
        bool usb;
        std::uint16_t vid;
        std::uint16_t pid;
    };
    const Expected expected[] = {
        {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "FT232R USB UART", "FTDI",
         "A50285BI", "usb 1-1", true, 0x0403, 0x6001},
        {"/dev/ttyACM0", "", "", "Uno R3 (CDC ACM)", "Arduino (www.arduino.cc)",
         "75330303035351F0E1C1", "usb 1-2", true, 0x2341, 0x0043},
        {"/dev/ttyS0", "", "", "Serial port", "", "", "pnp 00:05", false, 0, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const CPortInfo& p = byName[e.name];
        EXPECT_EQ(p.strStableName, e.stable);
        EXPECT_EQ(p.strSocketName, e.socket);
        EXPECT_EQ(p.strDescription, e.description);
        EXPECT_EQ(p.strManufacturer, e.manufacturer);
        EXPECT_EQ(p.strSerialNumber, e.serial);
        EXPECT_EQ(p.strLocation, e.location);
        EXPECT_EQ(p.bUsb, e.usb);
        EXPECT_EQ(p.nVendorId, e.vid);
        EXPECT_EQ(p.nProductId, e.pid);
    }
    EXPECT_EQ(PortRowText(byName["/dev/ttyUSB0"]), "/dev/ttyUSB0 - FT232R USB UART");
}

// An adapter that is pulled is gone from the next list.
TEST_F(PortListLinuxTest, RemovedAdapterLeavesTheList) {
    ASSERT_TRUE(Add(kFtdi));
    ASSERT_TRUE(Add(kOnBoard));
    ASSERT_EQ(ListSerialPorts().size(), 2u);
    umockdev_testbed_uevent(
        m_testbed, (std::string("/sys") + kUsb + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0").c_str(),
        "remove");
    umockdev_testbed_remove_device(
        m_testbed, (std::string("/sys") + kUsb + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0").c_str());
    const std::vector<CPortInfo> ports = ListSerialPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].strName, "/dev/ttyS0");
}

} // namespace
