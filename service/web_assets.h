// The web page's files, compiled into the program: looked up by the path the browser asks for.
#pragma once

#include <string_view>

namespace service {

struct CWebAsset {
    std::string_view path;        // "/index.html", "/static/app.js", ...
    std::string_view contentType; // with its charset for text
    std::string_view body;
};

// The asset at `path`, or null when there is none.
const CWebAsset* FindWebAsset(std::string_view path);

} // namespace service
