// Trusted station keys in a build without libsodium: no signature can be checked.
#include "record_keys.h"

namespace cli {

std::unique_ptr<records::CSealKeys> LoadTrustedKeys(const std::string&, std::string& error) {
    error = "this build has no libsodium: signatures cannot be checked";
    return nullptr;
}

} // namespace cli
