// The user's store as the application has it when a first download starts: opened in a fresh
// folder, the start-up load done, the in-memory indexes built and observing every write. The
// first_sync benchmarks time it; orva-first-sync-dump records what it leaves.
//
// Thread safety: one thread drives an engine.
#ifndef BENCH_FIRST_SYNC_ENGINE_H_
#define BENCH_FIRST_SYNC_ENGINE_H_

#include <string>

#include "bench/first_sync_corpus.h"
#include "bench/scratch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/database/database.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer {

class FirstSyncEngine {
 public:
  // Over `env` when it is not null, else the default one. `clock` (not owned) gives the times
  // the store writes while it opens; it must outlive the engine.
  FirstSyncEngine(const std::string& user_id, leveldb::Env* env, Clock* clock = Clock::Real());

  bool ok() const { return ok_; }
  const Database& database() const { return database_; }

  // Writes one page as the sync loop does.
  bool Apply(const Payload& page);
  // Every page in turn; false when any failed.
  bool ApplyAll(const Corpus& corpus);

 private:
  // Declared first, so that the store is closed before its folder goes.
  bench::ScratchDir folder_;
  Database database_;
  bool ok_ = false;
};

}  // namespace syncer

#endif  // BENCH_FIRST_SYNC_ENGINE_H_
