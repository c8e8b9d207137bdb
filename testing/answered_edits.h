// What a client was told it had saved, for the stress tests that check none of it is lost: the
// edits whose handler calls were answered with success, and what each must have left on the
// stand-in service, and in a store in step with it, once the client has uploaded everything.
// A call that was sent but not answered with success (its process was killed, or it was
// refused) may or may not have landed, so each check takes what the last answered call left or
// what any later sent one did. Also the mentions that those tests give their message edits.
#ifndef TESTING_ANSWERED_EDITS_H_
#define TESTING_ANSWERED_EDITS_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "testing/stand_in_service.h"

namespace syncer::testing {

// The mentions of a message edit, from `pick`, a random number of the run: none, which clears
// those the message had, or one or two of a few users, at times with the whole thread notified.
// Every edit sets the message's mentions, so from one edit to the next they are added, changed
// or cleared.
inline proto::threads::Mentions MentionsFor(uint32_t pick) {
  static constexpr const char* kUserIds[] = {"menAEbeatri", "menAEcarlos", "menAEdanuta"};
  proto::threads::Mentions mentions;
  const uint32_t users = pick % 3;
  pick /= 3;
  for (uint32_t n = 0; n < users; ++n, pick /= std::size(kUserIds)) {
    mentions.add_user_ids(kUserIds[pick % std::size(kUserIds)]);
  }
  if (users > 0 && pick % 2 == 0) {
    proto::threads::Mentions::Notifier* everyone = mentions.add_notifiers();
    everyone->set_type(proto::threads::Mentions::Notifier::EVERYONE);
    everyone->set_start(0);
    everyone->set_length(4);
  }
  return mentions;
}

struct AnsweredEdits {
  // A message's text and mentions as one call sent them.
  struct MessageVersion {
    std::string text;
    proto::threads::Mentions mentions;

    bool HeldBy(const Message& message) const {
      return message.text() == text && SameMentions(message.mentions(), mentions);
    }
    std::string Describe() const { return Describe(text, mentions); }

    static bool SameMentions(const proto::threads::Mentions& a, const proto::threads::Mentions& b) {
      return a.SerializePartialAsString() == b.SerializePartialAsString();
    }
    static std::string Describe(const std::string& text, const proto::threads::Mentions& mentions) {
      const std::string listed = mentions.ShortDebugString();
      return "\"" + text + "\"" + (listed.empty() ? "" : " mentioning {" + listed + "}");
    }
  };

  // A document as CREATE_DOCUMENT made it: its thread, the document record that the thread
  // names, and a link to the thread in the folder.
  struct Document {
    std::string thread_id;  // The temporary id that the call answered.
    std::string title;
    std::string folder_id;  // As the call named it.
  };
  // A paragraph that UPDATE_FROM_EDITOR wrote into a document.
  struct Paragraph {
    std::string text;
    std::string thread_id;  // The document's thread, as the test knew it when it wrote.
  };

  // A message that SEND_MESSAGE answered, and the edits (UPDATE_MESSAGE) and deletions
  // (DELETE_MESSAGE) of it sent since.
  struct SentMessage {
    enum class Deletion {
      kNone,      // None sent, or none that may have landed.
      kMaybe,     // Sent, and not answered with success.
      kAnswered,  // Answered with success: the message takes no edit after it.
    };
    std::string temp_id;  // As the call answered it.
    // Its text, then the text and mentions of every edit sent while it was not known deleted, in
    // order, and how many of them had been sent when the last answered one was.
    std::vector<MessageVersion> versions;
    size_t versions_answered = 1;
    Deletion deletion = Deletion::kNone;
    std::vector<std::string> edited_after_deletion;  // Texts answered, wrongly, after it.
  };

  std::vector<SentMessage> messages;          // In the order sent.
  std::map<std::string, Paragraph> sections;  // By temporary id.
  std::vector<std::string> folders;           // Temporary ids.
  std::vector<Document> documents;
  // Every title sent for the client's own thread, in order, and how many of them had been sent
  // when the last answered one was. A later one, sent but unanswered, may have arrived too.
  std::vector<std::string> titles;
  size_t titles_answered = 0;

