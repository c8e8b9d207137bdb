#include "syncer/core/db/log_ledger.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/store_env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The cut's copy is written in reads and appends of this many bytes.
constexpr size_t kCutBlock = 64 << 10;

// Whether `file` lies in `folder` itself, not below it (a repair's work folder).
bool InFolder(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() + 1 && file.starts_with(folder) &&
         file[folder.size()] == '/' && file.find('/', folder.size() + 1) == std::string::npos;
}

}  // namespace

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

void StoreEnv::ForgetLogs(const std::string& folder) {
  std::lock_guard<std::mutex> lock(logs_mutex_);
  for (auto it = logs_.lower_bound(folder); it != logs_.end() && it->first.starts_with(folder);) {
    it = InFolder(it->first, folder) ? logs_.erase(it) : std::next(it);
  }
}

}  // namespace syncer::db
