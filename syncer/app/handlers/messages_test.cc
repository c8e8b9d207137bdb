// The message handlers, called as the interface calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/handlers/messages.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

// Drives the four message handlers through the fixture's Call and checks what each leaves behind:
// the stored records, their dirty lists, the set of ids written, the metrics and the log. Each
// test first puts a thread and, where needed, messages in the store as if the server had sent
// them, then sends, edits, deletes or likes as user1 and reads the records back. The order of
// calls matters within a test, since later steps build on the annotation marks, counts and likes
// that earlier ones stored. The constant below restates the handler's 30-day lead as 2,592,000
// seconds, so a change to the lead there fails here.
constexpr int64_t kThirtyDaysUsec = int64_t{2'592'000} * 1'000'000;

// Shared steps for the tests. The stored records come back by value, so a test has to read a
// record again after each call to see what that call changed.
class MessagesTest : public HandlersTest {
 protected:
  // A thread as the server sent it, with its document when `with_document`.
  Thread PutThread(int64_t inbox_position = 7, bool with_document = false) {
    Thread thread;
    thread.set_title("Launch plan");
    // A position other than 0, as the default 7 is, lets a send move the thread; with 0 the
    // handler leaves the position alone.
    thread.set_inbox_position(inbox_position);
    return PutNewThread(thread, with_document);
  }

  Message PutMessage(const std::string& thread_id, int64_t created_usec,
                     proto::threads::MessageEnum::Type type = proto::threads::MessageEnum::MESSAGE,
                     const std::string& id = "") {
    Message message;
    // The generated id counts as a server id. A caller wanting an unsent message passes a
    // temporary id, which the search for the newest server message skips.
    message.set_id(id.empty() ? NewId(proto::id::MESSAGE) : id);
    message.set_thread_id(thread_id);
    message.set_type(type);
    // Someone other than user1, the user the handlers act for, so that an author and a sender or
    // liker cannot be confused in the expectations.
    message.set_author_id("user2");
    message.set_created_usec(created_usec);
    message.set_text("Draft is ready for review");
    Put(message);
    return message;
  }

  // Sends `fields` into the thread, in the annotation when one is given; the new message's id.
  std::string Send(const std::string& thread_id, const std::string& annotation_id = "",
                   const Message& fields = Message()) {
    proto::handlers::SendMessage_Request request;
    *request.mutable_message() = fields;
    // Set after the copy, which would otherwise overwrite the thread id with whatever `fields`
    // holds.
    request.mutable_message()->set_thread_id(thread_id);
    if (!annotation_id.empty()) request.set_annotation_id(annotation_id);
    proto::handlers::SendMessage_Response response;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function that
    // returns a value. A failed send therefore still returns, and the test goes on with the id it
    // got.
    EXPECT_TRUE(Call(proto::handlers::SEND_MESSAGE, request, &response));
    return response.message_id();
  }

  // Hands back the handler's own result instead of expecting success, since a delete can report
  // failure although the message has been marked deleted.
  bool Delete(const std::string& message_id) {
    proto::handlers::DeleteMessage_Request request;
    request.set_message_id(message_id);
    proto::handlers::DeleteMessage_Response response;
    return Call(proto::handlers::DELETE_MESSAGE, request, &response);
  }

  // The ids changed by the latest call alone: after a second reply, for example, the set no longer
  // holds the first one.
  std::set<std::string> Written() { return changes_->ids(); }

  int CommentCount(const std::string& document_id, const std::string& annotation_id) {
    const Document document = Stored<Document>(document_id);
    for (const auto& entry : document.annotation_metadatas().metadatas()) {
      if (entry.annotation_id() == annotation_id) return entry.message_count();
    }
    // Distinguishes an annotation the document has no entry for from one whose count has dropped
    // to 0.
    return -1;
  }
};

