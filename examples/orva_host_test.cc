// Runs the console host on small scripts, as a user of it would.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"

namespace syncer {
namespace {

constexpr char kThreadId[] = "abcAAthread";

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

// Runs orva-host with `arguments` on `script`; returns its exit code, fills its two outputs.
int RunHost(const ScratchDir& dir, const std::string& arguments, const std::string& script,
            std::string* out, std::string* err) {
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orva-host";
  std::ofstream(dir.path() / "script") << script;
  const std::string command = "env -u ORVA_SESSION_TOKEN '" + program.string() + "' " + arguments +
                              " <'" + (dir.path() / "script").string() + "' >'" +
                              (dir.path() / "out").string() + "' 2>'" +
                              (dir.path() / "err").string() + "'";
  const int status = std::system(command.c_str());
  *out = Read(dir.path() / "out");
  *err = Read(dir.path() / "err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Line(int code, const proto::bridge::FromJs& message) {
  std::string text;
  EXPECT_TRUE(message.SerializePartialToPbLiteString(&text));
  return std::to_string(code) + " " + text + "\n";
}

TEST(OrvaHostTest, RunsAScriptOfBridgeMessagesAndPushes) {
  ScratchDir dir;
  proto::bridge::FromJs send;
  send.set_op(proto::bridge::FromJs::CALL_HANDLER);
  send.set_request_id(1);
  send.mutable_call_handler()->set_handler(proto::handlers::SEND_MESSAGE);
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(kThreadId);
  ASSERT_TRUE(request.SerializePartialToPbLiteString(
      send.mutable_call_handler()->mutable_request_pblite()));

  proto::api::SyncerResponse pushed;
  Thread* thread = pushed.mutable_payloads()->add_threads();
  thread->set_id(kThreadId);
  thread->set_title("Launch plan");
  thread->set_sequence(3);
  thread->set_part_checksum(0x51);
  std::string push = pushed.SerializeAsString();
  modp_b64_encode(push);

  proto::bridge::FromJs load;
  load.set_op(proto::bridge::FromJs::LOAD_DATA);
  load.set_request_id(2);
  load.mutable_load_data()->add_object_ids(kThreadId);

  const std::string script = Line(proto::bridge::FromJs::CALL_HANDLER, send) + "push " + push +
                             "\n" + Line(proto::bridge::FromJs::LOAD_DATA, load) + "not a line\n";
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

TEST(OrvaHostTest, RefusesBadArgumentsAndAStoreThatWillNotOpen) {
  ScratchDir dir;
  std::string out, err;
  EXPECT_EQ(RunHost(dir, "--user AbCdEfGhIjK", "", &out, &err), 2);
  EXPECT_NE(err.find("--data and --user are required"), std::string::npos) << err;
  EXPECT_EQ(RunHost(dir, "--data x --user u --api http://127.0.0.1:1", "", &out, &err), 2);
  EXPECT_NE(err.find("ORVA_SESSION_TOKEN"), std::string::npos) << err;

  // The data folder is a file.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(RunHost(dir, "--data '" + (dir.path() / "file").string() + "' --user AbCdEfGhIjK", "",
                    &out, &err),
            1);
  EXPECT_NE(err.find("orva-host: cannot start for user AbCdEfGhIjK"), std::string::npos) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace syncer
