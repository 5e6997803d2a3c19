// stb-update-cli and the ports of the machine: --list-ports against a mocked udev (umockdev's
// preload library in the front end's process, the test bed made here), and the reason line under
// "Open X Failed !!".
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"
#include "udev_records.h"

#include <gtest/gtest.h>

#include <umockdev.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::array<char, 4096> buf{};
        std::size_t n = 0;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            text.append(buf.data(), n);
        }
        std::fclose(f);
    }
    return text;
}

// Runs the front end with its standard output and error apart; prefix goes before it (env).
CliRun RunCli(const TempDir& dir, const std::string& prefix, const std::string& args) {
    const std::string out = dir.Path() + "/out.txt";
    const std::string err = dir.Path() + "/err.txt";
    const std::string command = "env -u STB_UPDATE_COM1 " + prefix + " '" + STB_CLI_PATH + "' " +
                                args + " >'" + out + "' 2>'" + err + "'";
    CliRun run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

TEST(CliPortsTest, ListPorts) {
    struct Case {
        const char* name;
        std::vector<const std::string*> devices;
        std::string out;
        std::string err;
        std::string json; // what --json prints
    };
    const Case cases[] = {
        {"none", {}, "", "stb-update-cli: no serial ports found\n", "[]\n"},
        {"on-board and phantom UARTs",
         {&udevrecords::kOnBoard, &udevrecords::kPhantom},
         "/dev/ttyS0  Serial port  at pnp 00:05\n",
         "",
         R"j([{"by_path":null,"description":"Serial port","location":"pnp 00:05",)j"
         R"j("manufacturer":null,)j"
         R"j("name":"/dev/ttyS0","pid":null,"serial":null,"stable":null,"vid":null}])j"
         "\n"},
        {"adapters",
         {&udevrecords::kFtdi, &udevrecords::kAcm, &udevrecords::kVirtual},
         "/dev/ttyACM0  Uno R3 (CDC ACM) (Arduino (www.arduino.cc))  2341:0043  serial "
         "75330303035351F0E1C1  at usb 1-2\n"
         "/dev/ttyUSB0  FT232R USB UART (FTDI)  0403:6001  serial A50285BI  at usb 1-1  "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  "
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\n",
         "",
         R"j([{"by_path":null,"description":"Uno R3 (CDC ACM)","location":"usb 1-2",)j"
         R"j("manufacturer":"Arduino (www.arduino.cc)","name":"/dev/ttyACM0","pid":"0043",)j"
         R"j("serial":"75330303035351F0E1C1","stable":null,"vid":"2341"},)j"
         R"j({"by_path":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",)j"
         R"j("description":"FT232R USB UART","location":"usb 1-1","manufacturer":"FTDI",)j"
         R"j("name":"/dev/ttyUSB0","pid":"6001","serial":"A50285BI",)j"
         R"j("stable":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",)j"
         R"j("vid":"0403"}])j"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test bed is a folder named in UMOCKDEV_DIR, which the front end inherits.
        UMockdevTestbed* testbed = umockdev_testbed_new();
        ASSERT_NE(testbed, nullptr);
        for (const std::string* record : c.devices) {
            GError* error = nullptr;
            EXPECT_TRUE(umockdev_testbed_add_from_string(testbed, record->c_str(), &error));
            if (error != nullptr) {
                ADD_FAILURE() << error->message;
                g_error_free(error);
            }
        }
        TempDir dir;
        // (umockdev's library ahead of AddressSanitizer's runtime, in a sanitizer build.)
        const std::string preload =
            "LD_PRELOAD=libumockdev-preload.so.0 ASAN_OPTIONS=verify_asan_link_order=0";
        const CliRun run = RunCli(dir, preload, "--list-ports");
        const CliRun json = RunCli(dir, preload, "--list-ports --json");
        g_object_unref(testbed);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out, c.json);
        EXPECT_EQ(json.err, "");
    }
}

// Two names of one device would make two channels fight over every box; a port with the list
// is a slip. Both are usage errors that name what is wrong, before any port is opened.
TEST(CliPortsTest, UsageErrorsOfPorts) {
    TempDir dir;
    const std::string device = dir.Write("ttyFake0", {});
    const std::string link = dir.Path() + "/modem";
    ASSERT_EQ(symlink("ttyFake0", link.c_str()), 0);
    const std::string file = dir.Path() + "/flash.bin";
    struct Case {
        std::string args;
        std::string problem;
    };
    const Case cases[] = {
        {"--station --port " + device + "," + link + " " + file,
         "the ports " + device + " and " + link + " are the same device " + device},
        {"--station --port COM5 --port " + device + " " + file,
         "the ports COM5 and " + device + " are the same device " + device},
        {"--station --port " + link + ",com5 " + file,
         "the ports " + link + " and COM5 are the same device " + device},
        {"--list-ports --port COM5", "--list-ports takes no --port"},
        {"--list-ports --json --port " + device, "--list-ports takes no --port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun run = RunCli(dir, "STB_UPDATE_COM5='" + device + "'", c.args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("stb-update-cli: " + c.problem + "\nusage: ", 0), 0u) << run.err;
    }
}

// The reason is the line under "Open X Failed !!"; nothing is written to a port held by another.
TEST(CliPortsTest, OpenFailureGivesItsReason) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(100, 3);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    EmulatorProcess box({});
    ASSERT_FALSE(box.PtyPath().empty());
    // A terminal program that takes no lock has the box's port.
    pid_t cat = 0;
    std::vector<std::string> args = {"cat", box.PtyPath()};
    char* argv[] = {&args[0][0], &args[1][0], nullptr};
    ASSERT_EQ(0, posix_spawnp(&cat, "cat", nullptr, nullptr, argv, environ));
    // Until cat has the terminal open.
    const auto catHolds = [&box, cat] {
        for (int fd = 0; fd < 64; ++fd) {
            char target[256] = {};
            const std::string link = "/proc/" + std::to_string(cat) + "/fd/" + std::to_string(fd);
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && box.PtyPath() == target) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 1000 && !catHolds(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(catHolds());

    struct Case {
        std::string port;
        std::string reason;
    };
    const Case cases[] = {
        {dir.Path() + "/no-such-port", "No such port."},
        {"COM7", "No such port. COM7 is " + dir.Path() + "/gone, as STB_UPDATE_COM7 says."},
        {box.PtyPath(), "The port is in use by cat (pid " + std::to_string(cat) + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const CliRun run = RunCli(dir, "STB_UPDATE_COM7='" + dir.Path() + "/gone'",
                                  "--port " + c.port + " " + file);
        EXPECT_EQ(run.status, 5) << run.out << run.err;
        EXPECT_EQ(run.out, "Open " + c.port + " Failed !!\n" + c.reason + "\n");
    }
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);
    EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
}

} // namespace
