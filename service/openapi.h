// The API's own description, OpenAPI 3.1, served at /openapi.json.
#pragma once
#include <string>

namespace service {

const std::string& OpenApiDocument();

} // namespace service
