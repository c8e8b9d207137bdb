#include "syncer/core/db/store_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "syncer/core/db/process_locks.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {

// What the store knows of one log: the counts are written by leveldb's writing thread, and read
// by the store's between two writes.
struct StoreEnv::LogLedger {
  uint64_t base = 0;                  // The file's size when it was opened.
  std::atomic<uint64_t> appended{0};  // Bytes of the appends answered OK since.
  std::atomic<bool> failed{false};    // Whether an append, flush or sync of it failed.
  std::atomic<bool> closed{false};
  uint64_t whole = 0;  // Of `appended`, the bytes of writes answered OK. Under logs_mutex_.
};

namespace {

// The cut's copy is written in reads and appends of this many bytes.
constexpr size_t kCutBlock = 64 << 10;

// A file being written that takes nothing more once an append, flush or sync of it failed; a
// log's file also keeps its ledger.
class TearProofFile final : public leveldb::WritableFile {
 public:
  TearProofFile(std::unique_ptr<leveldb::WritableFile> file,
                std::shared_ptr<StoreEnv::LogLedger> ledger)
      : file_(std::move(file)), ledger_(std::move(ledger)) {}
  ~TearProofFile() override {
    if (ledger_) ledger_->closed.store(true);
  }

  leveldb::Status Append(const leveldb::Slice& data) override {
    leveldb::Status status = Keep(failure_.ok() ? file_->Append(data) : failure_);
    if (status.ok() && ledger_) ledger_->appended.fetch_add(data.size());
    return status;
  }
  leveldb::Status Flush() override { return Keep(failure_.ok() ? file_->Flush() : failure_); }
  leveldb::Status Sync() override { return Keep(failure_.ok() ? file_->Sync() : failure_); }
  // The file that failed is closed all the same; its buffer was let go with the failure, so
  // closing writes nothing after the tear.
  leveldb::Status Close() override {
    leveldb::Status status = file_->Close();
    if (ledger_) ledger_->closed.store(true);
    return status;
  }

 private:
  leveldb::Status Keep(leveldb::Status status) {
    if (!status.ok() && failure_.ok()) {
      failure_ = status;
      if (ledger_) ledger_->failed.store(true);
    }
    return status;
  }

  const std::unique_ptr<leveldb::WritableFile> file_;
  const std::shared_ptr<StoreEnv::LogLedger> ledger_;  // Null for a file that is not a log.
  leveldb::Status failure_;                            // The first failure; OK while none came.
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

// Whether `file` lies in `folder` itself, not below it (a repair's work folder).
bool InFolder(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() + 1 && file.starts_with(folder) &&
         file[folder.size()] == '/' && file.find('/', folder.size() + 1) == std::string::npos;
}

bool IsLogFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(file)
                                    : std::string_view(file).substr(slash + 1);
  return name.ends_with(".log") && IsTableOrLogName(name);
}

}  // namespace

StoreEnv::StoreEnv(leveldb::Env* target)
    : FolderEnv(target), reads_system_files_(target == leveldb::Env::Default()) {}

leveldb::Status StoreEnv::NewWritableFile(const std::string& file, leveldb::WritableFile** result) {
  return Opened(file, target()->NewWritableFile(file, result), result);
}

leveldb::Status StoreEnv::NewAppendableFile(const std::string& file,
                                            leveldb::WritableFile** result) {
  return Opened(file, target()->NewAppendableFile(file, result), result);
}

leveldb::Status StoreEnv::Opened(const std::string& file, leveldb::Status status,
                                 leveldb::WritableFile** result) {
  const bool log = IsLogFile(file);
  if (log) log_creations_.fetch_add(1);
  if (!status.ok()) return status;
  std::shared_ptr<LogLedger> ledger;
  if (log) {
    ledger = std::make_shared<LogLedger>();
    // A file opened to append to may hold bytes already.
    target()->GetFileSize(file, &ledger->base);
    std::lock_guard<std::mutex> lock(logs_mutex_);
    logs_[file] = ledger;
  }
  *result = new TearProofFile(std::unique_ptr<leveldb::WritableFile>(*result), std::move(ledger));
  return status;
}

