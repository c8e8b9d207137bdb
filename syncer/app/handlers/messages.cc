// The message handlers: sending, editing, deleting and liking chat messages and document
// comments, each one local edit. Comments and replies are grouped by the message's annotation,
// whose id names either a section annotation (a comment thread on part of a document) or, for a
// reply, the message replied to. Beside the message itself they keep three things in step: the
// one message of a section annotation marked last for it (the one the thread's message list
// shows), the replied-to message's has_replies, and the per-annotation message counts on the
// thread's document.
#include <algorithm>
#include <cctype>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proto/handlers/messages.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// A message sent here is dated this far ahead until the server dates it, so that it sorts after
// every message the server has dated in the lists ordered by created_usec.
constexpr int64_t kSentMessageLeadUsec = int64_t{30} * 24 * 60 * 60 * 1'000'000;
// The newest messages read at first when looking for the newest one with a server id; unsent
// messages are few, so one read almost always suffices.
constexpr size_t kNewestMessageProbe = 16;

std::string AnnotationList(const std::string& annotation_id) {
  return "Message/annotation/" + annotation_id;
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

namespace handlers {

std::span<const HandlerEntry> MessageHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::SendMessage>(proto::handlers::SEND_MESSAGE),
      Entry<&Handlers::ToggleMessageLike>(proto::handlers::TOGGLE_MESSAGE_LIKE),
      Entry<&Handlers::DeleteMessage>(proto::handlers::DELETE_MESSAGE),
      Entry<&Handlers::UpdateMessage>(proto::handlers::UPDATE_MESSAGE),
  };
  return kEntries;
}

}  // namespace handlers

bool Handlers::SendMessage(const proto::handlers::SendMessage_Request& request,
                           proto::handlers::SendMessage_Response* response, Changes* changes) {
  const Message& message = request.message();
  CHECK_OR_RETURN_FALSE(message.has_thread_id());
  const std::string& thread_id = message.thread_id();
  const std::string& annotation_id = request.annotation_id();
  const int64_t now = clock_->NowMicros();

  // A chat message (not a comment or reply) is remembered for the messaging presence whatever
  // the write then does. The store is read first: lock_ is never held while it is.
  if (annotation_id.empty()) {
    const int64_t last_message_usec = NewestServerMessageUsec(thread_id);
    Lock lock(&lock_);
    sent_message_times_[thread_id] = SentMessage{last_message_usec, now};
  }

  LocalEdit edit(database_->storage(), changes);
  Message* sent = edit.Create(message);
  sent->set_type(proto::threads::MessageEnum::MESSAGE);
  sent->set_root_id(thread_id);
  sent->set_created_usec(now + kSentMessageLeadUsec);
  sent->set_author_id(user_id_);
  response->set_message_id(sent->id());
  // A lone picture shows in the message itself.
  if (sent->files_size() == 1 && sent->files(0).has_thumbnail()) {
    sent->mutable_files(0)->set_display_inline(true);
  }

  int annotation_count = 0;
  if (!annotation_id.empty()) {
    const bool section_annotation = !ID::IsMessageId(annotation_id);
    std::vector<std::string> ids;
    database_->index()->Read(AnnotationList(annotation_id), &ids);
    annotation_count = static_cast<int>(ids.size());
    Message* newest = ids.empty() ? nullptr : edit.Find<Message>(ids.back(), false);
    if (newest == nullptr) {
      Message_Annotation* annotation = sent->mutable_annotation();
      annotation->set_id(annotation_id);
      if (section_annotation) {
        annotation->set_is_last_for_annotation(true);
        annotation->set_creator_user_id(user_id_);
      } else if (ids.empty()) {
        if (Message* replied = edit.Find<Message>(annotation_id, false); replied != nullptr) {
          replied->set_has_replies(true);
          edit.MarkChanged(replied);
        }
      }
    } else {
      *sent->mutable_annotation() = newest->annotation();
      sent->mutable_annotation()->clear_is_last_for_annotation();
      if (section_annotation) {
        // The newest comment is the one the thread's message list shows.
        sent->mutable_annotation()->set_is_last_for_annotation(true);
        if (newest->annotation().is_last_for_annotation()) {
          newest->mutable_annotation()->clear_is_last_for_annotation();
          edit.MarkDirty(newest, "annotation");
        }
      }
    }
    if (request.is_feedback_sticker_response()) {
      sent->mutable_annotation()->set_is_feedback_sticker_response(true);
    }
  }

  Thread* thread = edit.Find<Thread>(thread_id, true);
  if (thread != nullptr) {
    thread->set_sending_messages(true);
    edit.MarkDirty(thread, "sending_messages");
    Thread_InboxRecord* inbox = thread->mutable_inbox_record();
    *inbox->mutable_snippet_message() = *sent;
    inbox->set_read_state(Thread::REPLIED);
    inbox->clear_new_badge();
    inbox->clear_read_by_all();
    inbox->clear_read_user_ids();
    thread->clear_unread_count();
    if (thread->inbox_position() != 0) {
      thread->set_inbox_position(sent->created_usec());
      // The service takes the moved position with the inbox record's number.
      edit.MarkDirty(thread, "inbox_record");
    }
    if (!annotation_id.empty()) {
      UpdateAnnotationMetadata(&edit, *thread, *sent, annotation_count, +1);
    }
  }

  metrics_->RecordMetric("client_send_message",
                         {{"annotation_id", annotation_id}, {"thread_id", thread_id}});
  return edit.Commit();
}

