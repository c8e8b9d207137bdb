// The core's story in a few lines: a stand-in service on loopback HTTP holds threads that another
// user wrote, and the engine is driven through the bridge classes alone, as the desktop host
// drives it. Each step prints one sentence on standard output and checks what it says; the
// engine's own log goes to standard error. The first failed check is printed and ends the program
// with a non-zero status.
//
//   orva-demo
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/application_bridge.h"
#include "desktop/native_bridge.h"
#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/device_version.h"
#include "syncer/core/base/id.h"
#include "testing/editor_requests.h"
#include "testing/loopback_server.h"
#include "testing/stand_in_service.h"

namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;
using syncer::ApplicationBridge;
using syncer::NativeBridge;
using syncer::testing::StandInService;

constexpr char kAnswerPrefix[] = "platform.native.bridge.invokeResponseCallback(";
constexpr char kPushPrefix[] = "platform.native.bridge.handleMessage(";
constexpr char kSentText[] = "I will bring the slides.";
constexpr char kDocumentTitle[] = "Trip notes";
constexpr char kDocumentText[] = "Three plots, two of them dry.";
constexpr intptr_t kWindowHandle = 1;
constexpr int32_t kBuildNumber = 1;
// No step of the demo takes more than a moment; this only bounds a wait that would never end.
constexpr std::chrono::seconds kPatience(10);

// The first failed check ends the demo: one clear line, and no teardown of an engine whose state
// is unknown.
[[noreturn]] void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string DecodeBase64(const std::string& text) {
  std::string out;
  if (!syncer::Base64Decode(text, &out)) Fail("the bridge handed over text that is not base64");
  return out;
}

// The PbLite text inside the call text `js`, which starts with `prefix` and ends with ")".
std::optional<std::string> CallArgument(const std::string& js, const std::string& prefix) {
  if (js.rfind(prefix, 0) != 0 || js.empty() || js.back() != ')') return std::nullopt;
  return js.substr(prefix.size(), js.size() - prefix.size() - 1);
}

// Texts that engine threads hand over, and a bounded wait for the one a step expects.
class Inbox {
 public:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(text));
    changed_.notify_all();
  }

  // The first text that `match` accepts, waiting for it up to the demo's patience.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (const std::string& text : texts_) {
        if (match(text)) return text;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;  // Guarded by mutex_.
};

// The service's calls over loopback HTTP, as its own HTTP front serves them, with a switch that
// takes the service away: while it is off, every call fails as an unreachable service's would.
class ServiceFront {
 public:
  explicit ServiceFront(StandInService* service) : service_(service) {
    server_.http().Put(R"(/2/([a-z0-9\-]+))",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         const std::string call = request.matches[1];
                         if (!Reachable(call)) {
                           response.status = 503;
                           return;
                         }
                         const bool never_cancelled = false;
                         std::string answer;
                         if (service_->Call(call, request.body, &answer, &never_cancelled)) {
                           response.set_content(answer, "application/octet-stream");
                         } else {
                           response.status = 503;
                         }
                       });
    server_.Start();
  }

  std::string url() const { return server_.url(); }

  void set_reachable(bool reachable) {
    std::lock_guard<std::mutex> lock(mutex_);
    reachable_ = reachable;
  }

  // Waits until a call named `call` was refused while the service was away.
  bool AwaitRefused(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return refused_[call] > 0; });
  }

 private:
  bool Reachable(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reachable_) return true;
    ++refused_[call];
    changed_.notify_all();
    return false;
  }

  StandInService* const service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reachable_ = true;               // Guarded by mutex_.
  std::map<std::string, int> refused_;  // Calls refused while away, by name. Guarded by mutex_.
  // Last, so that its handler threads end before the state above goes.
  syncer::testing::LoopbackServer server_;
};

// The operations that wait on the network must not run on the host's main thread.
void OffMainThread(const std::function<void()>& body) { std::thread(body).join(); }

// One running engine with one window, as the host starts it and ends it.
class Session {
 public:
  Session(const std::string& directory, const std::string& user_id, const std::string& api) {
    application_.callbacks().ToJsMessage = [this](const std::string& text, const std::string&) {
      pushes_.Add(DecodeBase64(text));
    };
    const ApplicationBridge::InitStatus status =
        application_.Initialize(directory, user_id, "demo-session-token", "orva-demo/0.1.0",
                                "Linux", kBuildNumber, std::nullopt, api, "", "", "");
    Check(status == ApplicationBridge::InitStatus::OK,
          "the store in " + directory + " did not open (status " +
              std::to_string(static_cast<int>(status)) + ")");
    Check(application_.InitializeIndexes(), "the indexes of the store could not be built");
    window_ = application_.CreateNativeBridge(kWindowHandle);
    window_->callbacks().ToJsMessage = [this](const std::string& text, bool) {
      answers_.Add(DecodeBase64(text));
    };
  }

