#include "syncer/core/db/refused_writes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The probe is written in appends of this many bytes.
constexpr size_t kProbeBlock = 64 << 10;

// `bytes` in KiB, rounded up.
std::string KiB(uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

}  // namespace

bool RefusedWrites::Note(const leveldb::Status& status) {
  if (IsStoreDamage(status, path_) || refusing_.load()) return false;
  refusal_ = leveldb::Status::IOError(
      path_,
      "takes no write until a new log has begun, after a write refused: " + status.ToString());
  next_try_usec_ = 0;
  failed_tries_ = 0;
  refusing_.store(true);
  return true;
}

bool RefusedWrites::TryDue(leveldb::Status* refusal) const {
  *refusal = refusal_;
  const int64_t now = clock_->NowMicros();
  // No try waits longer than kLongestWriteRetry: one further off means the system's time was set
  // back since, and is made at once rather than when the clock has caught up.
  return now >= next_try_usec_ ||
         next_try_usec_ - now > std::chrono::microseconds(kLongestWriteRetry).count();
}

std::chrono::microseconds RefusedWrites::TryFailed() {
  const std::chrono::microseconds wait = std::min<std::chrono::microseconds>(
      kFirstWriteRetry * (1 << std::min(failed_tries_, 20)), kLongestWriteRetry);
  ++failed_tries_;
  next_try_usec_ = clock_->NowMicros() + wait.count();
  return wait;
}

void RefusedWrites::TookUp() {
  refusal_ = leveldb::Status::OK();
  refusing_.store(false);
}

leveldb::Status ProbeRoomToReopen(FolderEnv* env, const std::string& path) {
  uint64_t logs = 0;
  std::vector<std::string> children;
  leveldb::Status status = env->List(path, &children);
  if (!status.ok()) return status;
  for (const std::string& child : children) {
    if (!child.ends_with(".log") || !IsTableOrLogName(child)) continue;
    uint64_t file_size = 0;
    status = env->GetFileSize(path + "/" + child, &file_size);
    // A log that leveldb removed meanwhile needs no room.
    if (status.IsNotFound()) continue;
    if (!status.ok()) return status;
    logs += file_size;
  }
  const uint64_t size = logs + kReopenRoomMargin;
  const std::string probe = path + "/" + kProbeName;
  status = ClearOwnName(env, path, kProbeName);
  if (status.ok()) {
    leveldb::WritableFile* file = nullptr;
    status = env->NewExclusiveFile(probe, &file);
    if (status.ok()) {
      const std::string block(kProbeBlock, '\0');
      for (uint64_t written = 0; status.ok() && written < size; written += block.size()) {
        status = file->Append(block);
      }
      if (status.ok()) status = file->Sync();
      const leveldb::Status closed = file->Close();
      if (status.ok()) status = closed;
      delete file;
      const leveldb::Status removed = env->RemoveFile(probe);
      if (status.ok()) status = removed;
    }
  }
  if (status.ok()) return status;
  // The user who frees space learns how much the store waits for.
  return leveldb::Status::IOError(
      path, "opening it again needs " + KiB(size) + " free on its disk (its logs' " + KiB(logs) +
                " and " + KiB(kReopenRoomMargin) + " more), and the probe of that " +
                "room failed: " + status.ToString());
}

}  // namespace syncer::db