bool Handlers::UpdateAnnotationMetadata(LocalEdit* edit, const Thread& thread,
                                        const Message& message, int count, int delta) {
  if (thread.document_id().empty()) return false;
  Document* document = edit->Find<Document>(thread.document_id(), true);
  if (document == nullptr) return false;
  const std::string& annotation_id = message.annotation().id();
  const auto& metadatas = document->annotation_metadatas().metadatas();
  for (int i = 0; i < metadatas.size(); ++i) {
    if (metadatas[i].annotation_id() != annotation_id) continue;
    document->mutable_annotation_metadatas()->mutable_metadatas(i)->set_message_count(count +
                                                                                      delta);
    edit->MarkDirty(document, "annotation_metadatas");
    return true;
  }
  if (delta != 1) return false;
  proto::threads::AnnotationMetadata* entry =
      document->mutable_annotation_metadatas()->add_metadatas();
  entry->set_annotation_id(annotation_id);
  entry->set_message_count(1);
  edit->MarkDirty(document, "annotation_metadatas");
  return true;
}

int64_t Handlers::NewestServerMessageUsec(const std::string& thread_id) {
  const std::string list = "Message/" + thread_id;
  // From the end of the list only, so that a long thread costs no more than a short one.
  for (size_t limit = kNewestMessageProbe;; limit *= 4) {
    std::vector<std::string> ids;  // Newest first.
    database_->index()->Read(list, Index::End::kLast, limit, &ids);
    for (const std::string& id : ids) {
      if (ID::IsTempId(id)) continue;
      Message newest;
      return database_->storage()->Read(id, &newest, false) ? newest.created_usec() : 0;
    }
    if (ids.size() < limit) return 0;
  }
}

bool Handlers::DeleteMessage(const proto::handlers::DeleteMessage_Request& request,
                             proto::handlers::DeleteMessage_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Message* message = edit.Find<Message>(request.message_id(), false);
  if (message == nullptr) return false;
  message->set_deleted(true);
  edit.MarkDirty(message, "deleted");
  // Stored first, so that the annotation's list no longer holds it.
  if (!edit.Commit()) return false;
  return UpdateAnnotationAfterMessageChange(&edit, *message);
}

