// What the benchmarks' stores stand on: a folder of their own, the options the user's store is
// opened with, and a way to let a built store settle before it is timed.
//
// Thread safety: none needed; a benchmark sets its stores up on one thread.
#ifndef BENCH_SCRATCH_H_
#define BENCH_SCRATCH_H_

#include <filesystem>
#include <string>

#include "syncer/core/db/db.h"

namespace bench {

// A fresh folder under the system's temporary one, removed with everything in it when this
// goes. Named from the process and a counter: no two in one run share a name.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// The leveldb options that the user's store is opened with (its Bloom filter and its bound on
// open files), creating a missing store. A bare database that stands for the store as a
// reference must be opened with these, or the two sides would not do the same work.
syncer::db::Options StoreOptions();
// The same, for the bare leveldb that a benchmark measures the store against.
syncer::db::Options BareStoreOptions();

// Compacts the whole store at `path` and closes it, so that no background compaction left over
// from building it runs while it is timed, and every run times the same files. The store must
// be closed. False when it cannot be opened or compacted.
bool SettleStore(const std::string& path);

}  // namespace bench

#endif  // BENCH_SCRATCH_H_
