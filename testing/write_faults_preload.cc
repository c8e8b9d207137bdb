// A library that a test preloads into a program (LD_PRELOAD) to fail some of its writes as a
// failing or full disk fails them, for the runs that start orva-host as a process of its own
// (testing/host_process.h). The program's own files are written through write(), fsync() and
// fdatasync(); those of the files named below fail with the errno given, the others go through.
// It can fail the making of a folder, the opening of a file and the lock of one instead.
//
//   ORVA_FAULT_FILES   the files met: names ending in, or beginning with, one of these
//                      comma-separated texts (".log", ".ldb", "MANIFEST-", "REPAIR-OWED")
//   ORVA_FAULT_ERRNO   the error: EIO (the default), ENOSPC, EROFS, EACCES or another that
//                      testing/preload_faults.h names
//   ORVA_FAULT_EVERY   one write of those files in N fails, the N-th, the 2N-th, ...; with 0
//                      (or none given), every one
//   ORVA_FAULT_SWITCH  a path: the faults are on only while a file is there, so that a test
//                      switches them on once the program is ready and off when the disk heals
//   ORVA_FAULT_SYNC    "1": their syncs fail as their writes do
//   ORVA_FAULT_CALLS   the calls that fail, comma-separated: "write" (the default: writes, and
//                      syncs as ORVA_FAULT_SYNC says), "mkdir" (the making of a folder of such a
//                      name), "open" (open() of such a file) and "lock" (fcntl's locks of one)
//
// Every other failing write writes the first half of its bytes before it fails, as a disk that
// fills part way through a write; the write after it on that file then fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/preload_faults.h"

namespace {

namespace preload = syncer::testing::preload;

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using SyncFunction = int (*)(int);
using MkdirFunction = int (*)(const char*, mode_t);
using OpenFunction = int (*)(const char*, int, ...);
using FcntlFunction = int (*)(int, int, ...);

constexpr int kMostDescriptors = 4096;

struct Config {
  std::vector<std::string> files;
  int error = EIO;
  long every = 0;
  std::string switch_path;
  bool syncs = false;
  bool writes = true;
  bool mkdirs = false;
  bool opens = false;
  bool locks = false;
};

const Config& Settings() {
  static const Config* const config = [] {
    auto* c = new Config;
    c->files = preload::Texts("ORVA_FAULT_FILES");
    c->error = preload::ErrorNamed("ORVA_FAULT_ERRNO");
    if (std::getenv("ORVA_FAULT_CALLS") != nullptr) {
      c->writes = false;
      for (const std::string& call : preload::Texts("ORVA_FAULT_CALLS")) {
        c->writes = c->writes || call == "write";
        c->mkdirs = c->mkdirs || call == "mkdir";
        c->opens = c->opens || call == "open";
        c->locks = c->locks || call == "lock";
      }
    }
    if (const char* every = std::getenv("ORVA_FAULT_EVERY")) c->every = std::atol(every);
    if (const char* path = std::getenv("ORVA_FAULT_SWITCH")) c->switch_path = path;
    if (const char* syncs = std::getenv("ORVA_FAULT_SYNC"))
      c->syncs = std::string_view(syncs) == "1";
    return c;
  }();
  return *config;
}

std::atomic<long> writes_met{0};
std::atomic<long> failures{0};
// Descriptors whose last write was torn: the next one fails.
std::atomic<bool> torn[kMostDescriptors];

// Whether the file at `path` is one that the faults meet.
bool MeetsPath(std::string_view path) { return preload::Named(path, Settings().files); }

// Whether `fd` is a file that the faults meet.
bool Meets(int fd) {
  if (Settings().files.empty() || fd < 0) return false;
  const std::string path = preload::PathOf(fd);
  return !path.empty() && MeetsPath(path);
}

// Whether this operation of a met file fails now.
bool FailsNow() {
  const Config& config = Settings();
  if (!config.switch_path.empty() && access(config.switch_path.c_str(), F_OK) != 0) return false;
  return config.every <= 0 || (writes_met.fetch_add(1) + 1) % config.every == 0;
}

// open() and open64() are one call on a 64-bit system; either may be the one linked.
int OpenOrFail(OpenFunction real, const char* path, int flags, va_list arguments) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  if (Settings().opens && MeetsPath(path) && FailsNow()) {
    errno = Settings().error;
    return -1;
  }
  return real(path, flags, mode);
}

// fcntl's third argument is an int or a pointer, as the command says; it is handed on as one
// word either way.
int FcntlOrFail(FcntlFunction real, int fd, int command, void* argument) {
  const bool locks = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                     command == F_OFD_SETLKW;
  if (locks && Settings().locks && Meets(fd) && FailsNow()) {
    errno = Settings().error;
    return -1;
  }
  return real(fd, command, argument);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  if (count == 0 || !Settings().writes || !Meets(fd)) return real(fd, buffer, count);
  if (fd < kMostDescriptors && torn[fd].exchange(false)) {
    errno = Settings().error;
    return -1;
  }
  if (!FailsNow()) return real(fd, buffer, count);
  if (failures.fetch_add(1) % 2 == 1 && count > 1 && fd < kMostDescriptors) {
    const ssize_t written = real(fd, buffer, count / 2);
    if (written > 0) {
      torn[fd].store(true);
      return written;
    }
  }
  errno = Settings().error;
  return -1;
}

int fsync(int fd) {
  static const auto real = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, "fsync"));
  if (!Settings().writes || !Settings().syncs || !Meets(fd) || !FailsNow()) return real(fd);
  errno = Settings().error;
  return -1;
}

int fdatasync(int fd) {
  static const auto real = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, "fdatasync"));
  if (!Settings().writes || !Settings().syncs || !Meets(fd) || !FailsNow()) return real(fd);
  errno = Settings().error;
  return -1;
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = reinterpret_cast<MkdirFunction>(dlsym(RTLD_NEXT, "mkdir"));
  if (!Settings().mkdirs || !MeetsPath(path) || !FailsNow()) return real(path, mode);
  errno = Settings().error;
  return -1;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  static const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
  const int fd = OpenOrFail(real, path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  static const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open64"));
  const int fd = OpenOrFail(real, path, flags, arguments);
  va_end(arguments);
  return fd;
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  static const auto real = reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, "fcntl"));
  return FcntlOrFail(real, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  static const auto real = reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, "fcntl64"));
  return FcntlOrFail(real, fd, command, argument);
}

}  // extern "C"