  ~Session() {
    if (updating_) OffMainThread([this] { application_.StopUpdating(false, false); });
    window_->Dispose();
    window_.reset();
    application_.Dispose();
  }

  ApplicationBridge& application() { return application_; }

  void StartUpdating() {
    OffMainThread([this] { application_.StartUpdating(true); });
    updating_ = true;
  }

  // Sends `message` through the window, as its script would, and returns the answer to it.
  FromJsResponse Ask(FromJs message, const std::string& what) {
    const int request_id = ++last_request_id_;
    message.set_request_id(request_id);
    std::string text;
    Check(message.SerializePartialToPbLiteString(&text), "the " + what + " could not be written");
    window_->handleMessagePbLiteWithCode(text, message.op());
    const std::string prefix = kAnswerPrefix + std::to_string(request_id) + ",";
    const std::optional<std::string> js =
        answers_.WaitFor([&](const std::string& answer) { return answer.rfind(prefix, 0) == 0; });
    Check(js.has_value(), "the " + what + " was not answered");
    FromJsResponse answer;
    const std::optional<std::string> pblite = CallArgument(*js, prefix);
    Check(pblite && answer.ParsePartialFromPbLiteString(*pblite),
          "the answer to the " + what + " could not be read: " + *js);
    return answer;
  }

  // Calls the handler through the window, as its script would, and reads its response.
  template <typename Response, typename Request>
  Response CallHandler(proto::handlers::Handler handler, const Request& request) {
    const std::string name = proto::handlers::Handler_Name(handler);
    FromJs call;
    call.set_op(FromJs::CALL_HANDLER);
    call.mutable_call_handler()->set_handler(handler);
    Check(request.SerializePartialToPbLiteString(
              call.mutable_call_handler()->mutable_request_pblite()),
          "the " + name + " request could not be written");
    const FromJsResponse answer = Ask(call, name + " call");
    Response response;
    Check(answer.call_handler().success() &&
              response.ParsePartialFromPbLiteString(answer.call_handler().response_pblite()),
          name + " failed");
    return response;
  }

  syncer::LoadData_Response Load(const syncer::LoadData_Request& request, const std::string& what) {
    FromJs message;
    message.set_op(FromJs::LOAD_DATA);
    *message.mutable_load_data() = request;
    const FromJsResponse answer = Ask(message, what);
    Check(answer.has_load_data(), "the " + what + " found nothing to load");
    return answer.load_data();
  }

  // The stored message `id` (a temporary id is followed to the real one), read through the window.
  std::optional<syncer::Message> LoadMessage(const std::string& id) {
    syncer::LoadData_Request request;
    request.add_object_ids(id);
    const syncer::LoadData_Response response = Load(request, "load of message " + id);
    if (response.objects().messages_size() != 1) return std::nullopt;
    const syncer::Message& message = response.objects().messages(0);
    if (message.id().empty()) return std::nullopt;
    return message;
  }

  // Waits for the engine to tell the script that `temp_id` has a real id now, and returns it.
  std::optional<std::string> AwaitRealId(const std::string& temp_id) {
    std::string real_id;
    const auto names_it = [&](const std::string& js) {
      const std::optional<std::string> pblite = CallArgument(js, kPushPrefix);
      ToJs push;
      if (!pblite || !push.ParsePartialFromPbLiteString(*pblite)) return false;
      for (const auto& pair : push.update_from_network().changes().temp_ids()) {
        if (pair.temp_id() == temp_id) real_id = pair.real_id();
      }
      return !real_id.empty();
    };
    if (!pushes_.WaitFor(names_it)) return std::nullopt;
    return real_id;
  }

 private:
  ApplicationBridge application_;
  std::unique_ptr<NativeBridge> window_;
  Inbox answers_;  // The window's answers and pushes, decoded.
  Inbox pushes_;   // The engine's pushes to every window, decoded.
  int last_request_id_ = 0;
  bool updating_ = false;
};

