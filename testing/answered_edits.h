// What a client was told it had saved, for the stress tests that check none of it is lost: the
// edits whose handler calls were answered with success, and what each must have left on the
// stand-in service once the client has uploaded everything.
#ifndef TESTING_ANSWERED_EDITS_H_
#define TESTING_ANSWERED_EDITS_H_

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "testing/stand_in_service.h"

namespace syncer::testing {

struct AnsweredEdits {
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

  std::map<std::string, std::string> messages;  // Temporary id to text.
  std::map<std::string, Paragraph> sections;    // By temporary id.
  std::vector<std::string> folders;             // Temporary ids.
  std::vector<Document> documents;
  // Every title sent for the client's own thread, in order, and how many of them had been sent
  // when the last answered one was. A later one, sent but unanswered, may have arrived too.
  std::vector<std::string> titles;
  size_t titles_answered = 0;

  // One line for each answered edit that `service` does not hold; `thread_id` is the thread
  // whose titles were sent.
  std::vector<std::string> MissingOn(StandInService* service, const std::string& thread_id) const {
    std::vector<std::string> missing;
    for (const auto& [temp_id, text] : messages) {
      const auto held = Find(service, temp_id);
      const auto* message = dynamic_cast<const Message*>(held.get());
      if (message == nullptr || message->text() != text) missing.push_back("message " + text);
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

 private:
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
