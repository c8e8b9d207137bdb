#include "desktop/diagnostic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell_folders.h"

namespace syncer::diagnostic {
namespace {

// Files are copied through a buffer of this size, flushed after each block.
constexpr size_t kBlockSize = 1024;
constexpr size_t kRuleWidth = 56;
// The prefix of an installed version's folder.
constexpr std::string_view kAppFolderPrefix = "app-";

// Writes `text` as one line and flushes it.
void Line(FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

bool Fits(const std::string& path) { return path.size() < kMaxPath; }

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The current local time as the C library writes it, "Wed Jun 30 21:49:08 1993".
std::string LocalTimeText() {
  const time_t now = std::time(nullptr);
  char text[32] = {};
  if (ctime_r(&now, text) == nullptr) return "";
  std::string result = text;
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

}  // namespace

Folders PlatformFolders() { return {RoamingAppDataFolder(), LocalAppDataFolder()}; }

void WriteLastError(FILE* out, int error) {
  char text[256] = {};
  // The GNU form returns its text, which need not be the buffer.
  const char* message = strerror_r(error, text, sizeof(text));
  Line(out, std::string("Win32 Error: ") + (message != nullptr ? message : "unknown"));
}

namespace {

// Visits the entries of `folder` whose names begin with `prefix`, with the open folder's
// descriptor, in the order the system gives them. False, with lines that say why, when `folder`
// is no folder, its pattern is too long for a path, or it cannot be opened or read to its end.
bool WalkFolder(FILE* out, const std::string& folder, std::string_view prefix,
                const std::function<void(int dir_fd, const char* name)>& visit) {
  if (!IsDirectory(folder)) {
    Line(out, "File is not a directory: " + folder);
    return false;
  }
  const std::string pattern = folder + "/" + std::string(prefix) + "*";
  if (!Fits(pattern)) {
    Line(out, "File name too long: " + folder);
    return false;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    Line(out, "Could not find first file: " + pattern);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::string_view(entry->d_name).starts_with(prefix)) visit(dirfd(dir), entry->d_name);
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) {
    Line(out, "Unknown error listing directory: " + folder);
    WriteLastError(out, error);
    return false;
  }
  return true;
}

}  // namespace

bool ListDirectory(FILE* out, const std::string& folder) {
  Line(out, "====== BEGIN Dir " + folder + " BEGIN ======");
  const bool walked = WalkFolder(out, folder, "", [&](int dir_fd, const char* name) {
    struct stat status {};
    if (fstatat(dir_fd, name, &status, 0) != 0) {
      // A link to nothing: the link itself.
      fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW);
    }
    if (S_ISDIR(status.st_mode)) {
      Line(out, std::string("  ") + name + "   <DIR>");
    } else {
      Line(out, std::string("  ") + name + "   " +
                    std::to_string(static_cast<long long>(status.st_size)) + " bytes");
    }
  });
  if (!walked) return false;
  Line(out, "====== END Dir " + folder + " END ======");
  return true;
}

bool DumpFile(FILE* out, const std::string& path) {
  Line(out, "====== BEGIN Dump " + path + " BEGIN ======");
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    const int error = errno;
    Line(out, "Could not find " + path + ".");
    WriteLastError(out, error);
    return false;
  }
  // Read only: logs that their writers still hold open can be read beside them.
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    const int error = errno;
    Line(out, "Could not open " + path + ".");
    WriteLastError(out, error);
    return false;
  }
  char block[kBlockSize];
  ssize_t read_bytes = 0;
  int error = 0;
  for (;;) {
    read_bytes = read(file, block, sizeof(block));
    if (read_bytes < 0 && errno == EINTR) continue;
    if (read_bytes <= 0) {
      error = errno;
      break;
    }
    std::fwrite(block, 1, static_cast<size_t>(read_bytes), out);
    std::fflush(out);
  }
  close(file);
  if (read_bytes < 0) {
    Line(out, "Could not read " + path + ".");
    WriteLastError(out, error);
    return false;
  }
  // Right after the last byte, as the file ends.
  Line(out, "====== END " + path + " END ======");
  return true;
}

bool DumpAppFolders(FILE* out, const std::string& folder) {
  // Listed first, so that the dumps do not run with the listing open. Whether each is a folder.
  std::vector<std::pair<std::string, bool>> matches;
  const bool walked = WalkFolder(out, folder, kAppFolderPrefix, [&](int dir_fd, const char* name) {
    struct stat status {};
    matches.emplace_back(name, fstatat(dir_fd, name, &status, 0) == 0 && S_ISDIR(status.st_mode));
  });
  if (!walked) return false;
  const std::string pattern = folder + "/" + std::string(kAppFolderPrefix) + "*";
  if (matches.empty()) {
    Line(out, "Could not find first file: " + pattern);
    return false;
  }
  for (const auto& [name, is_folder] : matches) {
    // Files of that name are no installed version.
    if (!is_folder) continue;
    const std::string sub_folder = folder + "/" + name;
    if (!Fits(sub_folder)) {
      Line(out, "Skipping " + name + ", could not generate path.");
      continue;
    }
    for (const char* log : {"cef.log", "orva.log"}) {
      const std::string path = sub_folder + "/" + log;
      if (Fits(path)) {
        DumpFile(out, path);
      } else {
        Line(out, std::string("Could not determine the ") + log + " path.");
      }
    }
  }
  return true;
}

bool GenerateDiagnostic(FILE* out, const Folders& folders) {
  std::fputs("\n\n\n\n", out);
  Line(out, std::string(kRuleWidth, '='));
  Line(out, "Beginning diagnostics at " + LocalTimeText());
  // Nothing below reads it; a platform that cannot name it is in no state for the rest.
  if (!folders.roaming_app_data) {
    Line(out, "Could not determine CSIDL_APPDATA.");
    return false;
  }
  if (!folders.local_app_data) {
    Line(out, "Could not determine CSIDL_LOCAL_APPDATA.");
    return false;
  }
  const std::string& local = *folders.local_app_data;
  const std::string installer_log = local + "/SquirrelTemp/SquirrelSetup.log";
  if (!Fits(installer_log)) {
    Line(out, "Could not determine the Squirrel path.");
    return false;
  }
  DumpFile(out, installer_log);
  const std::string client_folder = local + "/Orva";
  if (!Fits(client_folder)) {
    Line(out, "Could not determine the Orva path.");
    return false;
  }
  ListDirectory(out, client_folder);
  const std::string client_installer_log = client_folder + "/SquirrelSetup.log";
  if (!Fits(client_installer_log)) {
    Line(out, "Could not determine the Squirrel path.");
    return false;
  }
  DumpFile(out, client_installer_log);
  DumpAppFolders(out, client_folder);
  return true;
}

}  // namespace syncer::diagnostic
