// Who a service of ours answers: the rules every one of them (the station's, the line's) applies
// to a request's head before anything else, written once so that they cannot drift apart.
#pragma once

#include "http_server.h"

#include <set>
#include <string>

namespace service {

// Header words as they compare: lower case, and without the blanks around a value.
std::string Lower(std::string text);
std::string Trim(const std::string& text);

// Compares a secret in a time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

// "name", "name:port", "[v6]", "[v6]:port" into its name (lower case) and port (0: none);
// false when it is none of these.
bool SplitHost(const std::string& text, std::string& name, int& port);

enum class HostCheck {
    Ours,          // one of our names, and an Origin (when sent) of our own
    Malformed,     // no name in Host
    Foreign,       // a name that is not ours, or ours on another port than ours
    ForeignOrigin, // a page of another site
};

// Our own names only: a name that resolves to us by a trick of DNS is not one of them. A
// loopback name is reached from this computer only, also through a local proxy on another port;
// any other name only on our own `port`. An Origin must be our own scheme and Host: the APIs
// have no CORS.
HostCheck CheckHostAndOrigin(const CHttpRequest& head, const std::set<std::string>& names,
                             int port);

// "Authorization: Bearer TOKEN" (the scheme's name case-blind) with this token.
bool HasBearerToken(const CHttpRequest& head, const std::string& token);

} // namespace service
