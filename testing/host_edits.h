// The window's calls to orva-host, as its script makes them over the host's input, and random
// edits made through them, each noted in AnsweredEdits once it was answered with success: for the
// stress tests that kill the host or damage its store. Edits are messages sent, edited and
// deleted, titles of one thread, and documents in a folder with a first paragraph.
//
// Thread safety: one thread drives an editor; the host it calls may be killed from another.
#ifndef TESTING_HOST_EDITS_H_
#define TESTING_HOST_EDITS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "proto/bridge.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "testing/answered_edits.h"
#include "testing/editor_requests.h"
#include "testing/host_process.h"

namespace syncer::testing {

class HostEditor {
 public:
  // Edits go into the thread `thread_id`; every choice comes from `random`. Neither is owned.
  HostEditor(std::mt19937* random, AnsweredEdits* answered, std::string thread_id)
      : random_(random), answered_(answered), thread_id_(std::move(thread_id)) {}

  // Sends the handler call and, unless `wait` is false, returns its response once answered with
  // success.
  template <typename Response, typename Request>
  std::optional<Response> Call(HostProcess* host, proto::handlers::Handler handler,
                               const Request& request, bool wait = true) {
    proto::bridge::FromJs message;
    message.set_op(proto::bridge::FromJs::CALL_HANDLER);
    message.set_request_id(++last_request_id_);
    message.mutable_call_handler()->set_handler(handler);
    EXPECT_TRUE(request.SerializePartialToPbLiteString(
        message.mutable_call_handler()->mutable_request_pblite()));
    if (!Send(host, message) || !wait) return std::nullopt;
    const std::optional<proto::bridge::FromJsResponse> answer = Answer(host, last_request_id_);
    Response response;
    if (!answer || !answer->call_handler().success() ||
        !response.ParsePartialFromPbLiteString(answer->call_handler().response_pblite())) {
      return std::nullopt;
    }
    return response;
  }

  // Sends LOAD_DATA with `request`; its answer, or absent when the host died first or, without
  // `wait`, at once.
  std::optional<LoadData::Response> LoadData(HostProcess* host, const LoadData::Request& request,
                                             bool wait = true) {
    proto::bridge::FromJs load;
    load.set_op(proto::bridge::FromJs::LOAD_DATA);
    load.set_request_id(++last_request_id_);
    *load.mutable_load_data() = request;
    if (!Send(host, load) || !wait) return std::nullopt;
    const std::optional<proto::bridge::FromJsResponse> loaded = Answer(host, last_request_id_);
    if (!loaded) return std::nullopt;
    return loaded->load_data();
  }

  // The objects that LOAD_DATA gives for `id`, a temporary id followed to its real one; absent
  // when the host died first.
  std::optional<Payload> Load(HostProcess* host, const std::string& id) {
    LoadData::Request request;
    request.add_object_ids(id);
    const std::optional<LoadData::Response> loaded = LoadData(host, request);
    if (!loaded) return std::nullopt;
    return loaded->objects();
  }

  // One random edit; `wait` false sends it and returns at once. True when a call was answered
  // with success, which wrote something for the host to upload.
  bool Edit(HostProcess* host, int number, bool wait) {
    const std::string tag = std::to_string(number);
    const uint32_t kind = (*random_)() % 7;
    // An edit or a deletion needs a message to change.
    if (kind >= 4 && answered_->messages.empty()) return SendMessage(host, tag, wait);
    switch (kind) {
      case 0:
      case 1:
        return SendMessage(host, tag, wait);
      case 2:
        return Rename(host, "Title " + tag, wait);
      case 3:
        return WriteDocument(host, tag, wait);
      case 4:
      case 5: {
        const size_t i = (*random_)() % answered_->messages.size();
        return ChangeMessage(
            host, i, AnsweredEdits::MessageVersion{"Edit " + tag, MentionsFor((*random_)())}, wait);
      }
      default:
        return ChangeMessage(host, (*random_)() % answered_->messages.size(), std::nullopt, wait);
    }
  }

  bool SendMessage(HostProcess* host, const std::string& tag, bool wait) {
    proto::handlers::SendMessage_Request send;
    send.mutable_message()->set_thread_id(thread_id_);
    send.mutable_message()->set_text("Message " + tag);
    const auto sent = Call<proto::handlers::SendMessage_Response>(
        host, proto::handlers::SEND_MESSAGE, send, wait);
    if (sent) answered_->MessageSent(sent->message_id(), send.message().text());
    return sent.has_value();
  }

  bool Rename(HostProcess* host, const std::string& title, bool wait) {
    proto::handlers::UpdateThread_Request rename;
    rename.set_thread_id(thread_id_);
    rename.set_title(title);
    answered_->titles.push_back(rename.title());
    if (!Call<proto::handlers::UpdateThread_Response>(host, proto::handlers::UPDATE_THREAD, rename,
                                                      wait)) {
      return false;
    }
    answered_->titles_answered = answered_->titles.size();
    return true;
  }

