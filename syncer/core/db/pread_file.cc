#include "syncer/core/db/pread_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "leveldb/status.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::db {
namespace {

// A file of the system's disk read with pread.
class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { close(fd_); }

  // leveldb reads a table only where its manifest or index says the table has bytes: a read past
  // the end meets a table cut short, and fails as leveldb's mapped tables fail then (EINVAL, with
  // the file's name), which store_failure.h takes for damage of that file.
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      const ssize_t read = pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (read < 0) {
        if (errno == EINTR) continue;
        *result = leveldb::Slice(scratch, 0);
        return leveldb::Status::IOError(name_, std::strerror(errno));
      }
      if (read == 0) {
        *result = leveldb::Slice(scratch, 0);
        return leveldb::Status::IOError(name_, std::strerror(EINVAL));
      }
      got += static_cast<size_t>(read);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const int fd_;
};

}  // namespace

leveldb::Status NewPreadFile(const std::string& file, leveldb::RandomAccessFile** result) {
  *result = nullptr;
  int fd;
  do {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError(file, errno);
  *result = new PreadFile(file, fd);
  return leveldb::Status::OK();
}

}  // namespace syncer::db
