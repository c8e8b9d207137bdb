// Runs the console host on small scripts, as a user of it would.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/records/changes.h"
#include "testing/host_process.h"
#include "testing/loopback_server.h"
#include "testing/table_damage.h"

namespace syncer {
namespace {

constexpr char kThreadId[] = "abcAAthread";
// The store answers from disk in milliseconds, and a service that never answers holds a request
// for a minute: anything between tells a host that waits for the service from one that does not,
// on a busy machine too.
constexpr std::chrono::seconds kPromptly(5);

class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() / ("orva-host-" + ID::RandomHex128())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path path() const { return path_; }

 private:
  const std::filesystem::path path_;
};

std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs orva-host with `arguments` on `script`, `environment` ("NAME=value") added to its own;
// returns its exit code, fills its two outputs.
int RunHost(const ScratchDir& dir, const std::string& arguments, const std::string& script,
            std::string* out, std::string* err, const std::vector<std::string>& environment = {}) {
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orva-host";
  std::ofstream(dir.path() / "script") << script;
  std::string variables;
  for (const std::string& variable : environment) variables += "'" + variable + "' ";
  const std::string command = "env -u ORVA_SESSION_TOKEN " + variables + "'" + program.string() +
                              "' " + arguments + " <'" + (dir.path() / "script").string() + "' >'" +
                              (dir.path() / "out").string() + "' 2>'" +
                              (dir.path() / "err").string() + "'";
  const int status = std::system(command.c_str());
  *out = Read(dir.path() / "out");
  *err = Read(dir.path() / "err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A message of the service in the thread kThreadId, added to `response`.
Message* AddMessage(proto::api::SyncerResponse* response, int sequence, const std::string& text) {
  Message* message = response->mutable_payloads()->add_messages();
  message->set_id(ID::NewId(proto::id::MESSAGE, "srvA"));
  message->set_thread_id(kThreadId);
  message->set_root_id(kThreadId);
  message->set_sequence(sequence);
  message->set_text(text);
  return message;
}

std::string Line(int code, const proto::bridge::FromJs& message) {
  std::string text;
  EXPECT_TRUE(message.SerializePartialToPbLiteString(&text));
  return std::to_string(code) + " " + text + "\n";
}

// The input line of a push that stores the thread kThreadId with `title`.
std::string PushLine(const std::string& title) {
  proto::api::SyncerResponse pushed;
  Thread* thread = pushed.mutable_payloads()->add_threads();
  thread->set_id(kThreadId);
  thread->set_title(title);
  thread->set_sequence(3);
  thread->set_part_checksum(0x51);
  std::string push = pushed.SerializeAsString();
  modp_b64_encode(push);
  return "push " + push + "\n";
}

// The window's send of a message to the thread kThreadId, as an input line; with no `text`, the
// message has none.
std::string SendLine(int request_id, const std::string& text) {
  proto::bridge::FromJs send;
  send.set_op(proto::bridge::FromJs::CALL_HANDLER);
  send.set_request_id(request_id);
  send.mutable_call_handler()->set_handler(proto::handlers::SEND_MESSAGE);
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(kThreadId);
  if (!text.empty()) request.mutable_message()->set_text(text);
  EXPECT_TRUE(request.SerializePartialToPbLiteString(
      send.mutable_call_handler()->mutable_request_pblite()));
  return Line(proto::bridge::FromJs::CALL_HANDLER, send);
}

// The window's load of the thread kThreadId, as an input line.
std::string LoadLine(int request_id) {
  proto::bridge::FromJs load;
  load.set_op(proto::bridge::FromJs::LOAD_DATA);
  load.set_request_id(request_id);
  load.mutable_load_data()->add_object_ids(kThreadId);
  return Line(proto::bridge::FromJs::LOAD_DATA, load);
}

// A service that takes every request and answers none, until it goes.
class SilentService {
 public:
  SilentService() {
    const auto hold = [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex_);
      requested_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return going_; });
      response.status = 503;
    };
    server_.http().Get(".*", hold);
    server_.http().Post(".*", hold);
    server_.http().Put(".*", hold);
    server_.Start();
  }
  // Lets the held requests go, so that the server can stop.
  ~SilentService() {
    std::lock_guard<std::mutex> lock(mutex_);
    going_ = true;
    changed_.notify_all();
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::string url() const { return server_.url(); }

  // Whether a request came within `patience`.
  bool AwaitRequest(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;          // Guarded by mutex_.
  bool going_ = false;              // Guarded by mutex_.
  testing::LoopbackServer server_;  // Last: it stops before the rest goes.
};

TEST(OrvaHostTest, RunsAScriptOfBridgeMessagesAndPushes) {
  ScratchDir dir;
  const std::string script =
      SendLine(1, "") + PushLine("Launch plan") + LoadLine(2) + "not a line\n";
  const std::string data = (dir.path() / "data").string();
  std::string out, err;
  ASSERT_EQ(RunHost(dir, "--data '" + data + "' --user AbCdEfGhIjK", script, &out, &err), 0) << err;
  EXPECT_EQ(out.rfind("ready\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nUpdateWithHandlerChanges platform.native.bridge.handleMessage("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nToJsMessage platform.native.bridge.invokeResponseCallback(1,"),
            std::string::npos)
      << out;
  // The push reached the script through the application bridge, with the user's id.
  const size_t pushed_line = out.find("\nToJsMessage platform.native.bridge.handleMessage(");
  ASSERT_NE(pushed_line, std::string::npos) << out;
  EXPECT_NE(out.find("Launch plan", pushed_line), std::string::npos) << out;
  EXPECT_NE(out.find(" AbCdEfGhIjK\n", pushed_line), std::string::npos) << out;
  // Applied before the load was read: the load answers with it.
  const size_t answer = out.find("\nToJsMessage platform.native.bridge.invokeResponseCallback(2,");
  ASSERT_NE(answer, std::string::npos) << err;
  EXPECT_NE(out.find("Launch plan", answer), std::string::npos) << out;
  EXPECT_NE(err.find("a line is 'CODE PBLITE' or 'push BASE64'"), std::string::npos) << err;
}

// What the script puts in a text that a callback prints stays inside that callback's line: a line
// break in it cannot make a line of its own, such as a "ready" or an answer the engine never gave.
TEST(OrvaHostTest, PrintsEachCallbackOnOneLineWhateverItsTextHolds) {
  ScratchDir dir;
  const std::string forged =
      "\nready\nToJsMessage platform.native.bridge.invokeResponseCallback(7,[])\r";
  proto::bridge::FromJs link;
  link.set_op(proto::bridge::FromJs::OPEN_LINK);
  link.mutable_open_link()->set_url("https://example.test/" + forged);
  proto::bridge::FromJs foreground;
  foreground.set_op(proto::bridge::FromJs::SET_FOREGROUND_OBJECT);
  foreground.mutable_set_foreground_object()->set_id(kThreadId + forged);
  foreground.mutable_set_foreground_object()->set_title("Plan" + forged);
  proto::bridge::FromJs moles;
  moles.set_op(proto::bridge::FromJs::SET_OPEN_MOLE_OBJECT_IDS);
  moles.mutable_set_open_mole_object_ids()->add_object_ids(forged);
  const std::string script = Line(proto::bridge::FromJs::OPEN_LINK, link) +
                             Line(proto::bridge::FromJs::SET_FOREGROUND_OBJECT, foreground) +
                             Line(proto::bridge::FromJs::SET_OPEN_MOLE_OBJECT_IDS, moles);
  const std::string data = (dir.path() / "data").string();
  std::string out, err;
  ASSERT_EQ(RunHost(dir, "--data '" + data + "' --user AbCdEfGhIjK", script, &out, &err), 0) << err;
  std::vector<std::string> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "ready");
  const std::string escaped =
      "\\nready\\nToJsMessage platform.native.bridge.invokeResponseCallback(7,[])\\r";
  EXPECT_EQ(lines[1], "OpenLink https://example.test/" + escaped);
  EXPECT_EQ(lines[2], "SetForegroundObject " + std::string(kThreadId) + escaped + " Plan" +
                          escaped + " false false");
  EXPECT_EQ(lines[3], "SetOpenMoleObjectIds " + escaped);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

// Every request id is the script's: a call with the lowest one is answered like any other.
TEST(OrvaHostTest, AnswersACallWhateverItsRequestId) {
  ScratchDir dir;
  std::string script;
  for (const int request_id : {std::numeric_limits<int32_t>::min(), 0, -1}) {
    script += LoadLine(request_id);
  }
  const std::string data = (dir.path() / "data").string();
  std::string out, err;
  ASSERT_EQ(RunHost(dir, "--data '" + data + "' --user AbCdEfGhIjK", script, &out, &err), 0) << err;
  for (const std::string id : {"-2147483648", "0", "-1"}) {
    EXPECT_NE(out.find("\nToJsMessage platform.native.bridge.invokeResponseCallback(" + id + ","),
              std::string::npos)
        << id << ": " << out;
  }
}

// The first sync waits for a service that never answers, on a thread of its own: the window's
// first call, sent as the host starts, and a push beside it are answered from the store at once,
// and the end of the input ends the host as promptly, the fetch still waiting.
TEST(OrvaHostTest, AnswersTheWindowAndEndsAtOnceWhileTheServiceNeverAnswers) {
  ScratchDir dir;
  SilentService service;
  // HostProcess ends each line itself.
  std::string push = PushLine("Pushed while the service is silent");
  std::string load = LoadLine(1);
  push.pop_back();
  load.pop_back();

  const auto started = std::chrono::steady_clock::now();
  testing::HostProcess host((dir.path() / "data").string(), "AbCdEfGhIjK", service.url(),
                            "silent-token", (dir.path() / "host.log").string());
  host.Send(push);
  host.Send(load);
  const std::optional<std::string> answer =
      host.WaitFor("ToJsMessage platform.native.bridge.invokeResponseCallback(1,");
  ASSERT_TRUE(answer) << "see " << (dir.path() / "host.log");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
  EXPECT_NE(answer->find("Pushed while the service is silent"), std::string::npos) << *answer;
  EXPECT_TRUE(host.Take("ready"));
  ASSERT_TRUE(service.AwaitRequest(testing::kHostPatience)) << "the engine asked nothing";

  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.Finish());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, kPromptly);
}

// An input that ends at once: the host meets its end right after "ready", and its shutdown may
// come before the thread that starts the sync has begun the start. The host ends as promptly
// then too, though the fetch would go out after the stop and wait for the service. The moment is
// short, so the host is started many times.
TEST(OrvaHostTest, EndsAtOnceWhenItsInputEndsBeforeTheSyncsStartHasBegun) {
  ScratchDir dir;
  SilentService service;
  constexpr int kLives = 200;
  for (int life = 0; life < kLives; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    const auto started = std::chrono::steady_clock::now();
    testing::HostProcess host((dir.path() / "data").string(), "AbCdEfGhIjK", service.url(),
                              "silent-token", (dir.path() / "host.log").string());
    host.CloseInput();
    ASSERT_TRUE(host.WaitForEnd()) << "see " << (dir.path() / "host.log");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
    EXPECT_TRUE(host.Take("ready"));
    EXPECT_TRUE(host.Finish());
  }
}

TEST(OrvaHostTest, RefusesBadArgumentsAndAStoreThatWillNotOpen) {
  ScratchDir dir;
  std::string out, err;
  EXPECT_EQ(RunHost(dir, "--user AbCdEfGhIjK", "", &out, &err), 2);
  EXPECT_NE(err.find("--data and --user are required"), std::string::npos) << err;
  EXPECT_EQ(RunHost(dir, "--data x --user u --api http://127.0.0.1:1", "", &out, &err), 2);
  EXPECT_NE(err.find("ORVA_SESSION_TOKEN"), std::string::npos) << err;

  // A data folder that cannot be made, being a file or lying under one: the system's reason, and
  // what the user can do.
  std::ofstream(dir.path() / "file") << "x";
  for (const std::filesystem::path& data : {dir.path() / "file", dir.path() / "file" / "data"}) {
    EXPECT_EQ(RunHost(dir, "--data '" + data.string() + "' --user AbCdEfGhIjK", "", &out, &err), 1);
    EXPECT_NE(err.find("orva-host: the data folder " + data.string() + " cannot be made ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("move away a file that lies in its path"), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }

  // The store's own folder is a file: the start says so.
  const std::string user = "AbCdEfGhIjK";
  std::filesystem::create_directories(dir.path() / "data");
  std::ofstream(
      Database::StorePath(user, (dir.path() / "data").string(), settings::kProductionApiBaseUrl))
      << "x";
  EXPECT_EQ(RunHost(dir, "--data '" + (dir.path() / "data").string() + "' --user " + user, "", &out,
                    &err),
            1);
  EXPECT_NE(err.find("orva-host: cannot start for user " + user), std::string::npos) << err;
  EXPECT_NE(err.find("a plain file lies in the path"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

// What the system refuses as a start makes the store's folder and takes its LOCK (the preloaded
// faults fail those calls, as a disk mounted read-only, a data folder without rights or a failing
// disk would): each is told as its cause, in the system's words, with what the user can do. A
// lock that fails for the disk is no program that holds the store.
TEST(OrvaHostTest, SaysWhyTheStoresFolderOrItsLockFailed) {
  const std::string user = "AbCdEfGhIjK";
  const struct {
    const char* calls;
    const char* files;
    const char* error;
    const char* said;
    const char* advice;
  } kCases[] = {
      {"mkdir", ".2.0", "EROFS", ".2.0: Read-only file system", "mount it for writing"},
      {"mkdir", ".2.0", "EACCES", ".2.0: Permission denied", "right to write in that folder"},
      {"open", "LOCK", "EIO", "/LOCK: Input/output error", "check the disk"},
      {"lock", "LOCK", "EIO", "/LOCK: Input/output error", "check the disk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.calls) + " " + c.error);
    ScratchDir dir;
    std::vector<std::string> environment = testing::WriteFaults(c.files, c.error, 0);
    environment.push_back(std::string("ORVA_FAULT_CALLS=") + c.calls);
    const std::filesystem::path log = dir.path() / "host.log";
    {
      testing::HostProcess host((dir.path() / "data").string(), user, "", "", log.string(),
                                environment);
      ASSERT_TRUE(host.WaitForEnd());
      EXPECT_FALSE(host.Take("ready"));
      EXPECT_FALSE(host.Finish());
    }
    const std::string said = Read(log);
    const size_t line = said.find("orva-host: cannot start for user " + user + " in ");
    ASSERT_NE(line, std::string::npos) << said;
    const std::string why = said.substr(line, said.find('\n', line) - line);
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    EXPECT_NE(why.find(c.advice), std::string::npos) << why;
    EXPECT_EQ(why.find("in use"), std::string::npos) << why;
  }
}

// The store meets damage while the host runs (a block of messages that the start-up load does not
// read): the host is told, restarts the engine in the same process, and that start repairs the
// store. The next run finds nothing owed and takes an edit.
TEST(OrvaHostTest, RestartsTheEngineWhenTheStoreMeetsDamageAndTheRestartRepairsIt) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const std::string user = "AbCdEfGhIjK";
  std::filesystem::create_directories(data);
  {
    // Letters at random do not compress: the messages fill a table of their own.
    Database database;
    ASSERT_TRUE(
        database.Open(user, data, settings::kProductionApiBaseUrl, false, true, nullptr, nullptr));
    proto::api::SyncerResponse response;
    Thread* thread = response.mutable_payloads()->add_threads();
    thread->set_id(kThreadId);
    thread->set_sequence(1);
    thread->set_part_checksum(1);
    std::mt19937 random(3);
    for (int m = 0; m < 5000; ++m) {
      std::string text(1000, 'a');
      for (char& c : text) c = static_cast<char>('a' + random() % 26);
      AddMessage(&response, m + 1, text)->set_part_checksum(m + 1);
    }
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database.ApplySyncerResponse(response, &changes, Source_Type_PARTIAL));
    database.db()->CompactAll();
  }
  const std::string store = Database::StorePath(user, data, settings::kProductionApiBaseUrl);
  const std::string prefix = ObjectKeyForType(proto::id::MESSAGE, "");
  const std::filesystem::path table = testing::TableOnlyOf(store, prefix);
  ASSERT_FALSE(table.empty());
  // The messages about a third of the way into the table lie in the block that is damaged.
  const std::vector<std::string> keys = testing::TableKeys(table);
  testing::DamageBlock(table, testing::BlockDamage::kByteFlipped);

  std::string script;
  for (size_t k = keys.size() / 3 - 8; k < keys.size() / 3 + 8; ++k) {
    proto::bridge::FromJs edit;
    edit.set_op(proto::bridge::FromJs::CALL_HANDLER);
    edit.set_request_id(static_cast<int>(k));
    edit.mutable_call_handler()->set_handler(proto::handlers::UPDATE_MESSAGE);
    proto::handlers::UpdateMessage_Request request;
    request.set_message_id(keys[k].substr(prefix.size()));
    request.mutable_message()->set_text("Edited");
    ASSERT_TRUE(request.SerializePartialToPbLiteString(
        edit.mutable_call_handler()->mutable_request_pblite()));
    script += Line(proto::bridge::FromJs::CALL_HANDLER, edit);
  }
  std::string out, err;
  ASSERT_EQ(RunHost(dir, "--data '" + data + "' --user " + user, script, &out, &err), 0) << err;
  EXPECT_NE(out.find("\nStoreNeedsRepair Corruption: "), std::string::npos) << out;
  const size_t first_ready = out.find("ready\n");
  ASSERT_NE(first_ready, std::string::npos) << out;
  EXPECT_NE(out.find("\nready\n", first_ready + 1), std::string::npos) << "no restart: " << out;
  EXPECT_NE(err.find("orva-host: restarting the engine to repair its store"), std::string::npos)
      << err;
  EXPECT_NE(err.find("its repair: OK"), std::string::npos) << err;

  ASSERT_EQ(RunHost(dir, "--data '" + data + "' --user " + user, SendLine(1, "After the repair"),
                    &out, &err),
            0)
      << err;
  EXPECT_EQ(out.find("StoreNeedsRepair"), std::string::npos) << out;
  EXPECT_EQ(err.find("its repair"), std::string::npos) << err;
  EXPECT_NE(out.find("\nToJsMessage platform.native.bridge.invokeResponseCallback(1,"),
            std::string::npos)
      << out;
}

// What the folder `path` holds, each file by its size and a hash of its bytes; the LOCK by its
// name only.
std::map<std::string, std::string> FolderHolds(const std::filesystem::path& path) {
  std::map<std::string, std::string> holds;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    const std::string name = entry.path().lexically_relative(path).string();
    if (entry.is_symlink()) {
      holds[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      holds[name] = "(folder)";
    } else {
      const std::string bytes = name == "LOCK" ? "" : Read(entry.path());
      holds[name] = std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>()(bytes));
    }
  }
  return holds;
}

// The system fails the host's own look-ups of the store's files, or its listing of the store's
// folder part way, or of the repair's work folder in a store that owes a repair (the preloaded
// folder faults, which leveldb's calls, its repair's among them, meet too): the start fails with
// the system's reason and changes none of the store's files (the mark names the repair that it
// began, whose work folder goes once it can be listed), and once the disk is well the store
// starts with every record, repaired only when it owed that.
// Taken for "does not exist", a failed look-up of CURRENT would have started an empty store over
// the store's tables, or repaired a sound store; a listing cut short and taken for whole, a store
// without some of its tables and logs.
TEST(OrvaHostTest, ALookUpOrAListingThatTheSystemFailsStopsTheStartAndChangesNothing) {
  ScratchDir dir;
  const std::string user = "AbCdEfGhIjK";
  const std::filesystem::path pristine = dir.path() / "pristine";
  std::filesystem::create_directories(pristine);
  // Three lives: the first two end in tables, the third in the log.
  std::vector<std::string> ids;
  for (int life = 0; life < 3; ++life) {
    Database database;
    ASSERT_TRUE(database.Open(user, pristine.string(), settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    proto::api::SyncerResponse response;
    for (int m = 0; m < 30; ++m) {
      const std::string text = "life " + std::to_string(life) + ", message " + std::to_string(m);
      ids.push_back(AddMessage(&response, m + 1, text)->id());
    }
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database.ApplySyncerResponse(response, &changes, Source_Type_PARTIAL));
  }
  const std::string folder =
      std::filesystem::path(Database::StorePath(user, "", settings::kProductionApiBaseUrl))
          .filename()
          .string();

  const struct {
    const char* what;
    std::vector<std::string> environment;
    const char* reason;
    bool owes_repair;
  } kCases[] = {
      {"the look-ups of CURRENT failing", testing::FolderFaults("CURRENT", "", 0, "EIO"),
       "Input/output error", false},
      {"the look-ups of the tables failing", testing::FolderFaults(".ldb", "", 0, "EACCES"),
       "Permission denied", false},
      {"the listings of the store's folder failing after one name",
       testing::FolderFaults("", folder, 1, "EIO"), "Input/output error", false},
      {"the listings of the store's folder failing after four names",
       testing::FolderFaults("", folder, 4, "ESTALE"), "Stale file handle", false},
      {"the listings of the repair's work folder failing after two names",
       testing::FolderFaults("", db::kRepairFolderName, 2, "EIO"), "Input/output error", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::remove_all(data);
    std::filesystem::copy(pristine, data, std::filesystem::copy_options::recursive);
    const std::filesystem::path store = data / folder;
    if (c.owes_repair) {
      ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), store.string(),
                                      {db::RepairMark::Owed::kRepair, "a test"})
                      .ok());
    }
    // The mark gets the name of each repair that begins, and the repair's work folder, which
    // only links the store's files, stays until a listing of it goes through.
    const auto holds = [&] {
      std::map<std::string, std::string> holds = FolderHolds(store);
      std::erase_if(holds, [](const auto& entry) {
        return entry.first == db::kRepairMarkName || entry.first.starts_with(db::kRepairFolderName);
      });
      return holds;
    };
    const std::map<std::string, std::string> before = holds();
    const std::string arguments = "--data '" + data.string() + "' --user " + user;
    std::string out, err;
    EXPECT_EQ(RunHost(dir, arguments, "", &out, &err, c.environment), 1) << err;
    EXPECT_EQ(out, "") << err;
    EXPECT_NE(err.find("orva-host: cannot start for user " + user), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(holds(), before) << err;
    db::RepairMark mark;
    ASSERT_TRUE(db::ReadRepairMark(db::FolderEnv::Disk(), store.string(), &mark).ok());
    EXPECT_EQ(mark.owed,
              c.owes_repair ? db::RepairMark::Owed::kRepair : db::RepairMark::Owed::kNothing);

    // The disk is well again.
    ASSERT_EQ(RunHost(dir, arguments, "", &out, &err), 0) << err;
    EXPECT_EQ(err.find("its repair: OK") != std::string::npos, c.owes_repair) << err;
    EXPECT_FALSE(std::filesystem::exists(store / db::kRepairFolderName));
    Database database;
    ASSERT_TRUE(database.Open(user, data.string(), settings::kProductionApiBaseUrl, false, false,
                              nullptr, nullptr));
    EXPECT_FALSE(database.last_repair().has_value());
    for (const std::string& id : ids) {
      Message message;
      EXPECT_TRUE(database.LoadObject(id, &message, false)) << id;
    }
  }
}

}  // namespace
}  // namespace syncer
