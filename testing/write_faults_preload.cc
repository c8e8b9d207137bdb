// A library that a test preloads into a program (LD_PRELOAD) to fail some of its writes as a
// failing or full disk fails them, for the runs that start orva-host as a process of its own
// (testing/host_process.h). The program's own files are written through write(), fsync() and
// fdatasync(); those of the files named below fail with the errno given, the others go through.
//
//   ORVA_FAULT_FILES   the files met: names ending in, or beginning with, one of these
//                      comma-separated texts (".log", ".ldb", "MANIFEST-", "REPAIR-OWED")
//   ORVA_FAULT_ERRNO   the error: EIO (the default), ENOSPC, or another that
//                      testing/preload_faults.h names
//   ORVA_FAULT_EVERY   one write of those files in N fails, the N-th, the 2N-th, ...; with 0
//                      (or none given), every one
//   ORVA_FAULT_SWITCH  a path: the faults are on only while a file is there, so that a test
//                      switches them on once the program is ready and off when the disk heals
//   ORVA_FAULT_SYNC    "1": their syncs fail as their writes do
//
// Every other failing write writes the first half of its bytes before it fails, as a disk that
// fills part way through a write; the write after it on that file then fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/preload_faults.h"

namespace {

namespace preload = syncer::testing::preload;

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using SyncFunction = int (*)(int);

constexpr int kMostDescriptors = 4096;

struct Config {
  std::vector<std::string> files;
  int error = EIO;
  long every = 0;
  std::string switch_path;
  bool syncs = false;
};

const Config& Settings() {
  static const Config* const config = [] {
    auto* c = new Config;
    c->files = preload::Texts("ORVA_FAULT_FILES");
    c->error = preload::ErrorNamed("ORVA_FAULT_ERRNO");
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

// Whether `fd` is a file that the faults meet.
bool Meets(int fd) {
  const Config& config = Settings();
  if (config.files.empty() || fd < 0) return false;
  const std::string path = preload::PathOf(fd);
  return !path.empty() && preload::Named(path, config.files);
}

// Whether this operation of a met file fails now.
bool FailsNow() {
  const Config& config = Settings();
  if (!config.switch_path.empty() && access(config.switch_path.c_str(), F_OK) != 0) return false;
  return config.every <= 0 || (writes_met.fetch_add(1) + 1) % config.every == 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  if (count == 0 || !Meets(fd)) return real(fd, buffer, count);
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
  if (!Settings().syncs || !Meets(fd) || !FailsNow()) return real(fd);
  errno = Settings().error;
  return -1;
}

int fdatasync(int fd) {
  static const auto real = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, "fdatasync"));
  if (!Settings().syncs || !Meets(fd) || !FailsNow()) return real(fd);
  errno = Settings().error;
  return -1;
}

}  // extern "C"
