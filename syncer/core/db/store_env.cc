#include "syncer/core/db/store_env.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "syncer/core/db/log_ledger.h"
#include "syncer/core/db/pread_file.h"
#include "syncer/core/db/process_locks.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/tear_proof_file.h"

namespace syncer::db {
namespace {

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
  *result = NewTearProofFile(std::unique_ptr<leveldb::WritableFile>(*result), std::move(ledger));
  return status;
}

leveldb::Status StoreEnv::LockFile(const std::string& file, leveldb::FileLock** lock) {
  return ProcessLocks::Lend(this, file, lock);
}

leveldb::Status StoreEnv::UnlockFile(leveldb::FileLock* lock) {
  return ProcessLocks::Return(lock) ? leveldb::Status::OK() : target()->UnlockFile(lock);
}

leveldb::Status StoreEnv::NewRandomAccessFile(const std::string& file,
                                              leveldb::RandomAccessFile** result) {
  if (!reads_system_files_) return target()->NewRandomAccessFile(file, result);
  return NewPreadFile(file, result);
}

}  // namespace syncer::db
