// The station's OS part on Linux: host name, UTC calendar time, stable port names.
#include "station_os.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace station {

namespace {

constexpr char kById[] = "/dev/serial/by-id";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

std::tm UtcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return std::string();
    }
    return name;
}

std::string StablePortName(const std::string& port) {
    const std::string device = RealPath(port);
    if (device.empty()) {
        return std::string();
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(kById));
    if (!dir) {
        return std::string();
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string link = std::string(kById) + "/" + entry->d_name;
        if (RealPath(link) == device) {
            return link;
        }
    }
    return std::string();
}

const char* PortHelp() {
    return "  --port PORT     the serial port: COM1 to COM8 (com3 is COM3), or any device\n"
           "                  path such as /dev/ttyUSB0. COMn is the device named by the\n"
           "                  environment variable STB_UPDATE_COMn when it is set, else\n"
           "                  /dev/ttyS<n-1> (the PC's own n-th port).\n";
}

} // namespace station
