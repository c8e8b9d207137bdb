#include "desktop/native_bridge.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/bridge_delegate.h"
#include "desktop/host_text.h"
#include "desktop/native_bridge_test_support.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/loading.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"

namespace syncer::bridge_test {
namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;
using BulkLoad = LoadData_Request_BulkLoad;

std::string NewId(proto::id::Type kind) { return ID::NewId(kind, "abcA"); }

// A handler call answers with the changes first, then with a response that carries the same
// changes; a refused call and a failed write are answered with an empty response.
TEST_F(NativeBridgeTest, AnswersHandlerCallsWithTheirChangesAndResponse) {
  proto::handlers::SendMessage_Request send;
  send.mutable_message()->set_thread_id(NewId(proto::id::THREAD));
  send.mutable_message()->set_text("Lunch at noon?");
  const struct {
    const char* name;
    std::string request;
    bool fail_writes;
    bool success;
    bool changes_pushed;
    bool write_warning;
  } kCases[] = {
      {"sent", HandlerCall(1, proto::handlers::SEND_MESSAGE, send), false, true, true, false},
      // No thread named: the handler refuses and stores nothing.
      {"refused",
       HandlerCall(2, proto::handlers::SEND_MESSAGE, proto::handlers::SendMessage_Request()), false,
       false, false, false},
      // Last: the store refuses every write once one has failed.
      {"write fails", HandlerCall(3, proto::handlers::SEND_MESSAGE, send), true, false, true, true},
  };
  int request_id = 0;
  for (const auto& c : kCases) {
    ++request_id;
    host_.Clear();
    env_->SetFault(testing::FaultInjectingEnv::kWrite, c.fail_writes);
    bridge_->handleMessagePbLiteWithCode(c.request, FromJs::CALL_HANDLER);
    const std::vector<HostCall> calls = host_.WaitFor("ToJsMessage", 1);
    std::vector<std::string> order;
    for (const HostCall& call : calls) order.push_back(call.callback);
    std::vector<std::string> expected;
    if (c.changes_pushed) expected.push_back("UpdateWithHandlerChanges");
    if (c.write_warning) expected.push_back("WarnDatabaseWriteError");
    expected.push_back("ToJsMessage");
    ASSERT_EQ(order, expected) << c.name;

    int answered_id = 0;
    FromJsResponse answer;
    ASSERT_TRUE(ParseAnswer(calls.back().text, &answered_id, &answer)) << calls.back().text;
    EXPECT_EQ(answered_id, request_id) << c.name;
    if (!c.success) {
      EXPECT_EQ(calls.back().text, std::string(kAnswerPrefix) + std::to_string(request_id) + ",[])")
          << c.name;
      continue;
    }
    ASSERT_TRUE(answer.call_handler().success()) << c.name;
    proto::handlers::SendMessage_Response response;
    ASSERT_TRUE(response.ParsePartialFromPbLiteString(answer.call_handler().response_pblite()));
    EXPECT_EQ(ID::Type(response.message_id()), proto::id::MESSAGE);
    ToJs update;
    ASSERT_TRUE(ParsePush(calls.front().text, &update)) << calls.front().text;
    EXPECT_EQ(update.op(), ToJs::UPDATE_FROM_HANDLER);
    EXPECT_EQ(update.update_from_handler().changes().SerializeAsString(),
              answer.call_handler().changes().SerializeAsString());
    ASSERT_EQ(answer.call_handler().changes().data().messages_size(), 1);
    EXPECT_EQ(answer.call_handler().changes().data().messages(0).id(), response.message_id());
  }
}

TEST_F(NativeBridgeTest, AnswersADataLoadWithWhatIsStored) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  thread.set_title("Quarterly review");
  Put(thread);
  FromJs message;
  message.set_op(FromJs::LOAD_DATA);
  message.set_request_id(7);
  message.mutable_load_data()->add_object_ids(thread.id());
  bridge_->handleMessagePbLiteWithCode(Text(message), FromJs::LOAD_DATA);

