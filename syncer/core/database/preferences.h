// Named values kept in the user's store under "preference/" + name: the sync cursors, the
// one-time upgrade markers, the first-run switches, and the service's rollout state (the user's
// feature flags), which is also cached in memory once read.
//
// Only "not found" says that a value is not set. Whoever decides a write, an upgrade, a purge or
// a request on a value reads it with Lookup, which tells a read that failed from a value that is
// not there; Get is for what only shapes what is shown.
//
// Thread safety: any thread may call anything. Put and Get take no lock (the store orders its
// own writes); the rollout-state cache has a lock of its own, held while it is first read from
// the store. SetRolloutState writes the store before it takes that lock, so two concurrent calls
// may leave the store and the cache holding different winners.
#ifndef SYNCER_CORE_DATABASE_PREFERENCES_H_
#define SYNCER_CORE_DATABASE_PREFERENCES_H_

#include <map>
#include <memory>
#include <string>

#include "leveldb/status.h"
#include "platform/mutex.h"

namespace proto::rollouts {
class RolloutState;
}  // namespace proto::rollouts

namespace syncer {

namespace db {
class DB;
}  // namespace db

class Changes;

class Preferences {
 public:
  // `db` is not owned and must outlive this object.
  explicit Preferences(db::DB* db);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;
  ~Preferences();

  // True when the store took the value.
  bool Put(const std::string& name, const std::string& value);
  // OK with the value, NotFound when it is not set, and any other failure of the read as the
  // store gave it (a failure of the system, or damage that the store notes).
  leveldb::Status Lookup(const std::string& name, std::string* value) const;
  // The value, or "" when there is none or the read failed: for readers that decide nothing on
  // it.
  std::string Get(const std::string& name) const;
  // Every preference, by name; entries already in `out` are overwritten. False when a read error
  // cut the walk short.
  bool GetAll(std::map<std::string, std::string>* out) const;

  // Reads the rollout state into the cache unless it is there (the empty state when none is
  // stored): OK once it is, and the failed read's status otherwise.
  leveldb::Status LoadRolloutState();
  // A copy of the rollout state; read from the store until a read succeeds, then cached. A
  // stored state that does not parse reads as the empty state. False when the read failed: `out`
  // is then the empty state, and nothing is cached.
  bool GetRolloutState(proto::rollouts::RolloutState* out);
  // Stores `state`, puts a copy into `changes` (not null) for the interface, and caches it.
  void SetRolloutState(const proto::rollouts::RolloutState& state, Changes* changes);
  // Turns on the boolean rollout flag named `flag`; false when there is no such bool field, it
  // is on already, or the stored state could not be read (it would be rewritten without the
  // other flags).
  bool EnableRolloutFlag(const std::string& flag);

 private:
  // LoadRolloutState. Holds rollout_lock_.
  leveldb::Status LoadRolloutStateLocked();

  db::DB* const db_;

  Mutex rollout_lock_;
  // Null until a read succeeded. Guarded by rollout_lock_.
  std::unique_ptr<proto::rollouts::RolloutState> rollout_state_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_PREFERENCES_H_
