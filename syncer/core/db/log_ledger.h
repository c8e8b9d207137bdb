// What the store's Env (store_env.h) keeps of each log that leveldb writes: how many of its bytes
// belong to writes that leveldb answered OK, so that a log that a refused write appended to can be
// cut back to them. The Env's calls on its ledger (NoteLogsWhole, CutRefusedLogs, ForgetLogs) are
// in log_ledger.cc.
//
// Thread safety: the counts of a ledger are written by leveldb's writing thread, and read by the
// store's between two writes.
#ifndef SYNCER_CORE_DB_LOG_LEDGER_H_
#define SYNCER_CORE_DB_LOG_LEDGER_H_

#include <atomic>
#include <cstdint>

namespace syncer::db {

// What the store knows of one log.
struct LogLedger {
  uint64_t base = 0;                  // The file's size when it was opened.
  std::atomic<uint64_t> appended{0};  // Bytes of the appends answered OK since.
  std::atomic<bool> failed{false};    // Whether an append, flush or sync of it failed.
  std::atomic<bool> closed{false};
  uint64_t whole = 0;  // Of `appended`, the bytes of writes answered OK. Under the Env's
                       // logs_mutex_.
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_LOG_LEDGER_H_
