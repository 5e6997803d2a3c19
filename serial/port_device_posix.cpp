// What a port name reaches on Linux: the COMn mapping of the open, then the file system's links.
#include "port_device.h"

#include "port_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The path with every link resolved; empty when it does not exist.
std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Whether two paths reach one file, links followed. By the file itself, not by its resolved
// path: port discovery calls this under umockdev's mocked /dev, whose realpath is not safe.
bool SameFile(const struct stat& a, const std::string& path) {
    struct stat b {};
    return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

namespace portnames {

std::string OpenedDevice(const std::string& name) {
    return LinuxDevice(name, [](const std::string& v) { return std::getenv(v.c_str()); });
}

std::string DeviceIdentity(const std::string& name) {
    const std::string device = OpenedDevice(name);
    const std::string real = RealPath(device);
    return real.empty() ? device : real;
}

bool SameDevice(const std::string& a, const std::string& b) {
    return DeviceIdentity(a) == DeviceIdentity(b);
}

std::string ByIdLink(const std::string& device, const std::string& folder) {
    struct stat target {};
    if (stat(device.c_str(), &target) != 0) {
        return std::string();
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        return std::string();
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string link = folder + "/" + entry->d_name;
        if (SameFile(target, link)) {
            return link;
        }
    }
    return std::string();
}

std::string StablePortName(const std::string& name, const std::string& folder) {
    return ByIdLink(OpenedDevice(name), folder);
}

} // namespace portnames
