// POSIX file descriptors: what every writer of a descriptor of ours needs (the framework's file
// layer, the state folder, the uploader's cursor).
#pragma once

#include <string>

// All of `data` written to `fd`, however the kernel splits it and whatever signal comes between;
// false on the first error (errno tells).
bool AfxWriteAll(int fd, const std::string& data);
