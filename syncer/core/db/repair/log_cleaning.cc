/*
 * Replaces each damaged log with a fresh one of its sound records, working from a single listing
 * of the folder, so the logs it writes are not themselves visited. The lost folder must already
 * exist.
 */
#include "syncer/core/db/repair/log_cleaning.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {

leveldb::Status CleanDamagedLogs(FolderEnv* env, const std::string& path) {
  std::vector<std::string> files;
  leveldb::Status status = StoreFilesIn(env, path, &files);
  if (!status.ok()) return status;
  // One above the highest number in use: with 000005.ldb and 000007.log, the first clean log is
  // 000008.log.
  uint64_t next_number = 0;
  for (const std::string& name : files) {
    if (const std::optional<uint64_t> number = StoreFileNumber(name)) {
      next_number = std::max(next_number, *number + 1);
    }
  }
  for (const std::string& name : files) {
    if (!name.ends_with(".log") || !StoreFileNumber(name)) continue;
    LogRecords log;
    status = ReadLogFile(env, path + "/" + name, &log);
    if (!status.ok()) return status;
    if (!log.damaged) continue;
    char clean[32];
    std::snprintf(clean, sizeof(clean), "%06llu.log",
                  static_cast<unsigned long long>(next_number++));
    // The clean log is written before the damaged one moves, so a failed write leaves the damaged
    // log under its own name.
    status = WriteLogFile(env, path + "/" + clean, log.records);
    if (status.ok()) {
      status = env->RenameFile(path + "/" + name, path + "/" + kLostFolderName + "/" + name);
    }
    if (!status.ok()) return status;
  }
  return leveldb::Status::OK();
}

}  // namespace syncer::db