// What another user wrote before this user signs in: a few chat threads with a message each.
std::vector<syncer::Thread> SeedService(StandInService* service, const std::string& author_id) {
  const char* const kTitles[] = {"Offsite agenda", "Q3 budget", "Launch checklist"};
  std::vector<syncer::Thread> threads;
  int64_t position = 1'000'000;
  for (const char* title : kTitles) {
    syncer::Thread thread;
    thread.set_id(syncer::ID::NewId(proto::id::THREAD, ""));
    thread.set_title(title);
    thread.set_author_id(author_id);
    thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    thread.set_inbox_position(position += 1'000);
    syncer::Message message;
    message.set_id(syncer::ID::NewId(proto::id::MESSAGE, thread.id().substr(0, 4)));
    message.set_root_id(thread.id());
    message.set_thread_id(thread.id());
    message.set_author_id(author_id);
    message.set_created_usec(position);
    message.set_text(std::string("Notes for ") + title + " are in.");
    service->Put(thread);
    service->Put(message);
    threads.push_back(thread);
  }
  return threads;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

int main() {
  ApplicationBridge::SetMainThread();
  ApplicationBridge::InitializeLogging();
  syncer::DeviceVersion::Init("0.1.0", kBuildNumber, "Linux", "orva-demo");

  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("orva-demo-" + std::to_string(getpid()));
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  const std::string user_id = syncer::ID::NewId(proto::id::USER, "");
  const std::string other_user_id = syncer::ID::NewId(proto::id::USER, "");

  StandInService service;
  const std::vector<syncer::Thread> threads = SeedService(&service, other_user_id);
  syncer::User me;  // The signed-in user's own record, which the folder handlers read.
  me.set_id(user_id);
  me.set_name("Robin Vale");
  service.Put(me);
  ServiceFront front(&service);
  std::string temp_id;
  std::string folder_id;
  std::string document_thread_id;
  std::string section_id;

  {
    Session session(data.string(), user_id, front.url());
    Check(session.application().DatabaseIsEmpty(), "a new store already holds sync state");
    session.StartUpdating();
    Check(!session.application().DatabaseIsEmpty(), "the first sync stored nothing");
    Check(service.CallCount("zero-partial") == 1, "the first sync did not ask for everything");
    Say("1. First sync: the service at " + front.url() + " holds " +
        std::to_string(threads.size()) +
        " threads that another user wrote; the engine downloaded them into a new store in " +
        data.string() + ".");

    syncer::LoadData_Request inbox_request;
    inbox_request.add_bulk_loads()->set_type(syncer::LoadData_Request_BulkLoad::INBOX);
    const syncer::LoadData_Response inbox = session.Load(inbox_request, "inbox load");
    Check(inbox.indexes_size() == 1 && inbox.indexes(0).name() == "Thread/all",
          "the inbox load did not answer the inbox list");
    Check(inbox.indexes(0).entries_size() == static_cast<int>(threads.size()) &&
              inbox.objects().threads_size() == static_cast<int>(threads.size()),
          "the inbox lists " + std::to_string(inbox.indexes(0).entries_size()) + " threads, not " +
              std::to_string(threads.size()));
    std::string titles;
    for (int i = 0; i < inbox.objects().threads_size(); ++i) {
      // The newest is the one seeded last.
      const syncer::Thread& expected = threads[threads.size() - 1 - i];
      Check(inbox.indexes(0).entries(i).object_id() == expected.id() &&
                inbox.objects().threads(i).title() == expected.title(),
            "the inbox is not the synced threads, newest first");
      titles += (i == 0 ? "" : ", ") + Quoted(expected.title());
    }
    Say("2. Inbox: a LOAD_DATA of the inbox through the window lists " +
        std::to_string(threads.size()) + " threads, newest first: " + titles + ".");

    front.set_reachable(false);
    Say("3. The service goes away: from now on every call to it fails.");

    const syncer::Thread& thread = threads.back();
    proto::handlers::SendMessage_Request send;
    send.mutable_message()->set_thread_id(thread.id());
    send.mutable_message()->set_text(kSentText);
    const auto response = session.CallHandler<proto::handlers::SendMessage_Response>(
        proto::handlers::SEND_MESSAGE, send);
    temp_id = response.message_id();
    Check(syncer::ID::IsTempId(temp_id) && syncer::ID::Type(temp_id) == proto::id::MESSAGE,
          "the sent message's id " + temp_id + " is no temporary message id");
    Check(front.AwaitRefused("save-payloads"), "the engine did not try to upload the message");
    Check(service.CallCount("save-payloads") == 0, "the service was reached while away");
    Say("4. Sent offline: SEND_MESSAGE through the window stored " + Quoted(kSentText) + " in " +
        Quoted(thread.title()) + " with the temporary id " + temp_id +
        "; the upload was tried and failed.");

    proto::handlers::CreateSharedFolder_Request folder_request;
    folder_request.set_title("Field trip");
    folder_id = session
                    .CallHandler<proto::handlers::CreateSharedFolder_Response>(
                        proto::handlers::CREATE_SHARED_FOLDER, folder_request)
                    .folder_id();
    proto::handlers::CreateDocument_Request document_request;
    document_request.set_title(kDocumentTitle);
    document_request.set_folder_id(folder_id);
    document_thread_id = session
                             .CallHandler<proto::handlers::CreateDocument_Response>(
                                 proto::handlers::CREATE_DOCUMENT, document_request)
                             .thread_id();
    syncer::LoadData_Request thread_request;
    thread_request.add_object_ids(document_thread_id);
    const syncer::LoadData_Response loaded = session.Load(thread_request, "load of the new thread");
    Check(
        loaded.objects().threads_size() == 1 && !loaded.objects().threads(0).document_id().empty(),
        "the new document's thread " + document_thread_id + " was not stored");
    const proto::handlers::UpdateFromEditor_Request edit =
        syncer::testing::FirstParagraph(loaded.objects().threads(0), kDocumentText);
    section_id = edit.document_data().sections(0).id();
    session.CallHandler<proto::handlers::UpdateFromEditor_Response>(
        proto::handlers::UPDATE_FROM_EDITOR, edit);
    Check(service.CallCount("save-payloads") == 0, "the service was reached while away");
    Say("5. Written offline: CREATE_SHARED_FOLDER, CREATE_DOCUMENT and UPDATE_FROM_EDITOR made the "
        "folder " +
        folder_id + ", the document " + Quoted(kDocumentTitle) + " in it and its text " +
        Quoted(kDocumentText) + ".");
  }

  {
    Session session(data.string(), user_id, front.url());
    const std::optional<syncer::Message> unsent = session.LoadMessage(temp_id);
    Check(unsent && unsent->id() == temp_id && unsent->text() == kSentText,
          "after the restart the store no longer holds the unsent message " + temp_id);
    Say("6. Restart: the bridges were disposed and the same store opened again; the message is "
        "still there, unsent, as " +
        temp_id + ".");

    front.set_reachable(true);
    session.StartUpdating();
    const std::optional<std::string> real_id = session.AwaitRealId(temp_id);
    Check(real_id.has_value(), "the engine never heard the real id of " + temp_id);
    Check(service.CallCount("save-payloads") >= 1, "the service received no upload");
    const std::unique_ptr<google::protobuf::Message> held = service.Find(*real_id);
    const auto* on_server = dynamic_cast<const syncer::Message*>(held.get());
    Check(on_server != nullptr && on_server->text() == kSentText &&
              on_server->thread_id() == threads.back().id(),
          "the service does not hold the message as " + *real_id);
    Say("7. Upload: the service is back, and the save loop uploaded the message; the service holds "
        "it as " +
        *real_id + ".");

    const std::optional<syncer::Message> stored = session.LoadMessage(temp_id);
    Check(stored && stored->id() == *real_id && stored->text() == kSentText,
          "the stored message still does not have the server's id " + *real_id);
    Say("8. Real id: the stored message " + temp_id + " is now " + *real_id +
        ", the id the server gave it.");
    const std::optional<std::string> thread_real_id = session.AwaitRealId(document_thread_id);
    const std::optional<std::string> section_real_id = session.AwaitRealId(section_id);
    Check(thread_real_id && section_real_id,
          "the document written offline never reached the service");
    document_thread_id = *thread_real_id;
    section_id = *section_real_id;
  }

  {
    // Another computer of the same user, with a store of its own.
    const std::filesystem::path second = data / "second";
    std::filesystem::create_directories(second);
    Session session(second.string(), user_id, front.url());
    session.StartUpdating();
    syncer::LoadData_Request request;
    request.add_object_ids(document_thread_id);
    request.add_object_ids(section_id);
    const syncer::LoadData_Response found = session.Load(request, "load on the second client");
    Check(found.objects().threads_size() == 1 && found.objects().sections_size() == 1,
          "the second client did not find the document's thread and text");
    syncer::LoadData_Request document_request;
    document_request.add_object_ids(found.objects().threads(0).document_id());
    const syncer::LoadData_Response found_document =
        session.Load(document_request, "load of the document on the second client");
    Check(found_document.objects().documents_size() == 1,
          "the second client did not find the document");
    const syncer::Document& document = found_document.objects().documents(0);
    const syncer::Section& text = found.objects().sections(0);
    Check(document.title() == kDocumentTitle && text.content().text().text() == kDocumentText &&
              !syncer::ID::IsTempId(document.id()) && !syncer::ID::IsTempId(text.id()) &&
              !syncer::ID::IsTempId(found.objects().threads(0).id()),
          "the second client's copy of the document differs or keeps a temporary id");
    Say("9. Second client: a new store of the same user, after its first sync, holds the "
        "document " +
        Quoted(document.title()) + " as " + document.id() + " with its text " +
        Quoted(text.content().text().text()) + ", under server ids only.");
  }

  std::error_code ignored;  // A folder left behind in the temporary folder harms nothing.
  std::filesystem::remove_all(data, ignored);
  Say("All steps checked.");
  return 0;
}
