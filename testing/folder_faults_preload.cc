// A library that a test preloads into a program (LD_PRELOAD) to fail its look-ups and listings of
// some files and folders as a failing disk fails them, for the tests that run orva-host as a
// process of its own. It answers the program's own calls of the system, so every caller meets
// the faults: the store's, leveldb's and the C++ library's alike. On this system's C library
// each call is a symbol of its own, which the program and its libraries import: lstat, stat and
// fstatat for a look-up (no longer the __lxstat family), opendir or fdopendir and readdir for a
// listing (readdir64 is the same function under a name that they do not import).
//
//   ORVA_LOOKUP_FAULT_FILES  the look-ups that fail: of the paths whose last name ends in, or
//                            begins with, one of these comma-separated texts ("CURRENT", ".ldb")
//   ORVA_LOOKUP_FAULT_ERRNO  their error: EIO (the default), EACCES, ESTALE, ... as
//                            testing/preload_faults.h names them
//   ORVA_LIST_FAULT_FOLDERS  the listings that fail part way: of the folders whose last name
//                            ends in, or begins with, one of these
//   ORVA_LIST_FAULT_AFTER    how many names a listing gives before it fails ("." and ".." not
//                            counted); 0 by default, so that its first call fails
//   ORVA_LIST_FAULT_ERRNO    its error, as ORVA_LOOKUP_FAULT_ERRNO's
//
// A listing that failed goes on failing, as readdir does after an error of the disk.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/preload_faults.h"

namespace {

namespace preload = syncer::testing::preload;

using StatFunction = int (*)(const char*, struct stat*);
using StatAtFunction = int (*)(int, const char*, struct stat*, int);
using OpenDirFunction = DIR* (*)(const char*);
using FdOpenDirFunction = DIR* (*)(int);
using ReadDirFunction = dirent* (*)(DIR*);
using CloseDirFunction = int (*)(DIR*);

struct Config {
  std::vector<std::string> lookups;
  int lookup_error = EIO;
  std::vector<std::string> listings;
  long list_after = 0;
  int list_error = EIO;
};

const Config& Settings() {
  static const Config* const config = [] {
    auto* c = new Config;
    c->lookups = preload::Texts("ORVA_LOOKUP_FAULT_FILES");
    c->lookup_error = preload::ErrorNamed("ORVA_LOOKUP_FAULT_ERRNO");
    c->listings = preload::Texts("ORVA_LIST_FAULT_FOLDERS");
    if (const char* after = std::getenv("ORVA_LIST_FAULT_AFTER")) c->list_after = std::atol(after);
    c->list_error = preload::ErrorNamed("ORVA_LIST_FAULT_ERRNO");
    return c;
  }();
  return *config;
}

// Whether a look-up of `path` fails, with errno set when it does.
bool LookUpFails(std::string_view path) {
  const Config& config = Settings();
  if (config.lookups.empty() || !preload::Named(path, config.lookups)) return false;
  errno = config.lookup_error;
  return true;
}

// The listings under way of the folders that the faults meet: each open folder, and how many
// names it gave.
struct Listing {
  DIR* dir;
  long given;
};
std::mutex listings_mutex;

// Made at the first call, which may come before this library's own globals are made.
std::vector<Listing>& Listings() {  // Guarded by listings_mutex.
  static auto* const listings = new std::vector<Listing>;
  return *listings;
}

// Notes `dir`, a listing of `folder` just begun, when the faults meet it.
DIR* Begun(DIR* dir, const std::string& folder) {
  if (dir == nullptr || !preload::Named(folder, Settings().listings)) return dir;
  std::lock_guard<std::mutex> lock(listings_mutex);
  Listings().push_back({dir, 0});
  return dir;
}

}  // namespace

extern "C" {

// Declared by the C library as throwing nothing.
int lstat(const char* path, struct stat* info) noexcept {
  static const auto real = reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "lstat"));
  return LookUpFails(path) ? -1 : real(path, info);
}

int stat(const char* path, struct stat* info) noexcept {
  static const auto real = reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "stat"));
  return LookUpFails(path) ? -1 : real(path, info);
}

int fstatat(int dirfd, const char* path, struct stat* info, int flags) noexcept {
  static const auto real = reinterpret_cast<StatAtFunction>(dlsym(RTLD_NEXT, "fstatat"));
  // An empty path looks up the descriptor itself.
  const bool fails = *path == '\0' && (flags & AT_EMPTY_PATH) != 0
                         ? LookUpFails(preload::PathOf(dirfd))
                         : LookUpFails(path);
  return fails ? -1 : real(dirfd, path, info, flags);
}

DIR* opendir(const char* folder) {
  static const auto real = reinterpret_cast<OpenDirFunction>(dlsym(RTLD_NEXT, "opendir"));
  return Begun(real(folder), folder);
}

DIR* fdopendir(int fd) {
  static const auto real = reinterpret_cast<FdOpenDirFunction>(dlsym(RTLD_NEXT, "fdopendir"));
  return Begun(real(fd), preload::PathOf(fd));
}

dirent* readdir(DIR* dir) {
  static const auto real = reinterpret_cast<ReadDirFunction>(dlsym(RTLD_NEXT, "readdir"));
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    for (Listing& listing : Listings()) {
      if (listing.dir != dir) continue;
      if (listing.given >= Settings().list_after) {
        errno = Settings().list_error;
        return nullptr;
      }
      dirent* entry = real(dir);
      if (entry == nullptr) return entry;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") ++listing.given;
      return entry;
    }
  }
  return real(dir);
}

int closedir(DIR* dir) {
  static const auto real = reinterpret_cast<CloseDirFunction>(dlsym(RTLD_NEXT, "closedir"));
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    std::erase_if(Listings(), [&](const Listing& listing) { return listing.dir == dir; });
  }
  return real(dir);
}

}  // extern "C"
