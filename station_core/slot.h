// Slots: a station channel's own name, bound to a port that stays with a USB socket (a
// /dev/serial/by-path link), and the unit serials and operator names that go into its records.
#pragma once

#include <string>

namespace station {

struct CSlot {
    std::string name; // "A1": letters, digits, '-' and '_'
    std::string port; // what the channel opens; a link is followed at every open
};

// Whether `name` may name a slot: 1 to 32 letters, digits, '-' or '_' (it is used in URLs and
// shown in narrow columns).
bool ValidSlotName(const std::string& name);
// Slot names are compared without regard to case: "a1" and "A1" are one slot to an operator.
bool SameSlotName(const std::string& a, const std::string& b);
// "A1=/dev/serial/by-path/..." as a slot; false with the reason.
bool ParseSlot(const std::string& text, CSlot& slot, std::string& error);

// Whether `serial` may be recorded as a unit's serial number: 1 to 64 printable ASCII characters
// without spaces at either end (a scanner's trailing line feed is not part of it). False with
// the reason.
bool ValidSerial(const std::string& serial, std::string& error);
// The serial as a scanner or a typist gave it, without the spaces and line ends around it.
std::string TrimSerial(const std::string& text);
// Whether `name` may be recorded as an operator's or a station's name: no control characters
// (C0, DEL, C1), which would rewrite the lines of a terminal or a log that shows it. False with
// the reason, which begins with `what` ("--operator").
bool ValidRecordName(const std::string& name, const std::string& what, std::string& error);

} // namespace station
