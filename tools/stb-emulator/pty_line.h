// The box's side of the line: a pseudo-terminal whose slave end the PC opens as its serial port.
#pragma once

#include "box_model.h"

#include <chrono>
#include <string>

namespace emulator {

// The pty master, plus one slave descriptor of our own that keeps the terminal alive (and raw)
// while the PC has it closed, e.g. between two updates.
class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { HangUp(); }

    // Makes the terminal; slavePath is the name the PC opens.
    bool Open(std::string& slavePath);
    void HangUp();
    int Master() const { return m_master; }
    // Lets go of our own hold once the PC holds the terminal: the PC's close then shows as a
    // hang-up on the master at once.
    void ReleaseOwnHold();
    // Lifts the PC's exclusive claim on the terminal. The claim belongs to the terminal, which
    // our own descriptor keeps alive: a PC killed before it could lift it would otherwise lock
    // every later client out.
    void EndSession();

    // Drops our own hold on the terminal and waits until the PC has closed it too (the master
    // then sees a hang-up), discarding what the PC still sends; or until the limit or a signal.
    // True when the PC closed it.
    bool WaitForPcToClose(std::chrono::milliseconds limit, int signalFd);

    void Send(const Bytes& data);
    // Bytes the box sent that the PC has not read yet.
    int Unread() const;

private:
    int m_master = -1;
    int m_slave = -1;
};

} // namespace emulator
