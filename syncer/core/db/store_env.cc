#include "syncer/core/db/store_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "syncer/core/db/store_failure.h"

namespace syncer::db {
namespace {

// A file being written that takes nothing more once an append, flush or sync of it failed.
class TearProofFile final : public leveldb::WritableFile {
 public:
  explicit TearProofFile(std::unique_ptr<leveldb::WritableFile> file) : file_(std::move(file)) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    return Keep(failure_.ok() ? file_->Append(data) : failure_);
  }
  leveldb::Status Flush() override { return Keep(failure_.ok() ? file_->Flush() : failure_); }
  leveldb::Status Sync() override { return Keep(failure_.ok() ? file_->Sync() : failure_); }
  // The file that failed is closed all the same; its buffer was let go with the failure, so
  // closing writes nothing after the tear.
  leveldb::Status Close() override { return file_->Close(); }

 private:
  leveldb::Status Keep(leveldb::Status status) {
    if (!status.ok() && failure_.ok()) failure_ = status;
    return status;
  }

  const std::unique_ptr<leveldb::WritableFile> file_;
  leveldb::Status failure_;  // The first failure; OK while none came.
};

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

bool IsLogFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(file)
                                    : std::string_view(file).substr(slash + 1);
  return name.ends_with(".log") && IsTableOrLogName(name);
}

}  // namespace

StoreEnv::StoreEnv(leveldb::Env* target)
    : leveldb::EnvWrapper(target), reads_system_files_(target == leveldb::Env::Default()) {}

leveldb::Status StoreEnv::NewWritableFile(const std::string& file, leveldb::WritableFile** result) {
  return Opened(file, target()->NewWritableFile(file, result), result);
}

leveldb::Status StoreEnv::NewAppendableFile(const std::string& file,
                                            leveldb::WritableFile** result) {
  return Opened(file, target()->NewAppendableFile(file, result), result);
}

leveldb::Status StoreEnv::Opened(const std::string& file, leveldb::Status status,
                                 leveldb::WritableFile** result) {
  if (IsLogFile(file)) log_creations_.fetch_add(1);
  if (status.ok()) *result = new TearProofFile(std::unique_ptr<leveldb::WritableFile>(*result));
  return status;
}

leveldb::Status StoreEnv::NewRandomAccessFile(const std::string& file,
                                              leveldb::RandomAccessFile** result) {
  if (!reads_system_files_) return target()->NewRandomAccessFile(file, result);
  *result = nullptr;
  int fd;
  do {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // leveldb's own words, which store_failure.h reads: a missing file is a NotFound.
    const int error = errno;
    return error == ENOENT ? leveldb::Status::NotFound(file, std::strerror(error))
                           : leveldb::Status::IOError(file, std::strerror(error));
  }
  *result = new PreadFile(file, fd);
  return leveldb::Status::OK();
}

}  // namespace syncer::db