bool Handlers::UpdateAnnotationAfterMessageChange(LocalEdit* edit, const Message& message) {
  const std::string annotation_id = message.annotation().id();
  if (ID::IsMessageId(annotation_id)) {
    // A reply: the replied-to message keeps has_replies while any reply is left.
    if (database_->index()->HasEntries(AnnotationList(annotation_id))) return true;
    Message* replied = edit->Find<Message>(annotation_id, true);
    if (replied == nullptr) return false;
    replied->clear_has_replies();
    edit->MarkChanged(replied);
    return edit->Commit();
  }
  Thread* thread = edit->Find<Thread>(message.thread_id(), true);
  if (thread == nullptr) return false;
  // A plain chat message belongs to no annotation; there is nothing to keep in step.
  if (!message.has_annotation()) return true;
  std::vector<std::string> ids;
  database_->index()->Read(AnnotationList(annotation_id), &ids);
  if (ids.empty()) return true;
  Message* newest = edit->Find<Message>(ids.back(), true);
  if (newest == nullptr) return false;
  if (message.annotation().is_last_for_annotation()) {
    *newest->mutable_annotation() = message.annotation();
  }
  newest->mutable_annotation()->set_is_last_for_annotation(true);
  edit->MarkDirty(newest, "annotation");
  UpdateAnnotationMetadata(edit, *thread, message, static_cast<int>(ids.size()), 0);
  return edit->Commit();
}

bool Handlers::UpdateMessage(const proto::handlers::UpdateMessage_Request& request,
                             proto::handlers::UpdateMessage_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Message* message = edit.Find<Message>(request.message_id(), false);
  if (message == nullptr) return false;
  // A deleted message takes no edit: one answered here would show nowhere, and the deletion that
  // the service keeps would outlive it.
  if (message->deleted()) {
    LOG(ERROR) << "Not editing message " << message->id() << ": it was deleted";
    return false;
  }
  message->set_text(request.message().text());
  *message->mutable_mentions() = request.message().mentions();
  // An edit is uploaded as an edit of the message, whatever changed.
  edit.MarkDirty(message, "edit_message_bundle");
  // The edited message stays where it was in its annotation: the annotation's bookkeeping is
  // left as it is.
  return edit.Commit();
}

bool Handlers::ToggleMessageLike(const proto::handlers::ToggleMessageLike_Request& request,
                                 proto::handlers::ToggleMessageLike_Response* response,
                                 Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Message* message = edit.Find<Message>(request.message_id(), true);
  if (message == nullptr) return false;
  if (message->type() != proto::threads::MessageEnum::MESSAGE &&
      message->type() != proto::threads::MessageEnum::EDIT_DOCUMENT) {
    return false;
  }
  const std::string& emoji_name = request.emoji_name();  // "thumbsup" when absent.
  const auto& likes = message->like_bundle().likes();
  const auto mine = std::find_if(likes.begin(), likes.end(), [&](const auto& like) {
    return like.user_id() == user_id_ && like.emoji_name() == emoji_name;
  });
  bool liked = true;
  if (mine != likes.end()) {
    proto::feedback::LikeState* like =
        message->mutable_like_bundle()->mutable_likes(static_cast<int>(mine - likes.begin()));
    liked = request.has_liked() ? request.liked() : !like->liked();
    like->set_liked(liked);
    if (request.has_emoji_name()) {
      like->set_emoji_name(request.emoji_name());
    } else {
      like->clear_emoji_name();
    }
    like->set_updated_usec(clock_->NowMicros());
  } else {
    // Taking back a like that is not there leaves the message as it is.
    if (request.has_liked() && !request.liked()) return true;
    proto::feedback::LikeState* like = message->mutable_like_bundle()->add_likes();
    like->set_user_id(user_id_);
    like->set_updated_usec(clock_->NowMicros());
    like->set_emoji_name(emoji_name);
  }
  edit.MarkDirty(message, "like_bundle");
  if (liked) {
    metrics_->RecordMetric(
        "client_like_message",
        {{"author_id", message->author_id()},
         {"message_id", request.message_id()},
         {"message_type", LowerCase(proto::threads::MessageEnum_Type_Name(message->type()))},
         {"thread_id", message->thread_id()}});
  }
  return edit.Commit();
}

}  // namespace syncer
