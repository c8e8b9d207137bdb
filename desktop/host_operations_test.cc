// The bridge messages that become host operations, and the host's answers to them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/native_bridge.h"
#include "desktop/native_bridge_test_support.h"
#include "platform/clock.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"

namespace syncer::bridge_test {
namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;

// Repeats the text that host_operations.cc keeps to itself; a change of wording there has to be
// made here too.
constexpr char kNetworkError[] =
    "We could not connect to Orva. There may be a problem with your network connection, or there "
    "may be a temporary error with the service.";

// Tells an absent argument from an empty one: absent prints as "null", empty as nothing between
// the spaces.
std::string OrNull(const std::optional<std::string>& value) { return value.value_or("null"); }

FromJs Op(FromJs::Op op, int request_id = 0) {
  FromJs message;
  message.set_op(op);
  message.set_request_id(request_id);
  return message;
}

// The signed-in user's own record is read, so the user has an id of the user kind.
const std::string& SignedInUser() {
  // Made once and kept, since each call of NewId gives a different id: the fixture signs in with
  // it and the tests store the user's record under it.
  static const std::string id = ID::NewId(proto::id::USER, "abcA");
  return id;
}

// Gives the bridge a host whose callbacks write their name and arguments to host_. Tests send a
// message or report a result, then compare what TakeCalls returns, so a host operation and an
// answer to the script are checked in one ordered list.
class HostOperationsTest : public NativeBridgeTest {
 protected:
  HostOperationsTest() : NativeBridgeTest(SignedInUser()) {
    NativeBridge::Callbacks& c = bridge_->callbacks();
    c.Initialize = [this] { host_.Add("Initialize", ""); };
    c.WebSocketMessage = [this](const std::string& bytes) {
      Session session;
      EXPECT_TRUE(session.ParsePartialFromString(bytes));
      const int64_t now_ms = timestamp() / 1000;
      // The bridge set the time a moment earlier, so it may not be later than this reading nor a
      // minute older. A value in seconds or microseconds, or one left at 0, prints 0 instead of 1.
      const bool now_is_now = session.now() <= now_ms && session.now() > now_ms - 60'000;
      host_.Add("WebSocketMessage", session.has_transient_sections_packet()
                                        ? "packet " + session.transient_sections_packet()
                                        : session.user_id() + " " + session.session_id() + " " +
                                              std::to_string(session.device()) + " " +
                                              std::to_string(now_is_now) + " " +
                                              session.thread_id());
    };
    // Arguments are joined by single spaces in the order they arrive, so swapped ones show; an
    // empty one leaves two spaces side by side, as in "22  pdf".
    c.ExportToFile = [this](int32_t id, const std::string& title, const std::string& type,
                            const std::string& document_id, const std::string& secret_path,
                            const std::string& table_id, const std::string& html,
                            const std::string& options, const std::string& blobs) {
      host_.Add("ExportToFile", std::to_string(id) + " " + title + " " + type + " " + document_id +
                                    " " + secret_path + " " + table_id + " " + html + " " +
                                    options + " " + blobs);
    };
    c.PrintDocument = [this](int32_t id, const std::string& title, const std::string& document_id,
                             const std::string& secret_path, const std::string& html,
                             const std::string& options, const std::string& blobs) {
      host_.Add("PrintDocument", std::to_string(id) + " " + title + " " + document_id + " " +
                                     secret_path + " " + html + " " + options + " " + blobs);
    };
    c.ImportFile = [this](int32_t id, const std::string& folder_id) {
      host_.Add("ImportFile", std::to_string(id) + " " + folder_id);
    };
    c.DownloadFile = [this](const std::string& thread_id,
                            const std::optional<std::string>& secret_path, const std::string& hash,
                            const std::string& name) {
      host_.Add("DownloadFile", thread_id + " " + OrNull(secret_path) + " " + hash + " " + name);
    };
    c.OpenWindow = [this](const std::string& id, const std::optional<std::string>& secret_path) {
      host_.Add("OpenWindow", id + " " + OrNull(secret_path));
    };
    // The brackets mark a text that went through translation, and the recorded call shows that a
    // document with a title asks for none.
    c.Translate = [this](const std::string& text) {
      host_.Add("Translate", text);
      return "<" + text + ">";
    };
    c.SwitchAccount = [this](const std::string& user_id, const std::optional<std::string>& email,
                             const std::optional<std::string>& company_id,
                             const std::optional<std::string>& multi_account_id) {
      host_.Add("SwitchAccount", user_id + " " + OrNull(email) + " " + OrNull(company_id) + " " +
                                     OrNull(multi_account_id));
    };
  }