  void MessageSent(const std::string& temp_id, const std::string& text) {
    SentMessage& sent = messages.emplace_back();
    sent.temp_id = temp_id;
    sent.versions = {{text, {}}};
  }
  // Before an edit of messages[i] is sent, and once it was answered with success.
  void EditSending(size_t i, const MessageVersion& edit) {
    if (messages[i].deletion != SentMessage::Deletion::kAnswered) {
      messages[i].versions.push_back(edit);
    }
  }
  void EditAnswered(size_t i, const MessageVersion& edit) {
    SentMessage& message = messages[i];
    if (message.deletion == SentMessage::Deletion::kAnswered) {
      message.edited_after_deletion.push_back(edit.text);
      return;
    }
    message.versions_answered = message.versions.size();
    // The message was not deleted when the edit was taken, and no deletion sent before it can
    // land after it.
    message.deletion = SentMessage::Deletion::kNone;
  }
  // Before a deletion of messages[i] is sent, and once it was answered with success.
  void DeletionSending(size_t i) {
    if (messages[i].deletion == SentMessage::Deletion::kNone) {
      messages[i].deletion = SentMessage::Deletion::kMaybe;
    }
  }
  void DeletionAnswered(size_t i) { messages[i].deletion = SentMessage::Deletion::kAnswered; }

  // One line for each answered edit that `service` does not hold; `thread_id` is the thread
  // whose titles were sent.
  std::vector<std::string> MissingOn(StandInService* service, const std::string& thread_id) const {
    std::vector<std::string> missing;
    for (const SentMessage& sent : messages) {
      for (const std::string& lack : MissingOf(service, sent)) missing.push_back(lack);
    }
    for (const std::string& temp_id : folders) {
      if (dynamic_cast<const Folder*>(Find(service, temp_id).get()) == nullptr) {
        missing.push_back("folder " + temp_id);
      }
    }
    for (const Document& document : documents) {
      for (const std::string& lack : MissingOf(service, document)) {
        missing.push_back(lack + " of document " + document.title);
      }
    }
    for (const auto& [temp_id, paragraph] : sections) {
      const auto held = Find(service, temp_id);
      const auto* section = dynamic_cast<const Section*>(held.get());
      const auto thread = Find(service, paragraph.thread_id);
      const auto* in = dynamic_cast<const Thread*>(thread.get());
      if (section == nullptr || section->content().text().text() != paragraph.text ||
          in == nullptr || section->thread_id() != in->id() ||
          section->document_id() != in->document_id()) {
        missing.push_back("paragraph " + paragraph.text);
      }
    }
    if (titles_answered > 0) {
      const auto held = Find(service, thread_id);
      const auto* thread = dynamic_cast<const Thread*>(held.get());
      const auto first = titles.begin() + static_cast<std::ptrdiff_t>(titles_answered) - 1;
      if (thread == nullptr || std::find(first, titles.end(), thread->title()) == titles.end()) {
        missing.push_back("title " + titles[titles_answered - 1] + " (the service has " +
                          (thread == nullptr ? "no thread" : thread->title()) + ")");
      }
    }
    return missing;
  }

  // Reads the record `id`, a server id, from a client's store, as it is stored; false when it is
  // not there.
  using StoreRead = std::function<bool(const std::string& id, google::protobuf::Message* record)>;

