// What the user has read and seen: a thread read up to a message, every unread thread read at
// once, and how far the user has looked at threads still unread. Each is one local edit; the
// unread sets of the in-memory indexes follow from what is written.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// The newest messages of a thread that marking it read looks at: enough for what the interface
// shows unread, and as few whatever the thread's length.
constexpr size_t kNewestMessagesRead = 10;

// The sequence of a message as the user saw it: the one it was sent with, when it has one.
int64_t EffectiveSequence(const Message& message) {
  return message.has_sent_sequence() ? message.sent_sequence() : message.sequence();
}

// Back to no read state, except that a thread the user replied in stays replied.
void ResetInboxReadState(Thread* thread) {
  Thread_InboxRecord* inbox = thread->mutable_inbox_record();
  if (inbox->read_state() != Thread::REPLIED) inbox->clear_read_state();
  if (inbox->sidebar_read_state() != Thread::REPLIED) inbox->clear_sidebar_read_state();
  inbox->clear_new_badge();
  inbox->clear_read_by_all();
}

// Whether MARK_ALL_THREADS_READ marks the thread: it has unread messages and, for the inbox,
// the inbox shows it.
bool MarksAllRead(const Thread& thread, bool inbox_only) {
  if (thread.unread_count() <= 0 || !thread.inbox_record().has_snippet_message() ||
      thread.inbox_record().snippet_message().sequence() <= thread.seen_message_sequence()) {
    return false;
  }
  if (!inbox_only) return true;
  return thread.has_inbox_position() && !thread.deleted() && !thread.is_guest() &&
         (!thread.has_notification_level() ||
          thread.notification_level() != proto::users::NotificationLevel::HIDDEN) &&
         (!thread.has_notification_settings() || thread.notification_settings().show_in_inbox());
}

}  // namespace

bool Handlers::ThreadMarkAsRead(const proto::handlers::ThreadMarkAsRead_Request& request,
                                proto::handlers::ThreadMarkAsRead_Response* response,
                                Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Thread* thread = edit.Find<Thread>(request.thread_id(), true);
  if (thread == nullptr || thread->is_guest()) return false;
  int64_t sequence = request.seen_message_sequence();
  if (sequence == 0) {
    const auto& permits = thread->reachable_permits();
    const auto permitted = [&](proto::access::PermitType permit) {
      return std::find(permits.begin(), permits.end(), permit) != permits.end();
    };
    if (!thread->member_id().empty() && !permitted(proto::access::ALL) &&
        !permitted(proto::access::READ_ACTIVITY_LOG)) {
      // A member who may not see who read what: the inbox's newest message is as far as it goes.
      sequence = EffectiveSequence(thread->inbox_record().snippet_message());
    } else {
      std::vector<std::string> ids;  // Newest first.
      database_->index()->Read("Message/" + thread->id(), Index::End::kLast, kNewestMessagesRead,
                               &ids);
      std::vector<Message*> messages;
      for (const std::string& id : ids) {
        Message* message = edit.Find<Message>(id, true);
        if (message == nullptr) return false;
        messages.push_back(message);
      }
      // The newest reply of the thread's first reply chain counts too.
      std::vector<std::string> chain;
      database_->index()->Read("Message/reply-chain/" + thread->id(), Index::End::kFirst, 1,
                               &chain);
      if (!chain.empty()) {
        std::vector<std::string> replies;
        database_->index()->Read("Message/annotation/" + chain.front(), Index::End::kLast, 1,
                                 &replies);
        if (!replies.empty()) {
          if (Message* reply = edit.Find<Message>(replies.front(), true)) {
            messages.push_back(reply);
          }
        }
      }
      const int64_t now = clock_->NowMicros();
      for (Message* message : messages) {
        sequence = std::max({sequence, message->sequence(), message->sent_sequence()});
        if (EffectiveSequence(*message) > thread->seen_message_sequence()) {
          message->set_read_usec(now);
          edit.MarkChanged(message);
        }
      }
    }
  }
  if (sequence > thread->seen_message_sequence()) {
    ResetInboxReadState(thread);
    thread->clear_unread_count();
    thread->set_seen_message_sequence(sequence);
    edit.MarkDirty(thread, "seen_message_sequence");
    edit.MarkDirty(thread, "unread_count");
    edit.MarkDirty(thread, "inbox_record");
  }
  // Read already: nothing to write.
  return !edit.HasChanges() || edit.Commit();
}

