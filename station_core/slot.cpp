// Slot names, slot arguments, unit serials and the names in records (operator, station), checked
// where every face can use them.
#include "slot.h"

#include <cctype>

namespace station {

namespace {

// Checks and tidies text given for slots, serials and record names. The checks stop at the first
// rule broken; those with an error parameter write the reason there and leave it untouched on
// success. ParseSlot relies on ValidSlotName, and ValidSerial on TrimSerial. No state is kept
// between calls.
constexpr std::size_t kMaxSlotName = 32;
constexpr std::size_t kMaxSerial = 64;

bool SlotNameChar(char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 0x7F can hold.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

} // namespace

bool ValidSlotName(const std::string& name) {
    if (name.empty() || name.size() > kMaxSlotName) {
        return false;
    }
    for (char c : name) {
        if (!SlotNameChar(c)) {
            return false;
        }
    }
    return true;
}

bool SameSlotName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ParseSlot(const std::string& text, CSlot& slot, std::string& error) {
    // The first '=' splits, so a port may hold more: "A1=/dev/x=1" gives the name "A1" and the
    // port "/dev/x=1".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        error = "a slot is NAME=PORT, not " + text;
        return false;
    }
    CSlot parsed{text.substr(0, equals), text.substr(equals + 1)};
    if (!ValidSlotName(parsed.name)) {
        error = "the slot name \"" + parsed.name + "\" is not 1 to 32 letters, digits, '-' or '_'";
        return false;
    }
    if (parsed.port.empty()) {
        error = "the slot " + parsed.name + " has no port";
        return false;
    }
    // An option where the port belongs is a slip, and a list is two ports for one socket.
    if (parsed.port[0] == '-' || parsed.port.find(',') != std::string::npos) {
        error = "the slot " + parsed.name + " needs one port, not " + parsed.port;
        return false;
    }
    // Assigned only once every check has passed, so a failure leaves the caller's slot as it was.
    slot = parsed;
    return true;
}

std::string TrimSerial(const std::string& text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && space(text[begin])) {
        ++begin;
    }
    // Stopping at begin makes text of spaces alone come out empty. For " A7\r\n", begin is 1 and
    // end drops from 5 to 3, leaving "A7".
    while (end > begin && space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool ValidSerial(const std::string& serial, std::string& error) {
    if (serial.empty()) {
        error = "the serial number is empty";
        return false;
    }
    if (serial.size() > kMaxSerial) {
        error = "the serial number is longer than 64 characters";
        return false;
    }
    // Tabs and line ends count as spaces here, so "A7\n" is refused, not trimmed. Inner spaces
    // pass.
    if (serial != TrimSerial(serial)) {
        error = "the serial number starts or ends with a space";
        return false;
    }
    for (char c : serial) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            error = "the serial number holds a character that is not printable ASCII";
            return false;
        }
    }
    return true;
}

// An empty name passes, and so do UTF-8 letters such as 0xC3 0xA9, since only 0xC2 followed by
// 0x80 to 0x9F counts as C1.
bool ValidRecordName(const std::string& name, const std::string& what, std::string& error) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto u = static_cast<unsigned char>(name[i]);
        // C1 controls as UTF-8 writes them (U+0080..U+009F): 0xC2 0x80..0x9F.
        const bool c1 = u == 0xC2 && i + 1 < name.size() &&
                        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (u < 0x20 || u == 0x7F || c1) {
            // Bytes are counted from 1: a tab in "A\tB" is reported at byte 2.
            error = what + ": the name holds a control character (at byte " +
                    std::to_string(i + 1) + ")";
            return false;
        }
    }
    return true;
}

} // namespace station