TEST_F(MessagesTest, SendsAChatMessageAndMovesItsThreadUpTheInbox) {
  Thread thread = PutThread();
  // The unread count and the three inbox fields are filled beforehand because the send has to
  // clear them; on a fresh thread the checks below would pass even if it cleared nothing.
  thread.set_unread_count(3);
  thread.mutable_inbox_record()->set_new_badge(true);
  thread.mutable_inbox_record()->set_read_by_all(true);
  thread.mutable_inbox_record()->add_read_user_ids("user2");
  Put(thread);
  PutMessage(thread.id(), 1'000);
  // A message still unsent is no message the server has dated.
  PutMessage(thread.id(), 2'000, proto::threads::MessageEnum::MESSAGE,
             ID::NewTempId(proto::id::MESSAGE));

  Message fields;
  fields.set_text("On my way");
  const std::string id = Send(thread.id(), "", fields);

  const Message sent = Stored<Message>(id);
  EXPECT_EQ(sent.type(), proto::threads::MessageEnum::MESSAGE);
  EXPECT_EQ(sent.thread_id(), thread.id());
  EXPECT_EQ(sent.root_id(), thread.id());
  EXPECT_EQ(sent.author_id(), "user1");
  // A sent message is dated 30 days ahead of the clock, so it sorts after messages the server has
  // already dated.
  EXPECT_EQ(sent.created_usec(), kNow + kThirtyDaysUsec);
  EXPECT_EQ(sent.text(), "On my way");
  // A chat message must not even get an empty annotation: deleting a message uses the annotation's
  // presence to tell a comment from plain chat.
  EXPECT_FALSE(sent.has_annotation());

  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_TRUE(stored.sending_messages());
  // The order follows the handler, which marks sending_messages first and inbox_record only once
  // it has moved a position other than 0.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{Thread::kSendingMessagesFieldNumber,
                                             Thread::kInboxRecordFieldNumber}));
  EXPECT_EQ(stored.inbox_position(), sent.created_usec());
  // Presence is checked, not the value, since a count set to 0 would read the same as a cleared
  // one.
  EXPECT_FALSE(stored.has_unread_count());
  EXPECT_EQ(stored.inbox_record().snippet_message().id(), id);
  EXPECT_EQ(stored.inbox_record().read_state(), Thread::REPLIED);
  EXPECT_FALSE(stored.inbox_record().has_new_badge());
  EXPECT_FALSE(stored.inbox_record().has_read_by_all());
  EXPECT_EQ(stored.inbox_record().read_user_ids_size(), 0);
  EXPECT_EQ(Written(), (std::set<std::string>{id, thread.id()}));

  const auto times = handlers_.sent_message_times();
  ASSERT_EQ(times.count(thread.id()), 1u);
  // The list is read newest first: the temporary message at 2,000 is passed over and the one at
  // 1,000 is taken. The message being sent isn't a candidate, as the read comes before it is
  // created.
  EXPECT_EQ(times.at(thread.id()).last_message_usec, 1'000);
  EXPECT_EQ(times.at(thread.id()).sent_usec, kNow);
}

TEST_F(MessagesTest, KeepsAThreadOutOfTheInboxAndSendsIntoAThreadNotStored) {
  // Position 0 is what keeps a thread out of the inbox, and sending must not bring it in.
  const Thread hidden = PutThread(0);
  Send(hidden.id());
  const Thread stored = Stored<Thread>(hidden.id());
  EXPECT_EQ(stored.inbox_position(), 0);
  // The inbox record still gets the new snippet and read state, but without a moved position it
  // isn't marked dirty.
  EXPECT_EQ(Dirty(stored), std::vector<int>{Thread::kSendingMessagesFieldNumber});

  // With no thread record the handler skips all the thread and document updates and still commits
  // the message, so the message is the single record written.
  const std::string missing = NewId(proto::id::THREAD);
  const std::string id = Send(missing);
  EXPECT_EQ(Stored<Message>(id).thread_id(), missing);
  EXPECT_EQ(Written(), std::set<std::string>{id});
  // The presence entry is made even for a thread with no messages: the first read finds 0 ids,
  // fewer than its limit of 16, so the search ends with 0.
  EXPECT_EQ(handlers_.sent_message_times().at(missing).last_message_usec, 0);
}

TEST_F(MessagesTest, ShowsALonePictureInline) {
  const Thread thread = PutThread();
  // Both conditions are needed: one file without a thumbnail stays as it is, and so do two files
  // that each have one.
  const struct {
    int files;
    bool thumbnails;
    bool inline_shown;
  } kCases[] = {{1, true, true}, {1, false, false}, {2, true, false}};
  for (const auto& c : kCases) {
    Message fields;
    for (int i = 0; i < c.files; ++i) {
      Message_File* file = fields.add_files();
      file->set_name("photo.png");
      if (c.thumbnails) file->mutable_thumbnail()->set_hash("f00d");
    }
    const Message sent = Stored<Message>(Send(thread.id(), "", fields));
    for (const Message_File& file : sent.files()) {
      EXPECT_EQ(file.display_inline(), c.inline_shown) << c.files << " " << c.thumbnails;
    }
  }
}

