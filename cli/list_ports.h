// The console front end's port list (--list-ports).
#pragma once

#include "port_list.h"

#include <cstdio>
#include <vector>

// Prints one port a line on out, name first; says on err when there is none. Returns the exit
// status: 0, also for an empty list.
int PrintPortList(const std::vector<CPortInfo>& ports, std::FILE* out, std::FILE* err);
