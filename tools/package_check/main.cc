// The host of README.md ("A host"), built against the installed package alone and run against
// orva-stand-in over loopback (./dev package-check). Only the names that the README's block
// leaves to the host come from here (host_names.h): a data folder that does not exist yet, the
// user, token and service address that orva-stand-in printed (ORVA_CHECK_USER,
// ORVA_CHECK_TOKEN, ORVA_CHECK_API), a window handle, and a web view whose script loads the
// service's thread (ORVA_CHECK_THREAD), sends a message into it and closes the window once that
// send is answered. It prints "ok" when the block ended cleanly after all of that.
#include "host_names.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"

namespace {

// No step takes more than a moment against a service on loopback; this only ends a wait that
// would never end.
constexpr std::chrono::seconds kPatience(60);
constexpr char kSentText[] = "Hello from the README's host.";

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "package_check: %s is not set\n", name);
    std::exit(2);
  }
  return value;
}

// A new folder of the check's own; the host's data folder goes inside it, not made yet.
std::string NewParentFolder() {
  char folder[] = "/tmp/orva-package-check-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("package_check: mkdtemp");
    std::exit(2);
  }
  return folder;
}

bool Failed(const char* what) {
  std::fprintf(stderr, "package_check: %s\n", what);
  return false;
}

const std::string parent_folder = NewParentFolder();

}  // namespace

const std::string data_folder = parent_folder + "/data/Orva";
const std::string user_id = Setting("ORVA_CHECK_USER");
const std::string session_token = Setting("ORVA_CHECK_TOKEN");
const std::string api_base_url = Setting("ORVA_CHECK_API");
const intptr_t window_handle = 1;
CheckScript web_view(Setting("ORVA_CHECK_THREAD"));

CheckScript::CheckScript(std::string thread_id) : thread_id_(std::move(thread_id)) {}

void CheckScript::Run(const std::string& base64) {
  std::string text;
  if (!syncer::Base64Decode(base64, &text)) text = "(not base64) " + base64;
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(std::move(text));
  changed_.notify_all();
}

bool CheckScript::NextMessage(std::string* message, int* code) {
  switch (step_++) {
    case 0: {
      proto::bridge::FromJs load;
      load.set_op(proto::bridge::FromJs::LOAD_DATA);
      load.mutable_load_data()->add_object_ids(thread_id_);
      return Send(&load, message, code);
    }
    case 1: {
      const std::optional<proto::bridge::FromJsResponse> loaded = Answer();
      first_sync_ = loaded && loaded->load_data().objects().threads_size() == 1 &&
                    loaded->load_data().objects().threads(0).id() == thread_id_;
      if (!first_sync_) return Failed("the window does not find the service's thread");
      proto::handlers::SendMessage_Request send;
      send.mutable_message()->set_thread_id(thread_id_);
      send.mutable_message()->set_text(kSentText);
      proto::bridge::FromJs call;
      call.set_op(proto::bridge::FromJs::CALL_HANDLER);
      call.mutable_call_handler()->set_handler(proto::handlers::SEND_MESSAGE);
      send.SerializePartialToPbLiteString(call.mutable_call_handler()->mutable_request_pblite());
      return Send(&call, message, code);
    }
    case 2: {
      const std::optional<proto::bridge::FromJsResponse> sent = Answer();
      proto::handlers::SendMessage_Response response;
      sent_ = sent && sent->call_handler().success() &&
              response.ParsePartialFromPbLiteString(sent->call_handler().response_pblite()) &&
              !response.message_id().empty();
      if (!sent_) return Failed("the send was not answered with success");
      return false;  // The window closes.
    }
    default:
      return false;
  }
}

void CheckScript::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

bool CheckScript::Send(proto::bridge::FromJs* message, std::string* text, int* code) {
  message->set_request_id(++request_id_);
  *code = message->op();
  return message->SerializePartialToPbLiteString(text) || Failed("a message was not written");
}

std::optional<proto::bridge::FromJsResponse> CheckScript::Answer() {
  const std::string prefix =
      "platform.native.bridge.invokeResponseCallback(" + std::to_string(request_id_) + ",";
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    for (const std::string& text : texts_) {
      if (text.rfind(prefix, 0) != 0 || text.back() != ')') continue;
      proto::bridge::FromJsResponse answer;
      if (!answer.ParsePartialFromPbLiteString(
              text.substr(prefix.size(), text.size() - prefix.size() - 1))) {
        return std::nullopt;
      }
      return answer;
    }
    if (interrupted_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return std::nullopt;
    }
  }
}

int main() {
  const int status = ReadmeHost();
  std::error_code ignored;
  std::filesystem::remove_all(parent_folder, ignored);
  const bool ok = status == 0 && web_view.passed();
  std::puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