// Of a section annotation's comments the newest is marked last, so that the thread shows it;
// the document counts them.
TEST_F(MessagesTest, KeepsTheNewestCommentOfASectionAnnotationMarkedAndCounted) {
  // The document is needed here, because the comment counts are kept on it and a thread without
  // one gets no count.
  const Thread thread = PutThread(7, true);
  const std::string annotation = NewId(proto::id::SECTION);
  // The first comment brings the annotation's details with it. The handler adds the id, the mark
  // and the creator to them without dropping what the caller filled in.
  Message fields;
  fields.mutable_annotation()->add_author_ids("user1");
  fields.mutable_annotation()->mutable_snippet();
  const std::string first = Send(thread.id(), annotation, fields);
  Message first_comment = Stored<Message>(first);
  EXPECT_EQ(first_comment.annotation().id(), annotation);
  EXPECT_TRUE(first_comment.annotation().is_last_for_annotation());
  EXPECT_EQ(first_comment.annotation().creator_user_id(), "user1");
  // The document had no entry for this annotation, so the send adds one that starts at 1.
  EXPECT_EQ(CommentCount(thread.document_id(), annotation), 1);
  EXPECT_EQ(Dirty(Stored<Document>(thread.document_id())),
            std::vector<int>{Document::kAnnotationMetadatasFieldNumber});
  // Only a chat message counts for the messaging presence.
  EXPECT_EQ(handlers_.sent_message_times().count(thread.id()), 0u);

  // Sent without any annotation fields: the author ids and snippet checked below can only come
  // from the copy the handler takes of the newest comment's annotation.
  const std::string second = Send(thread.id(), annotation);
  const Message second_comment = Stored<Message>(second);
  first_comment = Stored<Message>(first);
  EXPECT_TRUE(second_comment.annotation().is_last_for_annotation());
  EXPECT_EQ(second_comment.annotation().creator_user_id(), "user1");
  EXPECT_EQ(second_comment.annotation().author_ids_size(), 1);
  EXPECT_TRUE(second_comment.annotation().has_snippet());
  EXPECT_FALSE(first_comment.annotation().is_last_for_annotation());
  // The id number dates from the message's creation here; losing the mark adds the annotation's
  // number after it.
  EXPECT_EQ(Dirty(first_comment),
            (std::vector<int>{Message::kIdFieldNumber, Message::kAnnotationFieldNumber}));
  // The handler reads the annotation's list before the new comment is stored, finds 1 and adds 1.
  EXPECT_EQ(CommentCount(thread.document_id(), annotation), 2);
  // The thread's list holds just the comment marked last, so a mark left on the first one would
  // show both.
  EXPECT_EQ(List("Message/" + thread.id()), std::vector<std::string>{second});

  // Deleting the newest hands the mark back.
  ASSERT_TRUE(Delete(second));
  first_comment = Stored<Message>(first);
  EXPECT_TRUE(first_comment.annotation().is_last_for_annotation());
  // The deletion is committed before the list is read again, so the list already has its final
  // length of 1 and nothing is subtracted.
  EXPECT_EQ(CommentCount(thread.document_id(), annotation), 1);
  EXPECT_EQ(List("Message/" + thread.id()), std::vector<std::string>{first});
}

// An edit leaves the annotation's marks and counts as they are: the edited comment is still one
// of its comments.
TEST_F(MessagesTest, EditsACommentWithoutTouchingItsAnnotation) {
  const Thread thread = PutThread(7, true);
  const std::string annotation = NewId(proto::id::SECTION);
  const std::string first = Send(thread.id(), annotation);
  const std::string second = Send(thread.id(), annotation);
  const Message first_before = Stored<Message>(first);

  // Covers the comment that carries the mark and then the one that doesn't; neither edit may move
  // it.
  for (const std::string& edited : {second, first}) {
    proto::handlers::UpdateMessage_Request request;
    request.set_message_id(edited);
    request.mutable_message()->set_text("Ship it on Friday");
    request.mutable_message()->mutable_mentions()->add_user_ids("user2");
    proto::handlers::UpdateMessage_Response response;
    ASSERT_TRUE(Call(proto::handlers::UPDATE_MESSAGE, request, &response));
    // Neither the thread, the document nor the other comment is written by an edit.
    EXPECT_EQ(Written(), std::set<std::string>{edited});
    const Message stored = Stored<Message>(edited);
    EXPECT_EQ(stored.text(), "Ship it on Friday");
    EXPECT_EQ(stored.mentions().user_ids_size(), 1);
    // Only the last number is compared, because these messages were created here and already have
    // earlier entries in their dirty lists.
    EXPECT_EQ(stored.dirty(stored.dirty_size() - 1), Message::kEditMessageBundleFieldNumber);
  }
  EXPECT_TRUE(Stored<Message>(second).annotation().is_last_for_annotation());
  EXPECT_FALSE(Stored<Message>(first).annotation().is_last_for_annotation());
  EXPECT_EQ(CommentCount(thread.document_id(), annotation), 2);
  EXPECT_EQ(List("Message/" + thread.id()), std::vector<std::string>{second});
}

