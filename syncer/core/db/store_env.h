// The leveldb Env that every store opens through (db::Options puts it above whatever Env the
// options name: the system's, or a test's). It changes two things of leveldb's own files:
//
//   - A file written for the store refuses every append, flush and sync once one of them failed,
//     with that failure. leveldb's log writer moves its block offset on past a record whose append
//     failed, and leveldb remembers a failed sync but not a failed append, so the next record of
//     that log (or manifest) would be framed inside the torn one and a later open would read the
//     log as damaged from there on. With nothing written after it, the torn record is the file's
//     last, which leveldb reads as the end of the log (tear_proof_file.h).
//   - Tables on the system's disk are read with pread, not mapped: a table cut short under the
//     running store is then a short read, which leveldb reports as damage (a Corruption), where a
//     read of a mapped page past the file's end ends the process with SIGBUS (pread_file.h).
//
// It also counts the logs that leveldb asked it to create, so that the store can tell a write
// that leveldb refuses for an error it keeps from one that could not begin a new log; and it
// keeps, for each log, how many of its bytes belong to writes that leveldb answered OK. A write
// refused may still have left its record whole in the log (the flush after it failed, or a
// sync): leveldb never applied it and the store goes on without it, but an open replays the log,
// and would give it back beside the writes made since. The store cuts such a log back to those
// bytes before it takes another write (CutRefusedLogs; log_ledger.h).
//
// Its locks are the process's (process_locks.h): a store's LOCK that the process holds, through
// this Env or any other, is never opened again.
//
// Thread safety: thread-safe, as leveldb's Envs are; each file is used by one thread at a time.
#ifndef SYNCER_CORE_DB_STORE_ENV_H_
#define SYNCER_CORE_DB_STORE_ENV_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::db {

struct LogLedger;

class StoreEnv final : public FolderEnv {
 public:
  // Over `target`, not owned, which must outlive this Env; its folder calls are answered as
  // FolderEnv says.
  explicit StoreEnv(leveldb::Env* target);

  leveldb::Status NewWritableFile(const std::string& file, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override;

  // How many times a log file ("<number>.log") was to be created, whether or not that succeeded.
  uint64_t log_creations() const { return log_creations_.load(); }

  // Called after a write of the store in `folder` that leveldb answered OK, while no other write
  // of it runs: every byte that its logs hold so far belongs to writes answered OK.
  void NoteLogsWhole(const std::string& folder);
  // Cuts each log of the store in `folder` that a refused write appended to back to the bytes of
  // the writes answered OK, once leveldb has closed it: the good bytes are copied beside it and
  // the copy renamed over it, so that a kill leaves the one or the other. An error when a log
  // could not be cut or is still open; what was not cut stays owed.
  leveldb::Status CutRefusedLogs(const std::string& folder);
  // Forgets what was kept of the logs of `folder`: a store opened anew there starts from its files.
  void ForgetLogs(const std::string& folder);

  // leveldb's lock of a store's LOCK, and the store's own (a repair, a wipe), go to the
  // process's record of held locks (process_locks.h): a LOCK that the process holds is never
  // opened again, and is lent only to the start that holds it through this Env.
  leveldb::Status LockFile(const std::string& file, leveldb::FileLock** lock) override;
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override;

  // The file a cut writes before it renames it over the log, in the store's folder; a kill can
  // leave it, and the next open removes it.
  static constexpr char kCutName[] = "LOG-CUT";

 private:
  // The file that the target opened for writing, as `status` says, wrapped; counts the logs.
  leveldb::Status Opened(const std::string& file, leveldb::Status status,
                         leveldb::WritableFile** result);
  // Cuts `file`, a log of `folder`, to its first `length` bytes; see CutRefusedLogs.
  leveldb::Status CutLog(const std::string& folder, const std::string& file, uint64_t length);

  // Whether tables are read with pread: only on the system's own disk, whose files are real ones.
  // (A test's Env over that disk reads them as this one does: testing/fault_env.h.)
  const bool reads_system_files_;
  std::atomic<uint64_t> log_creations_{0};
  std::mutex logs_mutex_;
  // The logs open, and those closed with bytes of a refused write in them, by file name. Guarded
  // by logs_mutex_; each ledger's counts are its file's own.
  std::map<std::string, std::shared_ptr<LogLedger>> logs_;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_ENV_H_
