/*
 * Keeps reported sessions under two keys, by user and session and by object and user, and answers
 * from them who is active, live or reachable. Update feeds both maps: the user map takes sessions
 * that have not expired, the object map just the live ones. Queries judge the age again at the
 * time of the call, because entries stay in the maps between expiry passes. A query that reads the
 * maps takes the mutex and reads the clock once, so all sessions it sees are measured against the
 * same second.
 */
#include "syncer/core/indexes/presence.h"

#include <algorithm>
#include <utility>

#include "proto/syncer.pb.h"
#include "syncer/core/records/changes.h"

namespace syncer {
namespace {

// A session counts as live for this long after it reported itself active.
constexpr int64_t kSessionActiveSeconds = 20;
// A session that has not reported for longer than this is gone.
constexpr int64_t kSessionExpirySeconds = 60;
// A user is reachable for this long after the server last reached them.
constexpr int64_t kPresenceReachableSeconds = 300;
// Expiry passes walk every session; a few seconds of slack is harmless.
constexpr int64_t kExpiryIntervalUsec = 5'000'000;

// The folder union lists 11-character folder ids, each followed by one separator.
constexpr size_t kFolderIdLength = 11;
constexpr size_t kFolderUnionStride = 12;

// Seconds of a stored millisecond time, truncated as the service does.
int64_t Seconds(int64_t millis) { return millis / 1000; }

int DeviceRank(proto::http::Device::Type device) {
  switch (device) {
    case proto::http::Device::MAC:
    case proto::http::Device::WINDOWS:
      return 4;
    case proto::http::Device::WEB:
      return 3;
    case proto::http::Device::IPAD:
    case proto::http::Device::ANDROID_TABLET:
      return 2;
    case proto::http::Device::IPHONE:
    case proto::http::Device::ANDROID_PHONE:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

std::set<std::string> SessionObjectIds(const Session& session) {
  std::set<std::string> ids;
  if (session.has_folder_union()) {
    const std::string& folders = session.folder_union();
    // The bound asks for a whole id but not for a separator after it: 23 characters give the ids
    // at offsets 0 and 12, while 22 give just the first and the cut-off rest is dropped.
    for (size_t offset = 0; offset + kFolderIdLength <= folders.size();
         offset += kFolderUnionStride) {
      ids.insert(folders.substr(offset, kFolderIdLength));
    }
  }
  if (session.has_thread_id()) ids.insert(session.thread_id());
  return ids;
}

Presence::Presence(const std::string& user_id, Clock* clock) : user_id_(user_id), clock_(clock) {}

Presence::~Presence() = default;

// A time of -1 microsecond gives -1 and -1'000'001 gives -2, where plain division would give 0 and
// -1.
int64_t Presence::NowSeconds() const {
  const int64_t micros = clock_->NowMicros();
  // Whole seconds, rounded down also before 1970, as the C library's time does.
  return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
}

// The stored time is cut to whole seconds before the subtraction, so an age of 19 passes and 20
// does not. A time in the future gives a negative age, which passes too.
bool Presence::SessionActive(const Session& session, int64_t now_seconds) const {
  return session.has_now() && session.active() &&
         now_seconds - Seconds(session.now()) < kSessionActiveSeconds;
}

bool Presence::SessionActive2(const Session& session, int64_t now_seconds) const {
  return session.has_now() && session.active2() &&
         now_seconds - Seconds(session.now()) < kSessionActiveSeconds;
}

bool Presence::SessionLive(const Session& session, int64_t now_seconds) const {
  return SessionActive(session, now_seconds) || SessionActive2(session, now_seconds);
}

// A session without a time is neither active nor expired, so it stays until another report under
// its key replaces it or ClearSessions drops it.
bool Presence::SessionExpired(const Session& session, int64_t now_seconds) const {
  return session.has_now() && now_seconds - Seconds(session.now()) > kSessionExpirySeconds;
}

bool Presence::PresenceReachable(const UserPresence& presence, int64_t now_seconds) const {
  return presence.has_last_reachable() &&
         now_seconds - Seconds(presence.last_reachable()) < kPresenceReachableSeconds;
}

void Presence::Update(const google::protobuf::RepeatedPtrField<Session>& sessions,
                      const google::protobuf::RepeatedPtrField<UserPresence>& presence_updates,
                      Changes* changes) {
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  for (const Session& session : sessions) {
    changes->AddPresence(session);
    // An expired report leaves an earlier session under the same key untouched.
    if (SessionExpired(session, now)) continue;
    auto copy = std::make_shared<const Session>(session);
    const std::set<std::string> ids = SessionObjectIds(session);
    const Key key(session.user_id(), session.session_id());
    auto it = sessions_by_user_.find(key);
    if (it == sessions_by_user_.end()) {
      sessions_by_user_.emplace(key, copy);
    } else {
      for (const std::string& old_id : SessionObjectIds(*it->second)) {
        if (ids.count(old_id) == 0) sessions_by_object_.erase(Key(old_id, session.user_id()));
      }
      // The old session is reported before it is overwritten, so the thread and folders it left
      // are in the change set too.
      changes->AddPresence(*it->second);
      it->second = copy;
    }
    if (SessionLive(*copy, now)) {
      for (const std::string& id : ids) SetObjectSessionLocked(id, session.user_id(), copy);
    }
  }
  for (const UserPresence& presence : presence_updates) {
    Session user_only;
    user_only.set_user_id(presence.user_id());
    changes->AddPresence(user_only);
    // The last update wins, whatever its times.
    user_presences_[presence.user_id()] = std::make_shared<const UserPresence>(presence);
  }
  ExpireSessions(changes);
}

// The last pass time starts at 0, so with a present-day clock the first Update runs a pass. A gap
// of exactly 5 seconds is enough for the next one.
void Presence::ExpireSessions(Changes* changes) {
  const int64_t now_usec = clock_->NowMicros();
  // A clock stepped back runs no pass until it passes the last one again.
  if (now_usec - last_expiry_usec_ < kExpiryIntervalUsec) return;
  last_expiry_usec_ = now_usec;
  const int64_t now = NowSeconds();
  for (auto it = sessions_by_user_.begin(); it != sessions_by_user_.end();) {
    if (SessionExpired(*it->second, now)) {
      changes->AddPresence(*it->second);
      it = sessions_by_user_.erase(it);
    } else {
      ++it;
    }
  }
  // The two maps are cut at different ages: a session 30 seconds old leaves the object map here
  // but stays in the user map until it is over 60 seconds old. Only drops from the user map are
  // reported.
  std::erase_if(sessions_by_object_,
                [&](const auto& entry) { return !SessionLive(*entry.second, now); });
}

bool Presence::HasOtherActiveUsers(const std::string& object_id) {
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  // Keys sort by object first, so the walk covers this object's users and stops where the object
  // changes.
  for (auto it = sessions_by_object_.lower_bound(Key(object_id, std::string()));
       it != sessions_by_object_.end() && it->first.first == object_id; ++it) {
    if (it->first.second != user_id_ && SessionLive(*it->second, now)) return true;
  }
  // The object map holds one entry per object and user, so two sessions of the signed-in user on
  // one thread look like one there. They are counted in the user map instead, by thread id alone,
  // so folders do not count.
  int own_live = 0;
  for (auto it = sessions_by_user_.lower_bound(Key(user_id_, std::string()));
       it != sessions_by_user_.end() && it->first.first == user_id_; ++it) {
    if (it->second->thread_id() == object_id && SessionLive(*it->second, now) && ++own_live >= 2) {
      return true;
    }
  }
  return false;
}

void Presence::GetActiveUsers(const std::string& thread_id, std::map<std::string, int64_t>* out) {
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  for (const auto& [key, session] : sessions_by_user_) {
    if (!SessionActive(*session, now)) continue;
    // A cheap text search skips sessions that cannot match before the list is parsed. It can also
    // hit part of another id, so the parsed map decides.
    if (session->messaging().find(thread_id) == std::string::npos) continue;
    std::map<std::string, int64_t> typing;
    ParseUserTimestampList(session->messaging(), &typing);
    auto it = typing.find(thread_id);
    if (it != typing.end()) (*out)[key.first] = it->second;
  }
}

void Presence::ClearSessions(Changes* changes) {
  Lock lock(&mutex_);
  for (const auto& entry : sessions_by_user_) changes->AddPresence(*entry.second);
  sessions_by_user_.clear();
  sessions_by_object_.clear();
}

// The signed-in user's own id answers true without a look at any session. For others one active
// session is enough, and the presence record is read only when there is none.
bool Presence::IsUserOnline(const std::string& user_id) {
  if (user_id == user_id_) return true;
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  for (auto it = sessions_by_user_.lower_bound(Key(user_id, std::string()));
       it != sessions_by_user_.end() && it->first.first == user_id; ++it) {
    if (SessionActive(*it->second, now)) return true;
  }
  auto presence = user_presences_.find(user_id);
  return presence != user_presences_.end() && PresenceReachable(*presence->second, now);
}

// Fills in on top of what `info` already holds: document ids are appended, and a device of equal
// or lower rank does not replace the one in it. last_online is set only when neither a session nor
// the presence record shows the user online.
void Presence::GetInfo(const std::string& user_id, Info* info) {
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  for (auto it = sessions_by_user_.lower_bound(Key(user_id, std::string()));
       it != sessions_by_user_.end() && it->first.first == user_id; ++it) {
    const Session& session = *it->second;
    if (!SessionActive(session, now) || !SessionActive2(session, now)) continue;
    info->online = true;
    if (DeviceRank(session.device()) > DeviceRank(info->device)) info->device = session.device();
    const bool document_mode =
        session.mode() == Session_Mode_THREAD_MODE || session.mode() == Session_Mode_DOCUMENT_MODE;
    if (document_mode && session.has_document_id()) {
      (session.editing() ? info->editing_document_ids : info->active_document_ids)
          .push_back(session.document_id());
    }
  }
  auto it = user_presences_.find(user_id);
  if (it == user_presences_.end()) return;
  const UserPresence& presence = *it->second;
  if (PresenceReachable(presence, now)) {
    info->online = true;
    return;
  }
  if (!info->online && (presence.has_last_active() || presence.has_last_reachable())) {
    info->last_online = std::max(presence.last_active(), presence.last_reachable()) / 1000;
  }
}

void Presence::GetActiveUserIds(const std::string& object_id, std::set<std::string>* user_ids) {
  Lock lock(&mutex_);
  const int64_t now = NowSeconds();
  for (auto it = sessions_by_object_.lower_bound(Key(object_id, std::string()));
       it != sessions_by_object_.end() && it->first.first == object_id; ++it) {
    if (SessionLive(*it->second, now)) user_ids->insert(it->first.second);
  }
}

// Takes the lock for outside callers; Update already holds it and calls the Locked form directly.
void Presence::SetObjectSession(const std::string& object_id, const std::string& user_id,
                                std::shared_ptr<const Session> session) {
  Lock lock(&mutex_);
  SetObjectSessionLocked(object_id, user_id, std::move(session));
}

void Presence::SetObjectSessionLocked(const std::string& object_id, const std::string& user_id,
                                      std::shared_ptr<const Session> session) {
  // try_emplace gets a copy of the pointer, so `session` can still be compared and moved below. On
  // equal times the stored session stays, and one without a time never replaces another.
  auto [it, inserted] = sessions_by_object_.try_emplace(Key(object_id, user_id), session);
  if (!inserted && session->has_now() && session->now() > it->second->now()) {
    it->second = std::move(session);
  }
}

}  // namespace syncer
