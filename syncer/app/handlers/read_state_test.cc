// Marking threads read and observed, called as the interface calls them.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proto/handlers/read_state.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

// Drives the mark-as-read, mark-all-read and observation handlers against a real store and checks
// what they leave there. Each test puts threads, messages or a user in, makes a call through one
// of the helpers, and then reads the records back. The `changes_` set of the latest call tells
// which records it wrote, so it has to be looked at before the next call. The threads start from
// one unread pattern, and a test alters the returned copy and puts it again to leave that pattern
// in one respect.
class ReadStateTest : public HandlersTest {
 protected:
  ReadStateTest() : HandlersTest(SignedInUserId()) {}

  // An unread thread in the inbox whose newest message has `sequence`.
  Thread PutUnread(int64_t sequence, int64_t seen = 0) {
    Thread thread;
    thread.set_id(NewId(proto::id::THREAD));
    // Mark-all with `inbox_only` tests just that a position is present, so the value itself does
    // not matter.
    thread.set_inbox_position(5);
    // MarksAllRead passes over a thread whose count is not above zero, so the fixture needs a
    // positive one.
    thread.set_unread_count(2);
    thread.set_seen_message_sequence(seen);
    Thread_InboxRecord* inbox = thread.mutable_inbox_record();
    inbox->set_read_state(Thread::UNREAD);
    inbox->set_new_badge(true);
    inbox->set_read_by_all(true);
    // No sent sequence is set, so the handlers fall back to this plain sequence as the effective
    // one.
    inbox->mutable_snippet_message()->set_sequence(sequence);
    Put(thread);
    return thread;
  }

  Message PutMessage(const std::string& thread_id, int64_t sequence) {
    Message message;
    message.set_id(NewId(proto::id::MESSAGE));
    message.set_thread_id(thread_id);
    // Creation times rise with the sequences (25 gives 25'000), so the newest message by time is
    // also the newest by sequence.
    message.set_created_usec(sequence * 1'000);
    message.set_sequence(sequence);
    Put(message);
    return message;
  }

  bool MarkRead(const std::string& thread_id, int64_t sequence = 0) {
    proto::handlers::ThreadMarkAsRead_Request request;
    request.set_thread_id(thread_id);
    // Zero leaves the field out, which makes the handler work out the newest sequence itself;
    // another value is compared with the seen one directly.
    if (sequence != 0) request.set_seen_message_sequence(sequence);
    proto::handlers::ThreadMarkAsRead_Response response;
    return Call(proto::handlers::THREAD_MARK_AS_READ, request, &response);
  }

  bool MarkAllRead(bool inbox_only) {
    proto::handlers::MarkAllThreadsRead_Request request;
    request.set_inbox_only(inbox_only);
    proto::handlers::MarkAllThreadsRead_Response response;
    return Call(proto::handlers::MARK_ALL_THREADS_READ, request, &response);
  }

  // The observation call has no PbLite codec: it comes in binary.
  bool MarkObserved(const proto::handlers::MarkThreadsAsObserved_Request& request) {
    // A fresh set for each call, so that the ids checked afterwards come from this call alone.
    changes_ = std::make_unique<Changes>(Source_Type_LOCAL);
    std::string response;
    return handlers_.Call(proto::handlers::MARK_THREADS_AS_OBSERVED,
                          request.SerializePartialAsString(), &response, changes_.get(), false);
  }
};

// The thread has no member id, so the handler reads messages: the newest ten are 16 to 25, and
// their maximum becomes the seen sequence. Messages 13 to 15 are above the seen 12 too, but lie
// outside the ten and stay without a read time.
TEST_F(ReadStateTest, MarksAThreadReadUpToItsNewestMessagesReadingOnlyTheLastTen) {
  const Thread thread = PutUnread(25, 12);
  std::vector<Message> messages;
  for (int i = 1; i <= 25; ++i) messages.push_back(PutMessage(thread.id(), i));
  ASSERT_TRUE(MarkRead(thread.id()));

  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_EQ(stored.seen_message_sequence(), 25);
  EXPECT_FALSE(stored.has_unread_count());
  EXPECT_FALSE(stored.inbox_record().has_read_state());
  EXPECT_FALSE(stored.inbox_record().has_new_badge());
  EXPECT_FALSE(stored.inbox_record().has_read_by_all());
  // Field numbers in the order of the handler's MarkDirty calls: seen sequence, unread count,
  // inbox record.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{16, 13, 17}));
  for (const Message& message : messages) {
    const bool read = message.sequence() > 15;  // The last ten, all above what was seen.
    EXPECT_EQ(Stored<Message>(message.id()).has_read_usec(), read) << message.sequence();
    // The read time is stored through MarkChanged, which leaves no field of the message dirty.
    EXPECT_EQ(Stored<Message>(message.id()).dirty_size(), 0);
  }

  // Not above what was seen: nothing is written.
  ASSERT_TRUE(MarkRead(thread.id(), 20));
  EXPECT_TRUE(changes_->ids().empty());
}

TEST_F(ReadStateTest, KeepsARepliedThreadRepliedAndUsesTheSnippetWithoutReadingPermits) {
  Thread thread = PutUnread(9);
  thread.mutable_inbox_record()->set_read_state(Thread::REPLIED);
  thread.set_member_id(NewId(proto::id::THREAD_MEMBER));  // A member without ALL.
  Put(thread);
  // Sequence 30 lies above the snippet's 9, so had the handler read the messages, the seen
  // sequence would become 30 and this one would get a read time.
  const Message message = PutMessage(thread.id(), 30);
  ASSERT_TRUE(MarkRead(thread.id()));
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_EQ(stored.seen_message_sequence(), 9);
  EXPECT_EQ(stored.inbox_record().read_state(), Thread::REPLIED);
  EXPECT_FALSE(stored.inbox_record().has_new_badge());
  EXPECT_FALSE(Stored<Message>(message.id()).has_read_usec());
}

TEST_F(ReadStateTest, RefusesAMissingOrGuestThread) {
  Thread guest = PutUnread(3);
  guest.set_is_guest(true);
  Put(guest);
  // With a sequence given, the handler would need no messages, so the refusal can only come from
  // the lookup or the guest check.
  EXPECT_FALSE(MarkRead(guest.id(), 3));
  EXPECT_FALSE(MarkRead(NewId(proto::id::THREAD), 3));
  EXPECT_FALSE(MarkRead(PutMessage(guest.id(), 1).id(), 3));  // An id of another kind.
}

TEST_F(ReadStateTest, MarksEveryUnreadThreadTheInboxShows) {
  // Every other thread below fails one condition: four are ones the inbox does not show, and the
  // last has its snippet, 7, no higher than its seen sequence.
  const Thread shown = PutUnread(7, 2);
  Thread out_of_inbox = PutUnread(7);
  out_of_inbox.clear_inbox_position();
  Thread deleted = PutUnread(7);
  deleted.set_deleted(true);
  Thread hidden = PutUnread(7);
  hidden.set_notification_level(proto::users::NotificationLevel::HIDDEN);
  Thread not_in_inbox = PutUnread(7);
  not_in_inbox.mutable_notification_settings()->set_show_in_inbox(false);
  for (const Thread* thread : {&out_of_inbox, &deleted, &hidden, &not_in_inbox}) Put(*thread);
  PutUnread(7, 7);  // Seen already: never marked.

  ASSERT_TRUE(MarkAllRead(true));
  EXPECT_EQ(changes_->ids(), std::set<std::string>{shown.id()});
  const Thread stored = Stored<Thread>(shown.id());
  EXPECT_EQ(stored.seen_message_sequence(), 7);
  EXPECT_TRUE(stored.from_mark_all_as_read());
  EXPECT_FALSE(stored.has_unread_count());
  // Unlike marking a single thread, this does not mark the inbox record (17) dirty; the third
  // number is `from_mark_all_as_read`.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{16, 13, 29}));
  ASSERT_EQ(TakeMetrics().size(), 1u);

  ASSERT_TRUE(MarkAllRead(false));
  EXPECT_EQ(changes_->ids(), (std::set<std::string>{out_of_inbox.id(), deleted.id(), hidden.id(),
                                                    not_in_inbox.id()}));
  ASSERT_TRUE(MarkAllRead(false));  // Nothing left unread.
  EXPECT_TRUE(changes_->ids().empty());
  const auto metrics = TakeMetrics();
  // The metric is recorded even by the call that found nothing to mark, so two calls since the
  // last take give two entries.
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[1].name, "mark_all_threads_read");
}