TEST_F(MessagesTest, MarksAMessageWithRepliesUntilItsLastReplyGoes) {
  const Thread thread = PutThread();
  const Message replied = PutMessage(thread.id(), 1'000);
  const std::string first = Send(thread.id(), replied.id());
  Message stored = Stored<Message>(replied.id());
  EXPECT_TRUE(stored.has_replies());
  // has_replies is written to the store but adds no dirty number, unlike a comment's annotation
  // mark.
  EXPECT_TRUE(Dirty(stored).empty());
  EXPECT_EQ(Stored<Message>(first).annotation().id(), replied.id());
  // The last-comment mark belongs to section annotations; replies never receive it from a send.
  EXPECT_FALSE(Stored<Message>(first).annotation().is_last_for_annotation());

  const std::string second = Send(thread.id(), replied.id());
  // The replied-to message is absent: the second reply finds an earlier one, copies its annotation
  // and has no reason to set has_replies again.
  EXPECT_EQ(Written(), (std::set<std::string>{second, thread.id()}));
  ASSERT_TRUE(Delete(first));
  // One reply is still listed after this deletion, so the handler stops before loading the
  // replied-to message.
  EXPECT_EQ(Written(), std::set<std::string>{first});
  EXPECT_TRUE(Stored<Message>(replied.id()).has_replies());

  ASSERT_TRUE(Delete(second));
  // The call commits twice, first the deletion and then the cleared has_replies, and both records
  // appear among its changes.
  EXPECT_EQ(Written(), (std::set<std::string>{second, replied.id()}));
  stored = Stored<Message>(replied.id());
  EXPECT_FALSE(stored.has_replies());
  EXPECT_TRUE(Dirty(stored).empty());
}

// The message is deleted either way; without its thread the call still fails. Once deleted, it
// takes no edit.
TEST_F(MessagesTest, DeletesAChatMessage) {
  // Without the thread, the deletion is committed first and the follow-up then fails to find the
  // thread, which makes the whole call return false.
  for (bool thread_stored : {true, false}) {
    const std::string thread_id =
        thread_stored ? PutThread().id() : std::string(NewId(proto::id::THREAD));
    const Message message = PutMessage(thread_id, 1'000);
    EXPECT_EQ(Delete(message.id()), thread_stored);
    proto::handlers::UpdateMessage_Request edit;
    edit.set_message_id(message.id());
    edit.mutable_message()->set_text("Never mind");
    proto::handlers::UpdateMessage_Response response;
    // Cleared so that the line looked for below must come from this edit.
    Logs()->Clear();
    EXPECT_FALSE(Call(proto::handlers::UPDATE_MESSAGE, edit, &response));
    EXPECT_TRUE(changes_->empty());
    EXPECT_TRUE(Logs()->Contains("Not editing message " + message.id() + ": it was deleted"));
    const Message stored = Stored<Message>(message.id());
    EXPECT_TRUE(stored.deleted());
    EXPECT_EQ(stored.text(), message.text());
    // The edit's own number is absent as well, because the handler turns the edit down before it
    // touches the record.
    EXPECT_EQ(Dirty(stored), std::vector<int>{Message::kDeletedFieldNumber});
    EXPECT_TRUE(List("Message/" + thread_id).empty());
  }
}

TEST_F(MessagesTest, TogglesTheUsersLikes) {
  const Thread thread = PutThread();
  const Message message = PutMessage(thread.id(), 1'000);
  // The steps are cumulative, each toggling the likes the one before left: added, turned off,
  // turned on, joined by a second emoji, then a request that changes nothing. Reordering them
  // changes the expected results.
  const struct {
    std::optional<bool> liked;
    std::optional<std::string> emoji;
    int likes;  // After the call.
    bool thumbs_up_liked;
    bool recorded;
    bool written;
  } kCases[] = {
      {std::nullopt, std::nullopt, 1, true, true, true},    // A new like.
      {std::nullopt, std::nullopt, 1, false, false, true},  // Flipped back.
      {true, std::nullopt, 1, true, true, true},            // Set as asked.
      {std::nullopt, "tada", 2, true, true, true},          // A like of another emoji.
      {false, "rocket", 2, true, false, false},             // No such like to take back.
  };
  int step = 0;
  int writes = 0;
  for (const auto& c : kCases) {
    ++step;
    // Gives every step its own time, so that a like's updated_usec tells which step last changed
    // it.
    clock_.Advance(std::chrono::seconds(1));
    proto::handlers::ToggleMessageLike_Request request;
    request.set_message_id(message.id());
    if (c.liked) request.set_liked(*c.liked);
    if (c.emoji) request.set_emoji_name(*c.emoji);
    proto::handlers::ToggleMessageLike_Response response;
    ASSERT_TRUE(Call(proto::handlers::TOGGLE_MESSAGE_LIKE, request, &response)) << step;
    EXPECT_EQ(!changes_->empty(), c.written) << step;
    // Counts the steps that wrote, 4 by the end, which is the length expected of the dirty list
    // below.
    writes += c.written;

    const Message stored = Stored<Message>(message.id());
    ASSERT_EQ(stored.like_bundle().likes_size(), c.likes) << step;
    // New likes are appended, so the first one stays at index 0 when the second emoji joins it.
    const proto::feedback::LikeState& thumbs_up = stored.like_bundle().likes(0);
    EXPECT_EQ(thumbs_up.user_id(), "user1");
    EXPECT_EQ(thumbs_up.emoji_name(), "thumbsup");
    // The handler adds a new like without setting `liked`, so step 1 also relies on that field
    // reading true by default.
    EXPECT_EQ(thumbs_up.liked(), c.thumbs_up_liked) << step;
    // The like made here names its emoji; a toggle without one goes back to the default.
    EXPECT_EQ(thumbs_up.has_emoji_name(), step == 1) << step;
    // Not de-duplicated: every change adds its number.
    EXPECT_EQ(Dirty(stored), std::vector<int>(writes, Message::kLikeBundleFieldNumber)) << step;

    const std::vector<RecordedMetric> metrics = TakeMetrics();
    // Un-liking in step 2 writes the message but records no metric; step 5 returns before either.
    ASSERT_EQ(metrics.size(), c.recorded ? 1u : 0u) << step;
    if (c.recorded) {
      EXPECT_EQ(metrics[0].name, "client_like_message");
      // The author is the one who wrote the message, user2, not the user who likes it.
      EXPECT_EQ(metrics[0].labels,
                (std::map<std::string, std::string>{{"author_id", "user2"},
                                                    {"message_id", message.id()},
                                                    {"message_type", "message"},
                                                    {"thread_id", thread.id()}}));
    }
  }
  // The second like was added in step 4, 4 seconds after the start. Step 5 moved the clock on to 5
  // seconds but left that like untouched.
  EXPECT_EQ(Stored<Message>(message.id()).like_bundle().likes(1).updated_usec(), kNow + 4'000'000);
}

TEST_F(MessagesTest, LikesOnlyChatMessagesAndDocumentEdits) {
  const Thread thread = PutThread();
  // The handler accepts two message types and returns false for others before changing the record,
  // so the refused message keeps no likes.
  const struct {
    proto::threads::MessageEnum::Type type;
    bool liked;
  } kCases[] = {{proto::threads::MessageEnum::MESSAGE, true},
                {proto::threads::MessageEnum::EDIT_DOCUMENT, true},
                {proto::threads::MessageEnum::RENAME_THREAD, false}};
  for (const auto& c : kCases) {
    const Message message = PutMessage(thread.id(), 1'000, c.type);
    proto::handlers::ToggleMessageLike_Request request;
    request.set_message_id(message.id());
    proto::handlers::ToggleMessageLike_Response response;
    EXPECT_EQ(Call(proto::handlers::TOGGLE_MESSAGE_LIKE, request, &response), c.liked) << c.type;
    EXPECT_EQ(Stored<Message>(message.id()).like_bundle().likes_size(), c.liked ? 1 : 0);
  }
  const std::vector<RecordedMetric> metrics = TakeMetrics();
  // Taken once after the loop: the two accepted likes each recorded a metric and the refused one
  // did not.
  ASSERT_EQ(metrics.size(), 2u);
  // The label is the enum value's name, EDIT_DOCUMENT, in lower case.
  EXPECT_EQ(metrics[1].labels.at("message_type"), "edit_document");
}

}  // namespace
}  // namespace syncer::handlers_test
