// Where this platform keeps a user's application data and temporary files, found without reading
// the environment: the folders under the home directory of the account that runs the process.
// Thread-safe.
#ifndef DESKTOP_SHELL_FOLDERS_H_
#define DESKTOP_SHELL_FOLDERS_H_

#include <optional>
#include <string>

namespace syncer {

// The settings that follow the user ("~/.config"); absent when the home directory is unknown.
std::optional<std::string> RoamingAppDataFolder();
// The data kept on this machine only ("~/.local/share"); absent likewise.
std::optional<std::string> LocalAppDataFolder();
// The system's folder for temporary files.
std::string TemporaryFolder();

}  // namespace syncer

#endif  // DESKTOP_SHELL_FOLDERS_H_