  const std::vector<HostCall> calls = host_.WaitFor("ToJsMessage", 1);
  ASSERT_EQ(calls.size(), 1u);  // A load pushes no changes.
  int request_id = 0;
  FromJsResponse answer;
  ASSERT_TRUE(ParseAnswer(calls[0].text, &request_id, &answer));
  EXPECT_EQ(request_id, 7);
  ASSERT_EQ(answer.load_data().objects().threads_size(), 1);
  EXPECT_EQ(answer.load_data().objects().threads(0).title(), "Quarterly review");
}

// Every other message becomes a callback on the calling thread; an unassigned one is skipped.
TEST_F(NativeBridgeTest, TurnsBridgeMessagesIntoCallbacks) {
  std::vector<std::string> seen;
  NativeBridge::Callbacks& c = bridge_->callbacks();
  const auto text = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("null");
  };
  c.LocalHistoryStateChange = [&](bool undo, bool redo) {
    seen.push_back("history " + std::to_string(undo) + std::to_string(redo));
  };
  c.OpenLink = [&](const std::string& url) { seen.push_back("link " + url); };
  c.SetOpenMoleObjectIds = [&](const std::vector<std::string>& ids) {
    seen.push_back("moles " + std::to_string(ids.size()) + " " + ids.back());
  };
  c.SignOut = [&](bool delete_database) {
    seen.push_back("sign out " + std::to_string(delete_database));
  };
  c.SetEditorDocument = [&](const std::optional<std::string>& id) {
    seen.push_back("editor " + text(id));
  };
  c.SetForegroundObject = [&](const std::string& id, const std::optional<std::string>& title,
                              bool back, bool forward) {
    seen.push_back("foreground " + id + " " + text(title) + std::to_string(back) +
                   std::to_string(forward));
  };
  c.Paste = [&] { seen.push_back("paste"); };

  const auto op = [](FromJs::Op value) {
    FromJs message;
    message.set_op(value);
    return message;
  };
  FromJs history = op(FromJs::LOCAL_HISTORY_STATE_CHANGE);
  history.mutable_local_history_state_change()->set_can_undo(true);
  FromJs link = op(FromJs::OPEN_LINK);
  link.mutable_open_link()->set_url("https://a.test/\xC3\xA9");
  const struct {
    FromJs message;
    std::string expected;  // Empty: no callback.
  } kCases[] = {
      {history, "history 10"},
      {link, "link https://a.test/\xC3\xA9"},
      {op(FromJs::SIGN_OUT), "sign out 1"},
      {op(FromJs::PASTE), "paste"},
      // AlwaysShowSidebarChange is not assigned.
      {op(FromJs::ALWAYS_SHOW_SIDEBAR_CHANGE), ""},
      // A handler call that arrives with another code is not one that this path handles.
      {op(FromJs::CALL_HANDLER), ""},
  };
  for (const auto& k : kCases) {
    seen.clear();
    bridge_->handleMessagePbLiteWithCode(Text(k.message), 0);
    EXPECT_EQ(seen, k.expected.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{k.expected})
        << k.message.op();
  }
  EXPECT_TRUE(Logs()->Contains("BRIDGE Unhandled bridge operation 86"));

  FromJs message;
  message.set_op(FromJs::SET_OPEN_MOLE_OBJECT_IDS);
  message.mutable_set_open_mole_object_ids()->add_object_ids("a");
  message.mutable_set_open_mole_object_ids()->add_object_ids("b");
  bridge_->handleMessagePbLiteWithCode(Text(message), message.op());
  message.Clear();
  message.set_op(FromJs::SET_ACTIVE_DOCUMENT_EDITOR);
  message.mutable_set_active_document_editor();
  bridge_->handleMessagePbLiteWithCode(Text(message), message.op());
  message.Clear();
  message.set_op(FromJs::SET_FOREGROUND_OBJECT);
  message.mutable_set_foreground_object()->set_id("t1");
  message.mutable_set_foreground_object()->set_can_go_back(true);
  bridge_->handleMessagePbLiteWithCode(Text(message), message.op());
  EXPECT_EQ(seen, (std::vector<std::string>{"moles 2 b", "editor null", "foreground t1 null10"}));
}

