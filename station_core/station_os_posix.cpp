// The station's OS part on Linux: host name, UTC calendar time, port help.
#include "station_os.h"

#include <climits>
#include <unistd.h>

namespace station {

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

const char* PortHelp() {
    return "  --port PORT     the serial port: COM1 to COM8 (com3 is COM3), or any device\n"
           "                  path such as /dev/ttyUSB0. COMn is the device named by the\n"
           "                  environment variable STB_UPDATE_COMn when it is set, else\n"
           "                  /dev/ttyS<n-1> (the PC's own n-th port).\n";
}

} // namespace station
