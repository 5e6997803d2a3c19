// The keys --verify-records trusts: the stations' public keys, from a key file or a folder.
#pragma once

#include "record_seals.h"

#include <memory>
#include <string>

namespace cli {

// The keys of `path` (a key file, or every *.pub of a folder); null with `error` when they
// cannot be read, or when this build cannot check signatures.
std::unique_ptr<records::CSealKeys> LoadTrustedKeys(const std::string& path, std::string& error);

} // namespace cli
