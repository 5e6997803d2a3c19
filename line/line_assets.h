// The line page's files, compiled into the program (line/web.cmake).
#pragma once

#include "web_assets.h"

namespace service {

// The asset at `path` ("/index.html", "/static/line.js", ...), or null when there is none.
const CWebAsset* FindLineAsset(std::string_view path);

} // namespace service
