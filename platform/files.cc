#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace syncer {
namespace {

// Read, write and search for the owner; nothing for the group or others.
constexpr mode_t kPrivateFolderMode = S_IRWXU;

}  // namespace

bool MakePrivateDirectory(const std::string& path, int* error) {
  int failure = 0;
  struct stat status;
  if (mkdir(path.c_str(), kPrivateFolderMode) == 0) return true;
  if (errno != EEXIST || stat(path.c_str(), &status) != 0) {
    failure = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    failure = ENOTDIR;
  } else {
    return KeepExistingDirectoryPrivate(path);
  }
  if (error != nullptr) *error = failure;
  return false;
}

bool KeepExistingDirectoryPrivate(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Best effort: a folder of another account keeps its mode, and the caller goes on with it.
    chmod(path.c_str(), (status.st_mode & ~(S_IRWXG | S_IRWXO)) | kPrivateFolderMode);
  }
  return true;
}

bool KeepExistingFilePrivate(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    chmod(path.c_str(), status.st_mode & ~(S_IRWXG | S_IRWXO));
  }
  return true;
}

}  // namespace syncer