void StoreEnv::NoteLogsWhole(const std::string& folder) {
  std::lock_guard<std::mutex> lock(logs_mutex_);
  for (auto it = logs_.lower_bound(folder); it != logs_.end() && it->first.starts_with(folder);) {
    LogLedger& log = *it->second;
    if (!InFolder(it->first, folder) || log.failed.load()) {
      ++it;
    } else if (log.closed.load()) {
      it = logs_.erase(it);
    } else {
      log.whole = log.appended.load();
      ++it;
    }
  }
}

leveldb::Status StoreEnv::CutRefusedLogs(const std::string& folder) {
  std::vector<std::pair<std::string, uint64_t>> owed;  // The log, and its length once cut.
  {
    std::lock_guard<std::mutex> lock(logs_mutex_);
    for (auto it = logs_.lower_bound(folder); it != logs_.end() && it->first.starts_with(folder);
         ++it) {
      const LogLedger& log = *it->second;
      if (!InFolder(it->first, folder) || !log.failed.load()) continue;
      if (!log.closed.load()) {
        return leveldb::Status::IOError(it->first, "is still open, with a refused write in it");
      }
      owed.emplace_back(it->first, log.base + log.whole);
    }
  }
  for (const auto& [file, length] : owed) {
    leveldb::Status status = CutLog(folder, file, length);
    if (!status.ok()) return status;
    std::lock_guard<std::mutex> lock(logs_mutex_);
    logs_.erase(file);
  }
  return leveldb::Status::OK();
}

leveldb::Status StoreEnv::CutLog(const std::string& folder, const std::string& file,
                                 uint64_t length) {
  uint64_t size = 0;
  // A log that leveldb removed (its writes are in a table now) owes nothing; nor does one that
  // holds no byte past the good ones, as when the refused write could append nothing at all.
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = LookUp(file, &kind);
  if (!status.ok()) return status;
  if (kind == EntryKind::kMissing) return status;
  if (kind != EntryKind::kFile) return leveldb::Status::IOError(file, "is not a plain file");
  status = target()->GetFileSize(file, &size);
  if (!status.ok()) return status;
  if (size <= length) return leveldb::Status::OK();

  leveldb::SequentialFile* raw_in = nullptr;
  status = target()->NewSequentialFile(file, &raw_in);
  // Removed by leveldb since the look-up.
  if (status.IsNotFound()) return leveldb::Status::OK();
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::SequentialFile> in(raw_in);
  // Made afresh, never written through whatever stands under the name, even a link made since.
  status = ClearOwnName(this, folder, kCutName);
  if (!status.ok()) return status;
  const std::string cut = folder + "/" + kCutName;
  leveldb::WritableFile* raw_out = nullptr;
  status = NewExclusiveFile(cut, &raw_out);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::WritableFile> out(raw_out);
  std::string scratch(kCutBlock, '\0');
  for (uint64_t left = length; status.ok() && left > 0;) {
    leveldb::Slice read;
    status = in->Read(std::min<uint64_t>(left, kCutBlock), &read, scratch.data());
    if (status.ok() && read.empty()) {
      status = leveldb::Status::IOError(file, "ended before the bytes of its answered writes");
    }
    if (status.ok()) status = out->Append(read);
    left -= std::min<uint64_t>(left, read.size());
  }
  if (status.ok()) status = out->Sync();
  const leveldb::Status closed = out->Close();
  if (status.ok()) status = closed;
  if (status.ok()) status = target()->RenameFile(cut, file);
  if (!status.ok()) ClearOwnName(this, folder, kCutName);
  return status;
}

leveldb::Status StoreEnv::LockFile(const std::string& file, leveldb::FileLock** lock) {
  return ProcessLocks::Lend(this, file, lock);
}

leveldb::Status StoreEnv::UnlockFile(leveldb::FileLock* lock) {
  return ProcessLocks::Return(lock) ? leveldb::Status::OK() : target()->UnlockFile(lock);
}

void StoreEnv::ForgetLogs(const std::string& folder) {
  std::lock_guard<std::mutex> lock(logs_mutex_);
  for (auto it = logs_.lower_bound(folder); it != logs_.end() && it->first.starts_with(folder);) {
    it = InFolder(it->first, folder) ? logs_.erase(it) : std::next(it);
  }
}

leveldb::Status StoreEnv::NewRandomAccessFile(const std::string& file,
                                              leveldb::RandomAccessFile** result) {
  if (!reads_system_files_) return target()->NewRandomAccessFile(file, result);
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
