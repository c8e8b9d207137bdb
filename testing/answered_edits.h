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

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "testing/stand_in_service.h"

namespace syncer::testing {

struct AnsweredEdits {
  std::map<std::string, std::string> messages;  // Temporary id to text.
  std::map<std::string, std::string> sections;  // Temporary id to text.
  std::vector<std::string> folders;             // Temporary ids.
  std::vector<std::string> documents;           // Temporary ids of the documents' threads.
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
    for (const auto& [temp_id, text] : sections) {
      const auto held = Find(service, temp_id);
      const auto* section = dynamic_cast<const Section*>(held.get());
      if (section == nullptr || section->content().text().text() != text) {
        missing.push_back("paragraph " + text);
      }
    }
    for (const std::string& temp_id : folders) {
      if (dynamic_cast<const Folder*>(Find(service, temp_id).get()) == nullptr) {
        missing.push_back("folder " + temp_id);
      }
    }
    for (const std::string& temp_id : documents) {
      if (dynamic_cast<const Thread*>(Find(service, temp_id).get()) == nullptr) {
        missing.push_back("document thread " + temp_id);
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
};

}  // namespace syncer::testing

#endif  // TESTING_ANSWERED_EDITS_H_
