// Named values kept in the user's store under "preference/" + name: the sync cursors, the
// one-time upgrade markers, the first-run switches, and the service's rollout state (the user's
// feature flags), which is also cached in memory once read.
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
  // The value, or "" when there is none or the read failed; readers treat both alike.
  std::string Get(const std::string& name) const;
  // Every preference, by name; entries already in `out` are overwritten.
  void GetAll(std::map<std::string, std::string>* out) const;

  // A copy of the rollout state; read from the store the first time only. A stored state that
  // does not parse reads as the empty state.
  void GetRolloutState(proto::rollouts::RolloutState* out);
  // Stores `state`, puts a copy into `changes` (not null) for the interface, and caches it.
  void SetRolloutState(const proto::rollouts::RolloutState& state, Changes* changes);
  // Turns on the boolean rollout flag named `flag`; false when there is no such bool field or it
  // is on already.
  bool EnableRolloutFlag(const std::string& flag);

 private:
  void LoadRolloutStateLocked();  // Holds rollout_lock_.

  db::DB* const db_;

  Mutex rollout_lock_;
  // Null until first read. Guarded by rollout_lock_.
  std::unique_ptr<proto::rollouts::RolloutState> rollout_state_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_PREFERENCES_H_