  // One line for each sent message, and for the thread `thread_id`, that a store in step with
  // `service` holds otherwise than the service does: text, mentions, deletion or title. A
  // deleted message may be gone from the store.
  std::vector<std::string> StoreDiffersOn(StandInService* service, const std::string& thread_id,
                                          const StoreRead& read) const {
    std::vector<std::string> differs;
    for (const SentMessage& sent : messages) {
      const auto held = Find(service, sent.temp_id);
      const auto* message = dynamic_cast<const Message*>(held.get());
      if (message == nullptr) continue;  // MissingOn tells.
      const std::string name = "message " + sent.versions[0].text;
      Message stored;
      if (!read(message->id(), &stored)) {
        if (!message->deleted()) differs.push_back(name + " is not stored");
        continue;
      }
      if (stored.text() != message->text() || stored.deleted() != message->deleted() ||
          !MessageVersion::SameMentions(stored.mentions(), message->mentions())) {
        differs.push_back(name + " is stored as " +
                          MessageVersion::Describe(stored.text(), stored.mentions()) +
                          (stored.deleted() ? ", deleted" : "") + ", the service has " +
                          MessageVersion::Describe(message->text(), message->mentions()) +
                          (message->deleted() ? ", deleted" : ""));
      }
    }
    const auto held = service->Find(thread_id);
    const auto* thread = dynamic_cast<const Thread*>(held.get());
    Thread stored;
    if (thread != nullptr && (!read(thread_id, &stored) || stored.title() != thread->title())) {
      differs.push_back("the thread is stored titled \"" + stored.title() +
                        "\", the service has \"" + thread->title() + "\"");
    }
    return differs;
  }

 private:
  // What the service lacks of `sent`: the record, the text and mentions, or the deletion
  // answered last. Text and mentions come from one call, so they are found together.
  static std::vector<std::string> MissingOf(StandInService* service, const SentMessage& sent) {
    const std::string name = "message " + sent.versions[0].text;
    const auto held = Find(service, sent.temp_id);
    const auto* message = dynamic_cast<const Message*>(held.get());
    if (message == nullptr) return {name};
    std::vector<std::string> missing;
    const auto first =
        sent.versions.begin() + static_cast<std::ptrdiff_t>(sent.versions_answered) - 1;
    if (std::none_of(first, sent.versions.end(),
                     [&](const MessageVersion& version) { return version.HeldBy(*message); })) {
      missing.push_back(first->Describe() + " of " + name + " (the service has " +
                        MessageVersion::Describe(message->text(), message->mentions()) + ")");
    }
    using Deletion = SentMessage::Deletion;
    if (sent.deletion == Deletion::kAnswered && !message->deleted()) {
      missing.push_back("deletion of " + name);
    } else if (sent.deletion == Deletion::kNone && message->deleted()) {
      missing.push_back(name + ", which it holds deleted");
    }
    for (const std::string& text : sent.edited_after_deletion) {
      missing.push_back("deletion of " + name + ", as the edit \"" + text +
                        "\" was answered after it");
    }
    return missing;
  }

  // The service's record for `id`, a temporary id followed to its real one.
  static std::unique_ptr<google::protobuf::Message> Find(StandInService* service,
                                                         const std::string& id) {
    const std::string real_id = ID::IsTempId(id) ? service->RealIdOf(id) : id;
    return real_id.empty() ? nullptr : service->Find(real_id);
  }

  // What of `document` the service lacks: its thread, its record, or the folder's link to it.
  static std::vector<std::string> MissingOf(StandInService* service, const Document& document) {
    const auto held = Find(service, document.thread_id);
    const auto* thread = dynamic_cast<const Thread*>(held.get());
    if (thread == nullptr || thread->deleted()) return {"the thread " + document.thread_id};
    std::vector<std::string> missing;
    const auto record = service->Find(thread->document_id());
    const auto* made = dynamic_cast<const syncer::Document*>(record.get());
    if (made == nullptr || made->thread_id() != thread->id() || made->title() != document.title) {
      missing.push_back("the record " + thread->document_id());
    }
    const std::string folder_id = ID::IsTempId(document.folder_id)
                                      ? service->RealIdOf(document.folder_id)
                                      : document.folder_id;
    bool linked = false;
    for (const auto& held_link : service->FindUnder(folder_id, proto::id::FOLDER_OBJECT)) {
      const auto* link = dynamic_cast<const FolderObject*>(held_link.get());
      linked |= link != nullptr && !link->deleted() && link->folder_id() == folder_id &&
                link->object_id() == thread->id();
    }
    if (folder_id.empty() || !linked) missing.push_back("the link in folder " + document.folder_id);
    return missing;
  }
};

}  // namespace syncer::testing

#endif  // TESTING_ANSWERED_EDITS_H_
