// What a store does after the system refused one of its writes (no room, a disk that fails): it
// refuses every write after it, with the refused write's error, until a new log has begun, and
// paces its tries to take writes up again. The first try comes with the next write; after a try
// that failed, the next waits, longer each time up to kLongestWriteRetry, on the store's clock (a
// clock set back never makes it wait longer). The tries themselves, and what they write, are the
// DB's (db.h); the probe that a try makes before it opens the store again is here.
//
// Thread safety: refusing() may be read from any thread; everything else of a RefusedWrites is
// called under the one lock that the DB holds from its check of a write to the write's outcome.
#ifndef SYNCER_CORE_DB_REFUSED_WRITES_H_
#define SYNCER_CORE_DB_REFUSED_WRITES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "leveldb/status.h"
#include "platform/clock.h"

namespace syncer::db {

class FolderEnv;

// After a try to take up writes again failed, the next waits this long, doubled after each
// failure up to kLongestWriteRetry: a disk that failed for a moment is written again at once,
// one that stays full is tried a few times a minute, and a user who freed space waits seconds.
constexpr std::chrono::seconds kFirstWriteRetry{1};
constexpr std::chrono::seconds kLongestWriteRetry{8};

// The probe's file, beside the store's own; it goes as soon as it is written, and a kill that
// leaves it is cleared by the next open.
inline constexpr char kProbeName[] = "WRITE-PROBE";

// Opening the store again writes what its logs hold into a table, and a new manifest: room for
// the logs and this much more, which covers the manifest, is what the probe asks of the disk.
constexpr uint64_t kReopenRoomMargin = 1 << 20;

class RefusedWrites {
 public:
  // For the store at `path`, its waits on `clock` (not owned).
  RefusedWrites(Clock* clock, std::string path) : clock_(clock), path_(std::move(path)) {}

  // Whether writes are refused now.
  bool refusing() const { return refusing_.load(); }

  // Keeps `status`, a write that failed, as the refusal of the writes after it when it is a
  // failure of the system and no refusal is kept yet (damage is the repair's: leveldb refuses
  // every write until then, and the store is marked). Whether it began a refusal.
  bool Note(const leveldb::Status& status);
  // Whether a try to take up writes is due now: one was never made since the refusal, or the
  // wait after the last that failed has passed. `*refusal` receives the refusal.
  bool TryDue(leveldb::Status* refusal) const;
  // A try failed: the next waits. How long.
  std::chrono::microseconds TryFailed();
  // A try began a new log: writes are taken again.
  void TookUp();

 private:
  Clock* const clock_;
  const std::string path_;
  std::atomic<bool> refusing_{false};
  leveldb::Status refusal_;
  int64_t next_try_usec_ = 0;
  int failed_tries_ = 0;
};

// Whether the disk takes a file the size of the logs of the store at `path` and kReopenRoomMargin
// more, which opening the store again writes into a table and a manifest. The probe is made
// afresh, never through what held its name (a link put there would have it overwrite what the
// link points at), and goes as soon as it is written. An error when the folder cannot be listed,
// and when the probe fails: that error names the room asked for, in KiB, and ends with the
// system's own.
leveldb::Status ProbeRoomToReopen(FolderEnv* env, const std::string& path);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REFUSED_WRITES_H_