  // What the host saw, an answer as its request id and the fields it carries.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> seen;
    for (const HostCall& call : host_.calls()) {
      // ToJsMessage carries an answer to the script in its serialized form; other calls are
      // already readable and pass through unchanged.
      if (call.callback != "ToJsMessage") {
        seen.push_back(call.callback + " " + call.text);
        continue;
      }
      int request_id = 0;
      FromJsResponse answer;
      EXPECT_TRUE(ParseAnswer(call.text, &request_id, &answer)) << call.text;
      std::string text = "answer " + std::to_string(request_id);
      // Only fields that are present are added, so an answer that carries none is just its number,
      // as in "answer 8".
      if (answer.has_export_to_file()) {
        text += " export " + std::to_string(answer.export_to_file().success());
      }
      if (answer.has_print_document()) {
        text += " print " + std::to_string(answer.print_document().success());
      }
      // No check for the import part itself: reading an unset message field gives its default
      // instance, in which neither field is set.
      if (answer.import_file().has_thread_id())
        text += " thread " + answer.import_file().thread_id();
      if (answer.import_file().has_error_message()) {
        text += " error " + answer.import_file().error_message();
      }
      seen.push_back(text);
    }
    host_.Clear();
    return seen;
  }

  // An absent title and an empty one are different cases: DocumentTitle replaces the first with
  // "Untitled" and passes the second on as it is.
  std::string PutDocument(const std::optional<std::string>& title) {
    Document document;
    document.set_id(ID::NewId(proto::id::DOCUMENT, "abcA"));
    if (title) document.set_title(*title);
    Put(document);
    return document.id();
  }
};