TEST_F(ReadStateTest, RecordsHowFarTheUserObservedUnreadThreads) {
  proto::handlers::MarkThreadsAsObserved_Request request;
  EXPECT_FALSE(MarkObserved(request));  // No user.
  const Thread unread = PutUnread(8);
  Thread seen = PutUnread(8);
  seen.mutable_inbox_record()->set_read_state(Thread::SEEN);
  Put(seen);
  const Thread known = PutUnread(8);
  User user;
  user.set_id(SignedInUserId());
  proto::users::ThreadObservation* observation = user.add_thread_observations();
  // Already observed up to 8, the thread's newest, so naming it in `thread_ids` adds no
  // observation: 8 is not below 8.
  observation->set_thread_id(known.id());
  observation->set_observed_message_sequence(8);
  Put(user);

  request.add_thread_ids(unread.id());
  request.add_thread_ids(seen.id());
  request.add_thread_ids(known.id());
  request.add_thread_ids(NewId(proto::id::THREAD));
  proto::users::ThreadObservation* lower = request.add_thread_observations();
  lower->set_thread_id(known.id());
  // A stored observation never moves backwards: 3 is not above 8, so the entry stays as it was.
  lower->set_observed_message_sequence(3);
  ASSERT_TRUE(MarkObserved(request));
  const User stored = Stored<User>(SignedInUserId());
  ASSERT_EQ(stored.thread_observations_size(), 2);
  EXPECT_EQ(stored.thread_observations(0).observed_message_sequence(), 8);
  EXPECT_EQ(stored.thread_observations(1).thread_id(), unread.id());
  EXPECT_EQ(stored.thread_observations(1).observed_message_sequence(), 8);
  EXPECT_FALSE(stored.thread_observations(1).has_updated_usec());
  // One dirty field for the whole list, however many observations were added or raised.
  EXPECT_EQ(Dirty(stored), std::vector<int>{36});

  // Only a lower sequence for a thread already observed: nothing is written.
  request.clear_thread_ids();
  ASSERT_TRUE(MarkObserved(request));
  EXPECT_TRUE(changes_->ids().empty());
}

}  // namespace
}  // namespace syncer::handlers_test
