// The console front end's port list (--list-ports).
#pragma once

#include "port_list.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

// Prints one port a line on out, name first; says on err when there is none. Returns the exit
// status: 0, also for an empty list.
int PrintPortList(const std::vector<CPortInfo>& ports, std::FILE* out, std::FILE* err);

// The ports as a JSON array, one object a port: name, description, manufacturer, vid and pid
// ("0403"), serial, location, stable; null where unknown.
nlohmann::json PortListJson(const std::vector<CPortInfo>& ports);

// Prints PortListJson on out as one line ("[]" when there is none). Returns the exit status, 0.
int PrintPortListJson(const std::vector<CPortInfo>& ports, std::FILE* out);