// Each case goes through the bridge's message handler, as a script's would, and must cause exactly
// the listed calls in that order; then the same messages go to a bridge without callbacks.
TEST_F(HostOperationsTest, TurnsBridgeMessagesIntoHostOperations) {
  // Both kinds of slash, because printing strips them and export does not: the print title becomes
  // "Q3  plandraft", with the two spaces that stood around the first slash.
  const std::string titled = PutDocument("Q3 / plan\\draft");
  const std::string untitled = PutDocument(std::nullopt);
  const std::string empty_title = PutDocument("");
  // A well-formed id under which nothing is stored, so the load fails after the temporary-id check
  // has passed.
  const std::string missing = ID::NewId(proto::id::DOCUMENT, "abcA");
  Thread chat;
  chat.set_id(ID::NewId(proto::id::THREAD, "abcA"));
  chat.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  chat.set_secret_path("known-path");
  Put(chat);
  // The multi-account id is read from the signed-in user's record, the e-mail address and company
  // from the target's; giving each record only its own part shows that they are not mixed up.
  User self;
  self.set_id(SignedInUser());
  self.set_multi_account_id("m1");
  Put(self);
  User other;
  other.set_id(ID::NewId(proto::id::USER, "abcA"));
  other.add_emails()->set_address("ann@example.test");
  other.mutable_company_data()->set_id("c1");
  Put(other);

  // The script claims another user and session. Both must be replaced by the window's own, while
  // the thread id, which SendPresence does not touch, has to survive.
  FromJs presence = Op(FromJs::SEND_PRESENCE);
  presence.mutable_send_presence()->mutable_session()->set_user_id("someone");
  presence.mutable_send_presence()->mutable_session()->set_session_id("other");
  presence.mutable_send_presence()->mutable_session()->set_thread_id("t7");
  FromJs transient = Op(FromJs::SEND_TRANSIENT_SECTIONS);
  transient.mutable_send_transient_sections()->set_packet("pkt");
  // The type is a plain number so that cases can pass 3 and 4, for which ExportFileTypeText has no
  // text and the export is refused.
  const auto exporting = [](int id, const std::string& document_id, int type) {
    FromJs message = Op(FromJs::EXPORT_TO_FILE, id);
    FromJs::ExportToFile* payload = message.mutable_export_to_file();
    payload->set_document_id(document_id);
    payload->set_file_type(static_cast<proto::bridge::ExportFileType>(type));
    payload->set_secret_path("sp");
    payload->set_table_id("t");
    payload->set_document_html("h");
    payload->set_print_options("o");
    payload->set_blob_ids("b");
    return message;
  };
  const auto printing = [](int id, const std::string& document_id) {
    FromJs message = Op(FromJs::PRINT_DOCUMENT, id);
    FromJs::PrintDocument* payload = message.mutable_print_document();
    payload->set_document_id(document_id);
    payload->set_secret_path("sp");
    payload->set_document_html("h");
    payload->set_print_options("o");
    payload->set_blob_ids("b");
    return message;
  };
  FromJs import = Op(FromJs::IMPORT_FILE, 30);
  import.mutable_import_file()->set_folder_id("f1");
  FromJs download = Op(FromJs::DOWNLOAD_FILE);
  download.mutable_download_file()->set_thread_id("t1");
  // Set but empty, unlike bare_download, where it is unset: DownloadFile goes by presence, so the
  // host gets "" here and no value there.
  download.mutable_download_file()->set_secret_path("");
  download.mutable_download_file()->mutable_file()->set_name("a.pdf");
  download.mutable_download_file()->mutable_file()->set_hash("h1");
  FromJs bare_download = Op(FromJs::DOWNLOAD_FILE);
  bare_download.mutable_download_file()->set_thread_id("t1");
  // The secret path is set even when empty, and the host then gets null: OpenWindow goes by
  // content where DownloadFile goes by presence.
  const auto open = [](const std::string& id, const std::string& secret_path) {
    FromJs message = Op(FromJs::OPEN_OBJECT_IN_NEW_WINDOW);
    message.mutable_open_object_in_new_window()->set_object_id(id);
    message.mutable_open_object_in_new_window()->set_secret_path(secret_path);
    return message;
  };
  const auto switching = [](const std::string& user_id) {
    FromJs message = Op(FromJs::SWITCH_ACCOUNT);
    message.mutable_switch_account()->set_user_id(user_id);
    return message;
  };
  // No record is stored for this user, so the host gets the id without an address or company,
  // while the multi-account id still comes from the signed-in user.
  const std::string stranger = ID::NewId(proto::id::USER, "abcA");

  const struct {
    const char* name;
    FromJs message;
    std::vector<std::string> calls;
  } kCases[] = {
      {"presence", presence, {"WebSocketMessage " + SignedInUser() + " session/1234 9 1 t7"}},
      {"transient sections", transient, {"WebSocketMessage packet pkt"}},
      {"export",
       exporting(20, titled, proto::bridge::DOCX),
       {"ExportToFile 20 Q3 / plan\\draft docx " + titled + " sp t h o b"}},
      {"export untitled",
       exporting(21, untitled, proto::bridge::CSV),
       {"Translate Untitled", "ExportToFile 21 <Untitled> csv " + untitled + " sp t h o b"}},
      {"export empty title",
       exporting(22, empty_title, proto::bridge::PDF),
       {"ExportToFile 22  pdf " + empty_title + " sp t h o b"}},
      {"export type 3", exporting(23, titled, 3), {"answer 23 export 0"}},
      {"export type 4", exporting(24, titled, 4), {"answer 24 export 0"}},
      {"export local",
       exporting(25, ID::NewTempId(proto::id::DOCUMENT), proto::bridge::PDF),
       {"answer 25 export 0"}},
      {"export missing", exporting(26, missing, proto::bridge::PDF), {}},
      {"print", printing(27, titled), {"PrintDocument 27 Q3  plandraft " + titled + " sp h o b"}},
      {"print untitled",
       printing(28, untitled),
       {"Translate Untitled", "PrintDocument 28 <Untitled> " + untitled + " sp h o b"}},
      {"print local", printing(29, ID::NewTempId(proto::id::DOCUMENT)), {"answer 29 print 0"}},
      {"print missing", printing(29, missing), {}},
      {"import", import, {"ImportFile 30 f1"}},
      {"import anywhere", Op(FromJs::IMPORT_FILE, 31), {"ImportFile 31 "}},
      {"download", download, {"DownloadFile t1  h1 a.pdf"}},
      {"download bare", bare_download, {"DownloadFile t1 null  "}},
      {"open id", open("t9", ""), {"OpenWindow t9 null"}},
      {"open id and path", open("t9", "p"), {"OpenWindow t9 p"}},
      {"open path", open("", "known-path"), {"OpenWindow " + chat.id() + " known-path"}},
      {"open unknown path", open("", "unknown-path"), {}},
      {"open nothing", open("", ""), {}},
      {"switch",
       switching(other.id()),
       {"SwitchAccount " + other.id() + " ann@example.test c1 m1"}},
      {"switch to stranger", switching(stranger), {"SwitchAccount " + stranger + " null null m1"}},
  };
  for (const auto& c : kCases) {
    Logs()->Clear();
    bridge_->handleMessagePbLiteWithCode(Text(c.message), c.message.op());
    EXPECT_EQ(TakeCalls(), c.calls) << c.name;
    // Cases that expect no calls would also pass if the operation had no handler; the log tells
    // the two apart.
    EXPECT_FALSE(Logs()->Contains("Unhandled")) << c.name;
  }
  bridge_->jsInitialized();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"Initialize "});

  // With no callbacks assigned, nothing reaches the host but the answers of refused exports.
  std::unique_ptr<NativeBridge> bare = NewBridge();
  host_.Attach(bare.get());
  for (const auto& c : kCases) {
    bare->handleMessagePbLiteWithCode(Text(c.message), c.message.op());
    for (const std::string& call : TakeCalls()) {
      // Temporary documents and refused export types are answered before a callback is looked for,
      // so those answers still come; a case that yields no call at all passes too.
      EXPECT_EQ(call.rfind("answer ", 0), 0u) << c.name << ": " << call;
    }
  }
  bare->jsInitialized();
}

