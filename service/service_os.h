// What the service needs of the OS: private files, the state folder, atomic replacement.
#pragma once
#include <string>

namespace service {

// False with the reason when users other than the file's owner may read it.
bool IsPrivateFile(const std::string& path, std::string& reason);
// The user's own folder for program state ("~/.local/state/stb-update", "%LOCALAPPDATA%\...").
std::string UserStateDir();
// Writes `data` to dir/name so that the name holds either the old or the whole new contents,
// never a part (the folder is made when missing); false with the reason.
bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string& reason);

} // namespace service
