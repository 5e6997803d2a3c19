// The reason lines under "Open X Failed !!": the cause a port kept, said in plain words.
#include "serial_port.h"

// Chooses the sentence by nKind and adds the port's other fields only where they are filled in, so
// a port that knows little still gets a whole sentence.
CString OpenFailureReason(const CSerialFailure& f) {
    CString text;
    switch (f.nKind) {
    case CSerialFailure::Missing:
        text = "No such port.";
        // With a mapping in force this reads like "COM3 is /dev/ttyUSB5, as STB_UPDATE_COM3
        // says."; without one it names the default device and the variable that would change it.
        if (!f.strVariable.IsEmpty() && f.bMapped) {
            text += " " + f.strName + " is " + f.strDevice + ", as " + f.strVariable + " says.";
        } else if (!f.strVariable.IsEmpty()) {
            text += " " + f.strName + " is " + f.strDevice + " here; set " + f.strVariable +
                    " to the device to use instead.";
        }
        return text;
    case CSerialFailure::Busy:
        if (!f.strHolder.IsEmpty()) {
            return "The port is in use by " + f.strHolder + ".";
        }
        return "The port is in use by another program.";
    case CSerialFailure::Permission:
        text = "Permission denied";
        if (!f.strDevice.IsEmpty()) {
            text += " for " + f.strDevice;
        }
        // For a device of group root no advice to join is given; the sentence just ends.
        if (!f.strGroup.IsEmpty() && f.strGroup != "root") {
            text += ": it belongs to the group \"" + f.strGroup +
                    "\"; add your user to the group \"" + f.strGroup + "\" and log in again.";
        } else {
            text += ".";
        }
        return text;
    case CSerialFailure::Settings:
        text.Format("The port does not take the line settings (%lu baud, 8N1).",
                    static_cast<unsigned long>(line::kBaudRate));
        return text;
    case CSerialFailure::Other:
        // The port's own text wins; the bare error number is used only when there is none.
        if (!f.strText.IsEmpty()) {
            return f.strText;
        }
        text.Format("System error %lu.", static_cast<unsigned long>(f.dwCode));
        return text;
    case CSerialFailure::None:
        break;
    }
    // Reached for None, and for a value outside the enumeration, as the switch has no default.
    return "The port could not be opened.";
}

CString OpenFailureMessage(const CString& strPort, const CSerialFailure& failure) {
    CString msg;
    // Format takes variadic arguments, so the CString is passed as a plain string pointer.
    msg.Format("Open %s Failed !!", static_cast<LPCTSTR>(strPort));
    return msg + "\n" + OpenFailureReason(failure);
}