// The secret path grants access to what it names; the log gets only its length.
TEST_F(HostOperationsTest, LogsTheLengthOfAnUnknownSecretPathNotThePath) {
  Logs()->Clear();
  FromJs message = Op(FromJs::OPEN_OBJECT_IN_NEW_WINDOW);
  message.mutable_open_object_in_new_window()->set_secret_path("s3cr3t-path");
  bridge_->handleMessagePbLiteWithCode(Text(message), message.op());
  message.mutable_open_object_in_new_window()->clear_secret_path();
  bridge_->handleMessagePbLiteWithCode(Text(message), message.op());
  // The whole list is compared, so the path cannot turn up in a further line. "s3cr3t-path" has 11
  // characters.
  EXPECT_EQ(Logs()->texts(),
            (std::vector<std::string>{"Unknown secret path of 11 bytes",
                                      "OPEN_OBJECT_IN_NEW_WINDOW with no parameter"}));
  EXPECT_TRUE(TakeCalls().empty());
}

// Here the host's side starts: its reports go straight to the bridge's methods, and the answer to
// the script, the window opened or the thread stored shows what became of them.
TEST_F(HostOperationsTest, AnswersWhatTheHostReportsOfExportsPrintsAndImports) {
  // Every answer carries a thread, even one that reports a failure, so that a refused import has
  // something it could wrongly store.
  const auto import_answer = [](const std::string& thread_id, bool show_failure) {
    proto::api::ImportFileResponse response;
    response.set_thread_id(thread_id);
    Thread* thread = response.mutable_syncer_response()->mutable_payloads()->add_threads();
    thread->set_id(thread_id);
    thread->set_title("Imported");
    if (show_failure) {
      response.set_show_failure_message(true);
      response.set_failure_message("Too large to import");
    }
    return response.SerializeAsString();
  };
  const std::string failed = ID::NewId(proto::id::THREAD, "abcA");
  const std::string imported = ID::NewId(proto::id::THREAD, "abcA");
  const std::string opened = ID::NewId(proto::id::THREAD, "abcA");
  const std::string garbled_id = ID::NewId(proto::id::THREAD, "abcA");
  // Damaged in its case: three bytes go and one comes, so the last field is shorter than its
  // stated length and the parse fails.
  const std::string garbled = import_answer(garbled_id, false);
  const struct {
    const char* name;
    std::function<void()> report;
    std::vector<std::string> calls;
    std::string applied;  // A thread that the answer stored, if any.
  } kCases[] = {
      {"exported", [&] { bridge_->ExportedToFile(3, true); }, {"answer 3 export 1"}, ""},
      {"not printed", [&] { bridge_->PrintedDocument(4, false); }, {"answer 4 print 0"}, ""},
      {"imported",
       [&] { bridge_->ImportedFile(5, import_answer(imported, false), false); },
       {"answer 5 thread " + imported},
       imported},
      {"imported by the host",
       [&] { bridge_->ImportedFile(-1, import_answer(opened, false), false); },
       {"OpenWindow " + opened + " "},
       opened},
      {"refused by the service",
       [&] { bridge_->ImportedFile(6, import_answer(failed, true), false); },
       {"answer 6 error Too large to import"},
       ""},
      {"network error",
       [&] { bridge_->ImportedFile(7, std::nullopt, true); },
       {std::string("answer 7 error ") + kNetworkError},
       ""},
      {"nothing", [&] { bridge_->ImportedFile(8, std::nullopt, false); }, {"answer 8"}, ""},
      // Cut short, the answer would still parse as far as it goes.
      {"unreadable answer",
       [&] { bridge_->ImportedFile(9, garbled.substr(0, garbled.size() - 3) + "\xff", false); },
       {std::string("answer 9 error ") + kNetworkError},
       ""},
  };
  for (const auto& c : kCases) {
    c.report();
    EXPECT_EQ(TakeCalls(), c.calls) << c.name;
    // The answer to the script is not enough: the thread it names must already be in the store,
    // since the import applies the response before it answers.
    if (!c.applied.empty()) {
      Thread thread;
      EXPECT_TRUE(database_.LoadObject(c.applied, &thread, false)) << c.name;
    }
  }
  Thread thread;
  // Both responses held a thread; a refusal and a failed parse must each end before
  // UpdateFromNetwork.
  EXPECT_FALSE(database_.LoadObject(failed, &thread, false));
  EXPECT_FALSE(database_.LoadObject(garbled_id, &thread, false));

  // Once the bridge has shut down, reports are dropped.
  bridge_->ShutDown();
  // The same kind of report that was answered in the first case, so the silence is due to the
  // shutdown.
  bridge_->ExportedToFile(10, true);
  EXPECT_TRUE(TakeCalls().empty());
}

}  // namespace
}  // namespace syncer::bridge_test