// Neither on the calling thread nor on the pool: the text may hold secret paths and document
// text. A call that does not parse has no request id to answer.
TEST_F(NativeBridgeTest, LogsTheSizeOfAMessageThatDoesNotParseButNotItsText) {
  const std::string message = "[42,null,\"/secret/path/plan.doc\"";
  bridge_->handleMessagePbLiteWithCode(message, FromJs::OPEN_LINK);
  bridge_->handleMessagePbLiteWithCode(message, FromJs::CALL_HANDLER);
  const std::string size = std::to_string(message.size()) + " bytes";
  EXPECT_TRUE(Logs()->Contains("Could not parse pblite-encoded bridge message: " + size));
  // The call is refused on a pool thread, which says so only in the log.
  while (!Logs()->Contains("Could not parse pblite-encoded handler call: " + size)) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(host_.calls().empty());
  for (const std::string& line : Logs()->texts()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(NativeBridgeTest, PushesWhatTheHostAsksFor) {
  bridge_->InvokeJsKeyboardShortcut("k", NativeBridge::SHIFT | NativeBridge::CTRL | 0x100);
  bridge_->OpenChatMole("t1", std::nullopt);
  EXPECT_TRUE(bridge_->InvokeOp("reload", 11, true));
  const std::vector<HostCall> calls = host_.calls();
  ASSERT_EQ(calls.size(), 3u);
  ToJs push;
  ASSERT_TRUE(ParsePush(calls[0].text, &push));
  EXPECT_EQ(push.invoke_keyboard_shortcut().modifiers(), 9u);
  ASSERT_TRUE(ParsePush(calls[1].text, &push));
  EXPECT_FALSE(push.open_chat_mole().has_message_id());
  EXPECT_EQ(calls[2].text, std::string(kPushPrefix) + "[null,11])");
  EXPECT_EQ(NativeBridge::FromJsOpName(-1), "-1");
}

// Once the window has shut down the host hears nothing more from it, also when it asks for a push
// or reports that the script started: the window it would call into may be gone.
TEST_F(NativeBridgeTest, MakesNoCallbackOnceShutDown) {
  bridge_->callbacks().Initialize = [this] { host_.Add("Initialize", ""); };
  bridge_->ShutDown();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(bridge_->InvokeOp("reload", 11, true));
    bridge_->InvokeJsKeyboardShortcut("k", NativeBridge::CTRL);
    bridge_->FocusMessage(NewId(proto::id::MESSAGE));
    bridge_->OpenChatMole(NewId(proto::id::THREAD), std::nullopt);
    bridge_->jsInitialized();
    bridge_->Dispose();
  }
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_TRUE(Logs()->Contains("NativeBridge has shut down. Cancelling InvokeOp call."));
}

// The start options carry the user, the device and the first load of the window: the inbox, the
// sidebar and, when there is one, the object it opens with.
TEST_F(NativeBridgeTest, BuildsStartOptionsWithSeedData) {
  const std::string thread_id = NewId(proto::id::THREAD);
  Message stored;
  stored.set_id(NewId(proto::id::MESSAGE));
  stored.set_thread_id(thread_id);
  Put(stored);
  const std::string navigation_id = "navigation:settings";
  const struct {
    std::optional<std::string> object_id, secret_path;
    std::vector<std::string> object_ids;
    std::optional<BulkLoad> third_load;
    bool initial_object;
  } kCases[] = {
      {std::nullopt, std::nullopt, {kUserId}, std::nullopt, false},
      {"", "s3cr3t", {kUserId}, std::nullopt, false},
      {stored.id(),
       std::nullopt,
       {kUserId, stored.id()},
       [&] {
         BulkLoad load;
         load.set_type(BulkLoad::THREAD);
         load.set_arg0(thread_id);
         load.set_arg1(stored.id());
         return load;
       }(),
       true},
      {navigation_id, std::nullopt, {kUserId}, std::nullopt, true},
  };
  std::string last_seed;
  for (const auto& c : kCases) {
    const std::string text = bridge_->InitOptions(c.object_id, c.secret_path, false, false);
    syncer::InitOptions options;
    ASSERT_TRUE(options.ParsePartialFromPbLiteString(text)) << text;
    const std::string label = c.object_id.value_or("(null)");
    EXPECT_EQ(options.user_id(), kUserId);
    EXPECT_EQ(options.random_seed().size(), 36u);
    EXPECT_NE(options.random_seed(), last_seed);
    last_seed = options.random_seed();
    EXPECT_TRUE(options.has_show_signals_on_load() && options.has_open_mole_on_load());
    EXPECT_EQ(options.environment().build_auto_increment(), 4321);
    EXPECT_EQ(options.url_prefixes().cdn_prefix(), "https://cdn.test/");
    EXPECT_EQ(options.host().api_base_url(), "https://api.test");

    const LoadData_Request& seed = options.seed_data_request();
    EXPECT_EQ(std::vector<std::string>(seed.object_ids().begin(), seed.object_ids().end()),
              c.object_ids)
        << label;
    ASSERT_EQ(seed.bulk_loads_size(), c.third_load ? 3 : 2) << label;
    EXPECT_EQ(seed.bulk_loads(0).type(), BulkLoad::INBOX);
    EXPECT_EQ(seed.bulk_loads(1).type(), BulkLoad::SIDEBAR);
    EXPECT_EQ(seed.bulk_loads(1).arg0(), kUserId);
    if (c.third_load) {
      EXPECT_EQ(seed.bulk_loads(2).SerializeAsString(), c.third_load->SerializeAsString());
    }
    EXPECT_TRUE(options.has_seed_data()) << label;
    EXPECT_EQ(options.has_initial_object_id(), c.initial_object) << label;
    if (c.initial_object) EXPECT_EQ(options.initial_object_id(), *c.object_id);
    EXPECT_EQ(options.has_initial_object_secret_path(), c.secret_path.has_value()) << label;
  }
  // A shut bridge has no options to give.
  bridge_->ShutDown();
  EXPECT_EQ(bridge_->InitOptions(std::nullopt, std::nullopt, true, true), "");
}

// The start options carry the seed load whatever bytes its records hold, with the record named
// in the log line and its text not.
TEST_F(NativeBridgeTest, GivesStartOptionsWhateverBytesTheStoreHolds) {
  Thread thread;
  thread.set_id(NewId(proto::id::THREAD));
  Put(thread);
  Message stored;
  stored.set_id(NewId(proto::id::MESSAGE));
  stored.set_thread_id(thread.id());
  stored.set_text("caf\xE9");
  Put(stored);
  Logs()->Clear();
  const std::string text = bridge_->InitOptions(stored.id(), std::nullopt, false, false);
  EXPECT_EQ(FromUtf8(text), text);
  syncer::InitOptions options;
  ASSERT_TRUE(options.ParsePartialFromPbLiteString(text)) << text;
  ASSERT_EQ(options.seed_data().objects().messages_size(), 1);
  EXPECT_EQ(options.seed_data().objects().messages(0).text(), "caf\xEF\xBF\xBD");
  EXPECT_TRUE(
      Logs()->Contains("Wrote 1 byte sequence that is not UTF-8 as U+FFFD in the start "
                       "options of a window, in " +
                       stored.id()));
  for (const std::string& line : Logs()->texts()) {
    EXPECT_EQ(line.find("caf"), std::string::npos) << line;
  }
}

// One user's engine, as the host runs it, over files that outlive it: the store, and the
// application with the desktop delegate that pushes the server's changes to the script. Closing
// it and making another on the same files is a restart.
class Engine {
 public:
  explicit Engine(leveldb::Env* env) {
    database_.set_env(env);
    StartDatabase(kUserId, &database_);
    application_ = std::make_unique<Application>(api_.get(), &database_, &delegate_, "", false);
  }

  // The call text that answers the script's request `request_id`, sent as `message` with `code`
  // in a window of its own; empty when it was not answered. The window is shut before this looks,
  // which waits for its work: a missing answer fails the test rather than leaving it waiting.
  std::string Answer(const std::string& message, int code, int request_id) {
    NativeBridge window(&database_, application_.get(), "session/1", "Linux", 1, &host_record_);
    RecordingHost host;
    host.Attach(&window);
    window.handleMessagePbLiteWithCode(message, code);
    window.ShutDown();
    for (const HostCall& call : host.calls()) {
      int id = 0;
      FromJsResponse answer;
      if (call.callback == "ToJsMessage" && ParseAnswer(call.text, &id, &answer) &&
          id == request_id) {
        return call.text;
      }
    }
    ADD_FAILURE() << "request " << request_id << " was not answered";
    return "";
  }

  // The call text of a load of the thread's records.
  std::string LoadThread(int request_id, const std::string& thread_id) {
    FromJs load;
    load.set_op(FromJs::LOAD_DATA);
    load.set_request_id(request_id);
    BulkLoad* bulk = load.mutable_load_data()->add_bulk_loads();
    bulk->set_type(BulkLoad::THREAD);
    bulk->set_arg0(thread_id);
    std::string text;
    EXPECT_TRUE(load.SerializePartialToPbLiteString(&text));
    return Answer(text, FromJs::LOAD_DATA, request_id);
  }

  // The texts of the pushes of the server's changes, decoded.
  std::vector<std::string> Pushes() {
    Lock lock(&mutex_);
    return pushes_;
  }

  Database& database() { return database_; }
  Application& application() { return *application_; }

 private:
  ApplicationBridge::Callbacks DelegateCallbacks() {
    ApplicationBridge::Callbacks callbacks;
    callbacks.ToJsMessage = [this](const std::string& text, const std::string& user_id) {
      Lock lock(&mutex_);
      pushes_.push_back(DecodeBase64(text));
    };
    return callbacks;
  }

  Mutex mutex_;
  std::vector<std::string> pushes_;  // Guarded by mutex_.
  Database database_;
  bridge::Delegate delegate_{DelegateCallbacks(), &database_};
  testing::StandInService service_;
  std::unique_ptr<API> api_ = service_.NewClient(&delegate_);
  std::unique_ptr<Application> application_;
  Host host_record_;
};

// Whatever bytes the store holds, every push and answer reaches the script as valid UTF-8: a
// server's text that is not UTF-8 goes out with U+FFFD and one ERROR line that names its record,
// also after a restart; a lone surrogate half that the script sent comes back as it was sent.
// The store keeps the bytes it was given.
TEST(WindowTextTest, AnswersAndPushesWhateverBytesTheStoreHolds) {
  const std::string kR = "\xEF\xBF\xBD";
  const std::string kDamaged = "caf\xE9";
  const std::string kHalf = "\xED\xA0\xBD";  // What the reader stores for "\ud83d".
  Logs()->Clear();
  const std::unique_ptr<testing::FaultInjectingEnv> env = testing::FaultInjectingEnv::InMemory();
  const std::string thread_id = NewId(proto::id::THREAD);
  const std::string damaged_id = NewId(proto::id::MESSAGE);
  std::string half_id;
  // Every text the host was handed is valid UTF-8, and no log line holds the damaged text.
  const auto expect_clean = [&](const std::string& text) {
    EXPECT_EQ(FromUtf8(text), text) << text;
    for (const std::string& line : Logs()->texts()) {
      EXPECT_EQ(line.find("caf"), std::string::npos) << line;
    }
  };
  // The thread's load is answered with both messages as the script must see them.
  const auto expect_load = [&](Engine* engine, int request_id) {
    Logs()->Clear();
    const std::string js = engine->LoadThread(request_id, thread_id);
    expect_clean(js);
    int answered = 0;
    FromJsResponse answer;
    ASSERT_TRUE(ParseAnswer(js, &answered, &answer)) << js;
    std::map<std::string, std::string> texts;
    for (const Message& message : answer.load_data().objects().messages()) {
      texts[message.id()] = message.text();
    }
    EXPECT_EQ(texts[damaged_id], "caf" + kR);
    EXPECT_EQ(texts[half_id], kHalf);
    EXPECT_NE(js.find(R"("\ud83d")"), std::string::npos) << js;
    EXPECT_TRUE(
        Logs()->Contains("Wrote 1 byte sequence that is not UTF-8 as U+FFFD in the answer "
                         "to request " +
                         std::to_string(request_id) + ", in " + damaged_id));
    for (const auto& [id, stored_text] : {std::pair{damaged_id, kDamaged}, {half_id, kHalf}}) {
      Message stored;
      ASSERT_TRUE(engine->database().LoadObject(id, &stored, true)) << id;
      EXPECT_EQ(stored.text(), stored_text) << id;
    }
  };

  {
    Engine engine(env.get());
    proto::api::SyncerResponse response;
    Thread* thread = response.mutable_payloads()->add_threads();
    thread->set_id(thread_id);
    thread->set_title("Lunch");
    Message* message = response.mutable_payloads()->add_messages();
    message->set_id(damaged_id);
    message->set_thread_id(thread_id);
    message->set_text(kDamaged);
    message->set_created_usec(1700000000000000);
    ASSERT_TRUE(engine.application().UpdateFromNetwork(response, Source_Type_LISTEN));
    const std::vector<std::string> pushes = engine.Pushes();
    EXPECT_EQ(pushes.size(), 1u);
    for (const std::string& text : pushes) {
      expect_clean(text);
      ToJs push;
      ASSERT_TRUE(ParsePush(text, &push)) << text;
      ASSERT_EQ(push.update_from_network().changes().data().messages_size(), 1);
      EXPECT_EQ(push.update_from_network().changes().data().messages(0).text(), "caf" + kR);
    }
    EXPECT_TRUE(
        Logs()->Contains("Wrote 1 byte sequence that is not UTF-8 as U+FFFD in the push "
                         "of operation 70, in " +
                         damaged_id));

    // The script sends a string cut inside an emoji: a lone half, escaped as the page writes it.
    Logs()->Clear();
    proto::handlers::SendMessage_Request send;
    send.mutable_message()->set_thread_id(thread_id);
    send.mutable_message()->set_text("HALF");
    std::string request;
    ASSERT_TRUE(send.SerializePartialToPbLiteString(&request));
    request.replace(request.find("HALF"), 4, R"(\ud83d)");
    FromJs handler_call;
    handler_call.set_op(FromJs::CALL_HANDLER);
    handler_call.set_request_id(3);
    handler_call.mutable_call_handler()->set_handler(proto::handlers::SEND_MESSAGE);
    handler_call.mutable_call_handler()->set_request_pblite(request);
    std::string call;
    ASSERT_TRUE(handler_call.SerializePartialToPbLiteString(&call));
    const std::string js = engine.Answer(call, FromJs::CALL_HANDLER, 3);
    expect_clean(js);
    int answered = 0;
    FromJsResponse answer;
    ASSERT_TRUE(ParseAnswer(js, &answered, &answer)) << js;
    ASSERT_TRUE(answer.call_handler().success());
    ASSERT_EQ(answer.call_handler().changes().data().messages_size(), 1);
    EXPECT_EQ(answer.call_handler().changes().data().messages(0).text(), kHalf);
    half_id = answer.call_handler().changes().data().messages(0).id();
    EXPECT_FALSE(Logs()->Contains("not UTF-8"));

    expect_load(&engine, 7);
  }
  Engine restarted(env.get());
  expect_load(&restarted, 8);
}

TEST(HostTextTest, ReplacesEachIllFormedSequenceByOneReplacementCharacter) {
  const std::string kR = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } kCases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kR + "b"},
      {"\xC0\xAF", kR + kR},                    // Overlong.
      {"\xED\xA0\x80", kR + kR + kR},           // An encoded surrogate.
      {"\xE2\x82", kR},                         // Cut off at the end.
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // Beyond U+10FFFF.
  };
  for (const auto& c : kCases) EXPECT_EQ(FromUtf8(c.in), c.out);
}

}  // namespace
}  // namespace syncer::bridge_test
