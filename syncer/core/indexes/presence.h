// Who is where right now, in memory only: the live sessions that the server reports for every
// user (which thread or folders a session shows, whether it is active, where it is typing), and
// the per-user presence records. Fed from each server answer that carries sessions or presence
// updates; what it takes in, replaces or drops is reported into a change set, so the interface
// can refresh those users, threads and folders.
//
// Ages are whole seconds of the clock's wall time against the stored millisecond times. A session
// is live while it reported itself active under 20 seconds ago, and expires once it is more than
// 60 seconds old; expired sessions are dropped by a pass that runs at most every 5 seconds.
//
// Thread-safe: one lock guards everything, held for the whole of each call, the calls into the
// change set included. It takes no other lock.
#ifndef SYNCER_CORE_INDEXES_PRESENCE_H_
#define SYNCER_CORE_INDEXES_PRESENCE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "proto/http-common.pb.h"
#include "syncer/core/store/delegates.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace syncer {

class Changes;
class Session;
class UserPresence;

class Presence final : public PresenceSource {
 public:
  struct Info {
    bool online = false;
    proto::http::Device::Type device = proto::http::Device::UNKNOWN;
    int64_t last_online = 0;  // Seconds since 1970.
    std::vector<std::string> editing_document_ids;
    std::vector<std::string> active_document_ids;
  };

  // `user_id` is the signed-in user's. `clock` must outlive this object.
  explicit Presence(const std::string& user_id, Clock* clock = Clock::Real());
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence() override;

  // Takes in the sessions and presence records of one server answer, reporting each session (an
  // expired one too, though it is not kept) and each replaced one; then drops expired sessions.
  void Update(const google::protobuf::RepeatedPtrField<Session>& sessions,
              const google::protobuf::RepeatedPtrField<UserPresence>& presence_updates,
              Changes* changes);
  // Someone other than the signed-in user is live on the object; a second live session of the
  // signed-in user on the same thread counts as someone else.
  bool HasOtherActiveUsers(const std::string& object_id) override;
  // For each user active (not only through `active2`) and typing in the thread: the time of it.
  void GetActiveUsers(const std::string& thread_id, std::map<std::string, int64_t>* out);
  // Reports and forgets every session; the presence records stay.
  void ClearSessions(Changes* changes);
  bool IsUserOnline(const std::string& user_id);
  void GetInfo(const std::string& user_id, Info* info);
  // Adds the users live on the object.
  void GetActiveUserIds(const std::string& object_id, std::set<std::string>* user_ids);
  void SetObjectSession(const std::string& object_id, const std::string& user_id,
                        std::shared_ptr<const Session> session);

 private:
  using Key = std::pair<std::string, std::string>;

  void ExpireSessions(Changes* changes);  // Holds mutex_.
  // Stores `session` under the object unless a session with a later report is there.
  void SetObjectSessionLocked(const std::string& object_id, const std::string& user_id,
                              std::shared_ptr<const Session> session);  // Holds mutex_.
  int64_t NowSeconds() const;
  bool SessionActive(const Session& session, int64_t now_seconds) const;
  bool SessionActive2(const Session& session, int64_t now_seconds) const;
  bool SessionLive(const Session& session, int64_t now_seconds) const;
  bool SessionExpired(const Session& session, int64_t now_seconds) const;
  bool PresenceReachable(const UserPresence& presence, int64_t now_seconds) const;

  const std::string user_id_;
  Clock* const clock_;

  Mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::shared_ptr<const UserPresence>> user_presences_;
  std::map<Key, std::shared_ptr<const Session>> sessions_by_user_;    // (user id, session id).
  std::map<Key, std::shared_ptr<const Session>> sessions_by_object_;  // (object id, user id).
  int64_t last_expiry_usec_ = 0;
};

// The objects a session shows: the folders of its folder union, and its thread.
std::set<std::string> SessionObjectIds(const Session& session);

}  // namespace syncer

#endif  // SYNCER_CORE_INDEXES_PRESENCE_H_
