// What another program does to a file while the loader works: hold it open for writing, or try to
// take it for itself. One implementation per OS beside this header.
#pragma once

#include <string>

// Holds the file open for reading and writing, exclusively, until destroyed.
class OtherProgramHold {
public:
    explicit OtherProgramHold(const std::string& path);
    ~OtherProgramHold();
    OtherProgramHold(const OtherProgramHold&) = delete;
    OtherProgramHold& operator=(const OtherProgramHold&) = delete;

    bool Holds() const { return m_held; }

private:
    bool m_held = false;
    void* m_handle = nullptr;
    int m_fd = -1;
};

// Whether another program could take the file exclusively right now (nobody else has it open).
bool OtherProgramCanTake(const std::string& path);

// Creates, in the folder, a name that opens but is no regular file (a FIFO; on Windows a device
// name). Returns it, or an empty string when the OS has none.
std::string MakeNonRegularFile(const std::string& folder);