bool Handlers::MarkAllThreadsRead(const proto::handlers::MarkAllThreadsRead_Request& request,
                                  proto::handlers::MarkAllThreadsRead_Response* response,
                                  Changes* changes) {
  const bool inbox_only = request.inbox_only();
  // The walk takes no lock, so that the store stays free while it runs; what it selects is
  // read again, and checked again, under the edit's lock before anything is written.
  std::vector<std::string> selected;
  // A walk cut short would mark some threads read and answer that all are.
  if (!database_->storage()->ReadType(
          proto::id::THREAD, [&](leveldb::Slice id, const google::protobuf::Message& record) {
            const Thread& thread = static_cast<const Thread&>(record);
            if (MarksAllRead(thread, inbox_only)) selected.push_back(thread.id());
          })) {
    return false;
  }

  LocalEdit edit(database_->storage(), changes);
  for (const std::string& id : selected) {
    Thread* thread = edit.Find<Thread>(id, false);
    if (thread == nullptr || !MarksAllRead(*thread, inbox_only)) continue;
    ResetInboxReadState(thread);
    thread->clear_unread_count();
    thread->set_seen_message_sequence(thread->inbox_record().snippet_message().sequence());
    thread->set_from_mark_all_as_read(true);
    edit.MarkDirty(thread, "seen_message_sequence");
    edit.MarkDirty(thread, "unread_count");
    edit.MarkDirty(thread, "from_mark_all_as_read");
  }
  metrics_->RecordMetric("mark_all_threads_read");
  // Nothing unread: nothing to write.
  return !edit.HasChanges() || edit.Commit();
}

bool Handlers::MarkThreadsAsObserved(const proto::handlers::MarkThreadsAsObserved_Request& request,
                                     proto::handlers::MarkThreadsAsObserved_Response* response,
                                     Changes* changes) {
  std::vector<proto::users::ThreadObservation> observations(request.thread_observations().begin(),
                                                            request.thread_observations().end());
  LocalEdit edit(database_->storage(), changes);
  User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;
  std::map<std::string, int64_t> observed;  // A later entry of one thread wins.
  for (const auto& observation : user->thread_observations()) {
    observed[observation.thread_id()] = observation.observed_message_sequence();
  }
  for (const std::string& thread_id : request.thread_ids()) {
    const Thread* thread = edit.Find<Thread>(thread_id, true);
    if (thread == nullptr || thread->inbox_record().read_state() != Thread::UNREAD) continue;
    const int64_t newest = EffectiveSequence(thread->inbox_record().snippet_message());
    const auto it = observed.find(thread->id());
    if ((it == observed.end() ? 0 : it->second) < newest) {
      proto::users::ThreadObservation observation;
      observation.set_thread_id(thread_id);
      observation.set_observed_message_sequence(newest);
      observations.push_back(observation);
    }
  }

  bool changed = false;
  for (const proto::users::ThreadObservation& observation : observations) {
    auto* stored = user->mutable_thread_observations();
    const auto it = std::find_if(stored->begin(), stored->end(), [&](const auto& entry) {
      return entry.thread_id() == observation.thread_id();
    });
    if (it == stored->end()) {
      proto::users::ThreadObservation* added = user->add_thread_observations();
      added->set_thread_id(observation.thread_id());
      added->set_observed_message_sequence(observation.observed_message_sequence());
      changed = true;
    } else if (observation.observed_message_sequence() > it->observed_message_sequence()) {
      it->set_observed_message_sequence(observation.observed_message_sequence());
      changed = true;
    }
  }
  if (!changed) return true;
  edit.MarkDirty(user, "thread_observations");
  return edit.Commit();
}

}  // namespace syncer
