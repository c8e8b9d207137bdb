// The files that the store's Env (store_env.h) hands leveldb to write: each takes nothing more
// once an append, flush or sync of it failed (store_env.h says why).
//
// Thread safety: a file is used by one thread at a time, as leveldb's are.
#ifndef SYNCER_CORE_DB_TEAR_PROOF_FILE_H_
#define SYNCER_CORE_DB_TEAR_PROOF_FILE_H_

#include <memory>

#include "leveldb/env.h"

namespace syncer::db {

struct LogLedger;

// Wraps `file`, which it owns; `ledger` (null for a file that is not a log) counts the log's
// appends and failures.
leveldb::WritableFile* NewTearProofFile(std::unique_ptr<leveldb::WritableFile> file,
                                        std::shared_ptr<LogLedger> ledger);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_TEAR_PROOF_FILE_H_
