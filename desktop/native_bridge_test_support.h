// What the window-bridge tests share: one signed-in user's engine on the real leveldb (files in
// memory) over the stand-in service, a window bridge on it, and a host that records what the
// bridge hands it, decoded from base64 and unwrapped from its call text.
#ifndef DESKTOP_NATIVE_BRIDGE_TEST_SUPPORT_H_
#define DESKTOP_NATIVE_BRIDGE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/native_bridge.h"
#include "platform/base64.h"
#include "platform/mutex.h"
#include "proto/bridge.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/log_hub.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/stand_in_service.h"

namespace syncer::bridge_test {

inline constexpr char kUserId[] = "user1";
inline constexpr char kAnswerPrefix[] = "platform.native.bridge.invokeResponseCallback(";
inline constexpr char kPushPrefix[] = "platform.native.bridge.handleMessage(";

// The one capture of the process; tests clear it.
inline std::shared_ptr<testing::LogCapture> Logs() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

inline std::string DecodeBase64(const std::string& text) {
  std::string out;
  EXPECT_TRUE(Base64Decode(text, &out)) << text;
  return out;
}

// One text the bridge handed over, decoded: which callback, and the call text or argument.
struct HostCall {
  std::string callback;
  std::string text;
};

// Records the host's side of the bridge. Callbacks run on pool threads; tests wait for them.
class RecordingHost {
 public:
  void Attach(NativeBridge* bridge) {
    NativeBridge::Callbacks& c = bridge->callbacks();
    c.ToJsMessage = [this](const std::string& text, bool blocking) {
      if (on_answer_) on_answer_(DecodeBase64(text));
      Add("ToJsMessage", DecodeBase64(text));
    };
    c.UpdateWithHandlerChanges = [this](const std::string& text) {
      Add("UpdateWithHandlerChanges", DecodeBase64(text));
    };
    c.WarnDatabaseWriteError = [this] { Add("WarnDatabaseWriteError", ""); };
  }

  // Runs on the pool thread before an answer is recorded; set before the first message.
  void OnAnswer(std::function<void(const std::string& js)> hook) { on_answer_ = std::move(hook); }

  void Add(const std::string& callback, const std::string& text) {
    Lock lock(&mutex_);
    calls_.push_back({callback, text});
    changed_.SignalAll();
  }

  // Waits until `count` calls of `callback` were made; returns every call so far.
  std::vector<HostCall> WaitFor(const std::string& callback, size_t count) {
    Lock lock(&mutex_);
    for (;;) {
      size_t seen = 0;
      for (const HostCall& call : calls_) seen += call.callback == callback;
      if (seen >= count) return calls_;
      changed_.Wait();
    }
  }

  std::vector<HostCall> calls() {
    Lock lock(&mutex_);
    return calls_;
  }

  void Clear() {
    Lock lock(&mutex_);
    calls_.clear();
  }

 private:
  std::function<void(const std::string&)> on_answer_;
  Mutex mutex_;
  CondVar changed_{&mutex_};
  std::vector<HostCall> calls_;  // Guarded by mutex_.
};

// The answer that `js` carries, with its request id.
inline bool ParseAnswer(const std::string& js, int* request_id,
                        proto::bridge::FromJsResponse* out) {
  const std::string prefix = kAnswerPrefix;
  if (js.rfind(prefix, 0) != 0 || js.back() != ')') return false;
  const size_t comma = js.find(',', prefix.size());
  if (comma == std::string::npos) return false;
  *request_id = std::stoi(js.substr(prefix.size(), comma - prefix.size()));
  return out->ParsePartialFromPbLiteString(js.substr(comma + 1, js.size() - comma - 2));
}

inline bool ParsePush(const std::string& js, proto::bridge::ToJs* out) {
  const std::string prefix = kPushPrefix;
  if (js.rfind(prefix, 0) != 0 || js.back() != ')') return false;
  return out->ParsePartialFromPbLiteString(js.substr(prefix.size(), js.size() - prefix.size() - 1));
}

// Opens `database` at "/mem" of the env it was given, as the host does at a start: the start-up
// objects loaded and the indexes built from them.
inline void StartDatabase(const std::string& user_id, Database* database) {
  EXPECT_TRUE(database->Open(user_id, "/mem", settings::kProductionApiBaseUrl, false, true, nullptr,
                             nullptr));
  Payload primed;
  EXPECT_TRUE(database->InitializeObjects(&primed));
  Changes changes(Source_Type_CHECKSUM);
  EXPECT_TRUE(database->InitializeIndexes(primed, &changes));
}

class NoDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}
};

class NativeBridgeTest : public ::testing::Test {
 protected:
  // `user_id` names the signed-in user; a test that stores the user's own record needs an id
  // of the user kind.
  explicit NativeBridgeTest(const std::string& user_id = kUserId) {
    Logs()->Clear();
    database_.set_env(env_.get());
    StartDatabase(user_id, &database_);
    application_ = std::make_unique<Application>(api_.get(), &database_, &delegate_, "", false);
    host_record_.set_api_base_url("https://api.test");
    host_record_.set_web_base_url("https://web.test");
    host_record_.set_cdn_base_url("https://cdn.test");
    bridge_ = NewBridge();
    host_.Attach(bridge_.get());
  }

  ~NativeBridgeTest() override {
    bridge_.reset();
    application_.reset();
  }

  std::unique_ptr<NativeBridge> NewBridge() {
    return std::make_unique<NativeBridge>(&database_, application_.get(), "session/1234",
                                          "Linux 6.1", 4321, &host_record_);
  }

  // A bridge message as the script writes it.
  static std::string Text(const proto::bridge::FromJs& message) {
    std::string text;
    EXPECT_TRUE(message.SerializePartialToPbLiteString(&text));
    return text;
  }

  // A handler call with its request, as code 86 carries it.
  template <typename Request>
  static std::string HandlerCall(int request_id, proto::handlers::Handler handler,
                                 const Request& request) {
    proto::bridge::FromJs message;
    message.set_op(proto::bridge::FromJs::CALL_HANDLER);
    message.set_request_id(request_id);
    message.mutable_call_handler()->set_handler(handler);
    EXPECT_TRUE(request.SerializePartialToPbLiteString(
        message.mutable_call_handler()->mutable_request_pblite()));
    return Text(message);
  }

  void Put(const google::protobuf::Message& record) {
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database_.Write(record, &changes));
  }

  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  Database database_;
  testing::StandInService service_;
  NoDelegate delegate_;
  std::unique_ptr<API> api_ = service_.NewClient(&delegate_);
  std::unique_ptr<Application> application_;  // Made once the store is open.
  Host host_record_;
  RecordingHost host_;
  std::unique_ptr<NativeBridge> bridge_;
};

}  // namespace syncer::bridge_test

#endif  // DESKTOP_NATIVE_BRIDGE_TEST_SUPPORT_H_
