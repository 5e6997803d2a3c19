// The station's OS part on Windows.
#include "station_os.h"

#include <windows.h>

namespace station {

// Wraps the Windows calls for UTC time and the computer's name, and words the port help; nothing
// is kept between calls.
std::tm UtcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // In: the buffer's size; out: the name's length without its terminator.
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

const char* PortHelp() {
    return "  --port PORT     the serial port: COM1, COM2, ... (com3 is COM3); COM10 and\n"
           "                  above are opened as \\\\.\\COM10, and any \\\\.\\ device name\n"
           "                  is taken as it is.\n";
}

} // namespace station