  // Gives answered->messages[i] the text and mentions of `edit`, or deletes it when there is
  // none, under the id that the host holds it by now: its temporary one, or the real one once its
  // upload was answered.
  bool ChangeMessage(HostProcess* host, size_t i,
                     const std::optional<AnsweredEdits::MessageVersion>& edit, bool wait) {
    const std::optional<Payload> loaded = Load(host, answered_->messages[i].temp_id);
    if (!loaded) return false;
    const std::string id = loaded->messages_size() == 1 && !loaded->messages(0).id().empty()
                               ? loaded->messages(0).id()
                               : answered_->messages[i].temp_id;
    if (!edit) {
      proto::handlers::DeleteMessage_Request remove;
      remove.set_message_id(id);
      answered_->DeletionSending(i);
      if (!Call<proto::handlers::DeleteMessage_Response>(host, proto::handlers::DELETE_MESSAGE,
                                                         remove, wait)) {
        return false;
      }
      answered_->DeletionAnswered(i);
      return true;
    }
    proto::handlers::UpdateMessage_Request update;
    update.set_message_id(id);
    update.mutable_message()->set_text(edit->text);
    *update.mutable_message()->mutable_mentions() = edit->mentions;
    answered_->EditSending(i, *edit);
    if (!Call<proto::handlers::UpdateMessage_Response>(host, proto::handlers::UPDATE_MESSAGE,
                                                       update, wait)) {
      return false;
    }
    answered_->EditAnswered(i, *edit);
    return true;
  }

  // A new document, and its first paragraph once the host says where the document is, in a
  // folder made first.
  bool WriteDocument(HostProcess* host, const std::string& tag, bool wait) {
    if (answered_->folders.empty()) {
      proto::handlers::CreateSharedFolder_Request folder;
      folder.set_title("Folder " + tag);
      const auto made = Call<proto::handlers::CreateSharedFolder_Response>(
          host, proto::handlers::CREATE_SHARED_FOLDER, folder, wait);
      if (made) answered_->folders.push_back(made->folder_id());
      return made.has_value();
    }
    proto::handlers::CreateDocument_Request create;
    create.set_title("Document " + tag);
    create.set_folder_id(answered_->folders[0]);  // The interface may still know it by that id.
    const auto created = Call<proto::handlers::CreateDocument_Response>(
        host, proto::handlers::CREATE_DOCUMENT, create, wait);
    if (!created) return false;
    answered_->documents.push_back({created->thread_id(), create.title(), create.folder_id()});
    const std::optional<Payload> loaded = Load(host, created->thread_id());
    if (!loaded || loaded->threads_size() != 1) return true;
    const Thread& thread = loaded->threads(0);  // Its real id, maybe.
    const proto::handlers::UpdateFromEditor_Request edit =
        FirstParagraph(thread, "Paragraph " + tag);
    const Section* paragraph = &edit.document_data().sections(0);
    if (Call<proto::handlers::UpdateFromEditor_Response>(host, proto::handlers::UPDATE_FROM_EDITOR,
                                                         edit)) {
      answered_->sections[paragraph->id()] = {paragraph->content().text().text(), thread.id()};
    }
    return true;
  }

  // The answer to the request `request_id`; absent when the host died first.
  static std::optional<proto::bridge::FromJsResponse> Answer(HostProcess* host, int request_id) {
    const std::string prefix = kAnswerPrefix + std::to_string(request_id) + ",";
    const std::optional<std::string> line = host->WaitFor(prefix);
    // "ToJsMessage CALL_TEXT BLOCKING", where the call text ends with ")".
    const size_t end = line ? line->rfind(") ") : std::string::npos;
    proto::bridge::FromJsResponse answer;
    if (end == std::string::npos ||
        !answer.ParsePartialFromPbLiteString(line->substr(prefix.size(), end - prefix.size()))) {
      return std::nullopt;
    }
    return answer;
  }

 private:
  static constexpr char kAnswerPrefix[] =
      "ToJsMessage platform.native.bridge.invokeResponseCallback(";

  // Writes `message` to the host's input as "CODE PBLITE".
  static bool Send(HostProcess* host, const proto::bridge::FromJs& message) {
    std::string text;
    if (!message.SerializePartialToPbLiteString(&text)) {
      ADD_FAILURE() << "a bridge message does not serialise";
      return false;
    }
    host->Send(std::to_string(message.op()) + " " + text);
    return true;
  }

  std::mt19937* const random_;
  AnsweredEdits* const answered_;
  const std::string thread_id_;
  int last_request_id_ = 0;
};

}  // namespace syncer::testing

#endif  // TESTING_HOST_EDITS_H_
