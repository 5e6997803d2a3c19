// What a port name reaches on Linux: two names of one device (links, the COMn mapping) compare
// equal, and every name of a device finds its link in a by-id folder. Real files and links in a
// temporary folder stand for the devices and udev's folder.
#include "port_device.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets an environment variable for one test and restores what it was.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name.c_str())) {
            m_old = old;
            m_hadOld = true;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_hadOld) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld = false;
};

class PortDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_device = m_dir.Write("ttyFake0", {});
        m_other = m_dir.Write("ttyFake1", {});
        m_alias = m_dir.Path() + "/modem";
        m_byId = m_dir.Path() + "/by-id";
        m_link = m_byId + "/usb-Maker_Adapter_A1-if00-port0";
        ASSERT_EQ(symlink("ttyFake0", m_alias.c_str()), 0);
        ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0);
        ASSERT_EQ(symlink("../ttyFake0", m_link.c_str()), 0);
    }

    TempDir m_dir;
    std::string m_device; // the adapter's device
    std::string m_other;  // another adapter, with no by-id link
    std::string m_alias;  // a link of the user's own to the device
    std::string m_byId;   // the by-id folder
    std::string m_link;   // the device's link in it
};

TEST_F(PortDeviceTest, NamesOfOneDeviceAreTheSame) {
    const ScopedEnv com7("STB_UPDATE_COM7", m_link);
    const ScopedEnv com8("STB_UPDATE_COM8", m_device);
    unsetenv("STB_UPDATE_COM9");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {m_device, m_device, true},
        {m_device, m_alias, true},
        {m_link, m_alias, true},
        {"COM8", m_device, true},
        {"com8", m_alias, true},
        {"COM7", "COM8", true},
        {"COM9", "/dev/ttyS8", true}, // unmapped: the PC's own port
        {m_device, m_other, false},
        {"COM8", m_other, false},
        {"COM8", "COM9", false},
        {m_dir.Path() + "/gone0", m_dir.Path() + "/gone1", false},
        {m_dir.Path() + "/gone0", m_dir.Path() + "/gone0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(portnames::SameDevice(c.a, c.b), c.same);
        EXPECT_EQ(portnames::SameDevice(c.b, c.a), c.same);
    }
    EXPECT_EQ(portnames::OpenedDevice("COM7"), m_link);
    EXPECT_EQ(portnames::DeviceIdentity("COM7"), portnames::DeviceIdentity(m_device));
}

TEST_F(PortDeviceTest, EveryNameOfADeviceFindsItsStableName) {
    const ScopedEnv com7("STB_UPDATE_COM7", m_link);
    const ScopedEnv com8("STB_UPDATE_COM8", m_alias);
    struct Case {
        std::string port;
        std::string stable;
    };
    const Case cases[] = {
        {"COM7", m_link},   // mapped to the link itself
        {"COM8", m_link},   // mapped to another link of the device
        {m_device, m_link}, // the device as it is
        {m_alias, m_link},
        {m_other, ""},                // no link in the folder
        {m_dir.Path() + "/gone", ""}, // no device at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(portnames::StablePortName(c.port, m_byId), c.stable);
    }
    // A folder that does not exist holds no link.
    EXPECT_EQ(portnames::StablePortName("COM7", m_dir.Path() + "/no-folder"), "");
}

} // namespace
