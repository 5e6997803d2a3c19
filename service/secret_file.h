// Files that hold secrets (the token, the TLS key): read or checked only when they are private
// to the user the station runs as.
#pragma once
#include <cstddef>
#include <string>

namespace service {

// Who besides the file's owner may read a secret's file. systemd hands credentials over as
// files of the service's user, readable by its group too (0440) in some versions.
enum class SecretAccess { OwnerOnly, OwnerAndGroup };

// False with the reason unless `path` is a regular file (not a link), owned by the user the
// station runs as or by root, that nobody else may read or change (the group may read it with
// OwnerAndGroup).
bool CheckSecretFile(const std::string& path, SecretAccess access, std::string& reason);
// CheckSecretFile, then what the file holds (at most maxBytes: else false) from the same
// opening. The reason never quotes the contents.
bool ReadSecretFile(const std::string& path, SecretAccess access, std::size_t maxBytes,
                    std::string& contents, std::string& reason);

} // namespace service
