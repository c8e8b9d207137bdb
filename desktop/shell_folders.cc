#include "desktop/shell_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace syncer {
namespace {

// The home directory of the account, from the account database.
std::optional<std::string> HomeFolder() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system may not say; this is plenty for any account entry.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> RoamingAppDataFolder() {
  std::optional<std::string> home = HomeFolder();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

std::optional<std::string> LocalAppDataFolder() {
  std::optional<std::string> home = HomeFolder();
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

std::string TemporaryFolder() { return P_tmpdir; }

}  // namespace syncer
