// Kills the console host with SIGKILL at random moments while it edits and uploads, and starts it
// again on the same data folder. Every edit whose call was answered must reach the service, and
// the store left behind must come back in step with the service. Each life of the host ends in
// one of three ways: after a few answered edits, in the middle of one, or while the service
// handles its upload, before or after carrying it out. ORVA_LONG=1 runs the long form;
// ORVA_ROUNDS sets the number of kills and ORVA_SEED the seed of their choices
// (testing/long_form.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "testing/answered_edits.h"
#include "testing/checksum_repair.h"
#include "testing/editor_requests.h"
#include "testing/fake_clock.h"
#include "testing/long_form.h"
#include "testing/stand_in_service.h"
#include "testing/waiting_delegate.h"

namespace syncer {
namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using testing::StandInService;
using MessageVersion = testing::AnsweredEdits::MessageVersion;

constexpr char kAnswerPrefix[] = "ToJsMessage platform.native.bridge.invokeResponseCallback(";
constexpr int64_t kStartUsec = 1'700'000'000'000'000;
// Every wait here ends on an event; this only bounds one that would never come.
constexpr std::chrono::seconds kPatience(20);

// The bearer token that the host sends and the service's HTTP front asks for.
constexpr char kSessionToken[] = "kill-test-token";
// The seed of the kills when ORVA_SEED does not give one: its short form sends, edits and deletes
// messages.
constexpr uint32_t kFixedSeed = 20260111;

// A hook for the next upload that arrives over HTTP: it runs before the service carries the upload
// out, and again after, before the answer goes back. When it returns false the call goes no
// further: not carried out, or not answered. Thread-safe.
class UploadHook {
 public:
  using Hook = StandInService::CallHook;

  // Runs `hook` on the next upload only.
  void OnNextUpload(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Takes back the hook given last unless an upload has taken it; true when none had.
  bool TakeBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(hook_, nullptr) != nullptr;
  }

  // For StandInService::StartHttp.
  Hook ForCall(const std::string& call) {
    if (call != "save-payloads") return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(hook_, nullptr);
  }

 private:
  std::mutex mutex_;
  Hook hook_;  // Guarded by mutex_.
};

// One life of orva-host: its input, and its output lines as they come.
class Host {
 public:
  Host(const std::string& data, const std::string& user_id, const std::string& api,
       const std::string& log) {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orva-host").string();
    const std::vector<std::string> arguments = {program, "--data", data, "--user",
                                                user_id, "--api",  api};
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.data()));
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    const int log_file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setenv("ORVA_SESSION_TOKEN", kSessionToken, 1);
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      dup2(input[0], 0);
      dup2(output[1], 1);
      dup2(log_file, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    close(log_file);
    to_host_ = input[1];
    from_host_ = output[0];
    reader_ = std::thread([this] { Read(); });
  }

  ~Host() {
    Kill();
    reader_.join();
    close(from_host_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(process_mutex_);
    // A host that was just killed leaves a broken pipe, which only means the line was lost.
    if (to_host_ < 0 || write(to_host_, text.data(), text.size()) < 0) return;
  }

  // Closes the input: the host finishes its calls and exits. True when it exited with 0.
  bool Finish() {
    std::lock_guard<std::mutex> lock(process_mutex_);
    close(std::exchange(to_host_, -1));
    int status = 0;
    const bool waited = waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Any thread may kill the host; only the first call counts.
  void Kill() {
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    if (to_host_ >= 0) close(std::exchange(to_host_, -1));
  }

  // Waits for the first line that starts with `prefix` and takes it; absent when the host's
  // output ended first.
  std::optional<std::string> WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto line = [&] {
      return std::find_if(lines_.begin(), lines_.end(),
                          [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
    };
    changed_.wait_for(lock, kPatience, [&] { return ended_ || line() != lines_.end(); });
    const auto found = line();
    if (found == lines_.end()) return std::nullopt;
    std::string text = std::move(*found);
    lines_.erase(found);
    return text;
  }

  // Waits until the host's output ends: it exited or was killed.
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ended_; });
  }

 private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(from_host_, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex process_mutex_;
  pid_t pid_ = -1;      // Guarded by process_mutex_.
  int to_host_ = -1;    // Guarded by process_mutex_.
  int from_host_ = -1;  // Only the reader reads it; closed once the reader has ended.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // Guarded by mutex_.
  bool ended_ = false;             // Guarded by mutex_.
  std::thread reader_;             // Last: it uses everything above.
};

class OrvaHostKillTest : public ::testing::Test {
 protected:
  OrvaHostKillTest()
      : dir_(std::filesystem::temp_directory_path() / ("orva-kill-" + ID::RandomHex128())),
        api_(service_.StartHttp(kSessionToken, [this](const std::string& call) {
          return upload_hook_.ForCall(call);
        })) {
    std::filesystem::create_directories(dir_);
    User user;
    user.set_id(user_id_);
    user.set_name("Ada Byron");
    service_.Put(user);
    Thread thread;
    thread.set_id(thread_id_);
    thread.set_title("Plans");
    thread.set_author_id(user_id_);
    thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    service_.Put(thread);
  }

  ~OrvaHostKillTest() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Host> Start() {
    auto host = std::make_unique<Host>((dir_ / "data").string(), user_id_, api_,
                                       (dir_ / "host.log").string());
    EXPECT_TRUE(host->WaitFor("ready")) << "see " << (dir_ / "host.log");
    return host;
  }

  // Sends the handler call and, unless `wait` is false, returns its response once answered with
  // success.
  template <typename Response, typename Request>
  std::optional<Response> Call(Host* host, proto::handlers::Handler handler, const Request& request,
                               bool wait = true) {
    FromJs message;
    message.set_op(FromJs::CALL_HANDLER);
    message.set_request_id(++last_request_id_);
    message.mutable_call_handler()->set_handler(handler);
    std::string text;
    EXPECT_TRUE(request.SerializePartialToPbLiteString(
        message.mutable_call_handler()->mutable_request_pblite()));
    EXPECT_TRUE(message.SerializePartialToPbLiteString(&text));
    host->Send(std::to_string(message.op()) + " " + text);
    if (!wait) return std::nullopt;
    const std::optional<FromJsResponse> answer = Answer(host, last_request_id_);
    Response response;
    if (!answer || !answer->call_handler().success() ||
        !response.ParsePartialFromPbLiteString(answer->call_handler().response_pblite())) {
      return std::nullopt;
    }
    return response;
  }

  // The answer to the request `request_id`; absent when the host died first.
  static std::optional<FromJsResponse> Answer(Host* host, int request_id) {
    const std::string prefix = kAnswerPrefix + std::to_string(request_id) + ",";
    const std::optional<std::string> line = host->WaitFor(prefix);
    // "ToJsMessage CALL_TEXT BLOCKING", where the call text ends with ")".
    const size_t end = line ? line->rfind(") ") : std::string::npos;
    FromJsResponse answer;
    if (end == std::string::npos ||
        !answer.ParsePartialFromPbLiteString(line->substr(prefix.size(), end - prefix.size()))) {
      return std::nullopt;
    }
    return answer;
  }

  // The objects that LOAD_DATA gives for `id`, a temporary id followed to its real one; absent
  // when the host died first.
  std::optional<Payload> Load(Host* host, const std::string& id) {
    FromJs load;
    load.set_op(FromJs::LOAD_DATA);
    load.set_request_id(++last_request_id_);
    load.mutable_load_data()->add_object_ids(id);
    std::string text;
    EXPECT_TRUE(load.SerializePartialToPbLiteString(&text));
    host->Send(std::to_string(load.op()) + " " + text);
    const std::optional<FromJsResponse> loaded = Answer(host, last_request_id_);
    if (!loaded) return std::nullopt;
    return loaded->load_data().objects();
  }

  // One random edit; `wait` false sends it and returns at once. True when a call was answered
  // with success, which wrote something for the host to upload.
  bool Edit(Host* host, int number, bool wait) {
    const std::string tag = std::to_string(number);
    const uint32_t kind = random_() % 7;
    // An edit or a deletion needs a message to change.
    if (kind >= 4 && answered_.messages.empty()) return SendMessage(host, tag, wait);
    switch (kind) {
      case 0:
      case 1:
        return SendMessage(host, tag, wait);
      case 2: {
        proto::handlers::UpdateThread_Request rename;
        rename.set_thread_id(thread_id_);
        rename.set_title("Title " + tag);
        answered_.titles.push_back(rename.title());
        if (!Call<proto::handlers::UpdateThread_Response>(host, proto::handlers::UPDATE_THREAD,
                                                          rename, wait)) {
          return false;
        }
        answered_.titles_answered = answered_.titles.size();
        return true;
      }
      case 3:
        return WriteDocument(host, tag, wait);
      case 4:
      case 5: {
        const size_t i = random_() % answered_.messages.size();
        return ChangeMessage(host, i,
                             MessageVersion{"Edit " + tag, testing::MentionsFor(random_())}, wait);
      }
      default:
        return ChangeMessage(host, random_() % answered_.messages.size(), std::nullopt, wait);
    }
  }

  bool SendMessage(Host* host, const std::string& tag, bool wait) {
    proto::handlers::SendMessage_Request send;
    send.mutable_message()->set_thread_id(thread_id_);
    send.mutable_message()->set_text("Message " + tag);
    const auto sent = Call<proto::handlers::SendMessage_Response>(
        host, proto::handlers::SEND_MESSAGE, send, wait);
    if (sent) answered_.MessageSent(sent->message_id(), send.message().text());
    return sent.has_value();
  }

  // Gives answered_.messages[i] the text and mentions of `edit`, or deletes it when there is none,
  // under the id that the host holds it by now: its temporary one, or the real one once its
  // upload was answered.
  bool ChangeMessage(Host* host, size_t i, const std::optional<MessageVersion>& edit, bool wait) {
    const std::optional<Payload> loaded = Load(host, answered_.messages[i].temp_id);
    if (!loaded) return false;
    const std::string id = loaded->messages_size() == 1 && !loaded->messages(0).id().empty()
                               ? loaded->messages(0).id()
                               : answered_.messages[i].temp_id;
    if (!edit) {
      proto::handlers::DeleteMessage_Request remove;
      remove.set_message_id(id);
      answered_.DeletionSending(i);
      if (!Call<proto::handlers::DeleteMessage_Response>(host, proto::handlers::DELETE_MESSAGE,
                                                         remove, wait)) {
        return false;
      }
      answered_.DeletionAnswered(i);
      return true;
    }
    proto::handlers::UpdateMessage_Request update;
    update.set_message_id(id);
    update.mutable_message()->set_text(edit->text);
    *update.mutable_message()->mutable_mentions() = edit->mentions;
    answered_.EditSending(i, *edit);
    if (!Call<proto::handlers::UpdateMessage_Response>(host, proto::handlers::UPDATE_MESSAGE,
                                                       update, wait)) {
      return false;
    }
    answered_.EditAnswered(i, *edit);
    return true;
  }

  // A new document, and its first paragraph once the host says where the document is, in a
  // folder made first.
  bool WriteDocument(Host* host, const std::string& tag, bool wait) {
    if (answered_.folders.empty()) {
      proto::handlers::CreateSharedFolder_Request folder;
      folder.set_title("Folder " + tag);
      const auto made = Call<proto::handlers::CreateSharedFolder_Response>(
          host, proto::handlers::CREATE_SHARED_FOLDER, folder, wait);
      if (made) answered_.folders.push_back(made->folder_id());
      return made.has_value();
    }
    proto::handlers::CreateDocument_Request create;
    create.set_title("Document " + tag);
    create.set_folder_id(answered_.folders[0]);  // The interface may still know it by that id.
    const auto created = Call<proto::handlers::CreateDocument_Response>(
        host, proto::handlers::CREATE_DOCUMENT, create, wait);
    if (!created) return false;
    answered_.documents.push_back({created->thread_id(), create.title(), create.folder_id()});
    const std::optional<Payload> loaded = Load(host, created->thread_id());
    if (!loaded || loaded->threads_size() != 1) return true;
    const Thread& thread = loaded->threads(0);  // Its real id, maybe.
    const proto::handlers::UpdateFromEditor_Request edit =
        syncer::testing::FirstParagraph(thread, "Paragraph " + tag);
    const Section* paragraph = &edit.document_data().sections(0);
    if (Call<proto::handlers::UpdateFromEditor_Response>(host, proto::handlers::UPDATE_FROM_EDITOR,
                                                         edit)) {
      answered_.sections[paragraph->id()] = {paragraph->content().text().text(), thread.id()};
    }
    return true;
  }

  // One life of the host, ended by SIGKILL at a random moment.
  void Life(int* edits) {
    std::unique_ptr<Host> host = Start();
    Host* const raw = host.get();
    switch (random_() % 3) {
      case 0:  // Between edits.
        for (int n = static_cast<int>(random_() % 4); n > 0; --n) Edit(raw, ++*edits, true);
        break;
      case 1:  // In the middle of one.
        for (int n = static_cast<int>(random_() % 3); n > 0; --n) Edit(raw, ++*edits, true);
        Edit(raw, ++*edits, false);
        break;
      case 2: {  // While the service handles an upload.
        const bool after = random_() % 2 == 0;
        upload_hook_.OnNextUpload([raw, after](bool carried_out) {
          if (carried_out != after) return true;
          raw->Kill();
          return false;
        });
        // The upload that follows a write ends the host. Without one, none may come: unless an
        // upload took the hook already, it is taken back.
        if (Edit(raw, ++*edits, true) || !upload_hook_.TakeBack()) raw->WaitForEnd();
        upload_hook_.OnNextUpload(nullptr);
        break;
      }
    }
    host->Kill();
  }

  // The store that the host left behind, opened here once the host has exited, uploads what it
  // still holds. A kill may have cut a checksum answer after its group tombstones and before the
  // group they cleared came back, leaving records out that no inbox update returns, as they are
  // older than its cursor: the checksum loop, stepped at its own pace, repairs that. Then, with
  // the loops stopped so that no answer given earlier lands after it, one more update must leave
  // the store in step with the service.
  void SettleLeftStore() {
    testing::FakeClock clock(kStartUsec);
    Database database(std::nullopt, &clock);
    ASSERT_TRUE(database.Open(user_id_, (dir_ / "data").string(), settings::kProductionApiBaseUrl,
                              false, false, nullptr, nullptr))
        << "the store left behind does not open";
    testing::WaitingDelegate delegate;
    std::unique_ptr<API> api = service_.NewClient(&delegate);
    Application application(api.get(), &database, &delegate, "", false, &clock);
    application.StartUpdating(true);
    EXPECT_TRUE(delegate.WaitUntil([&] { return !database.IsDirty(); }, kPatience))
        << "the store left behind keeps edits it does not upload";
    const testing::Repair repair = testing::StepChecksumLoop(
        &clock,
        [&] {
          return !database.ChecksumsDiffer() &&
                 database.XorRootChecksums() == service_.CompoundChecksum();
        },
        kPatience);
    EXPECT_NE(repair, testing::Repair::kNoPass) << "the checksum loop asked for no pass";
    application.StopUpdating(false, false);
    EXPECT_TRUE(application.UpdateInbox(false));
    EXPECT_FALSE(database.IsDirty());
    EXPECT_FALSE(database.ChecksumsDiffer());
    EXPECT_EQ(database.XorRootChecksums(), service_.CompoundChecksum());
    // The checksums are the service's own, taken with its records: they cannot tell a text
    // that came back reverted. The records must agree themselves.
    const auto read = [&](const std::string& id, google::protobuf::Message* record) {
      return database.LoadObject(id, record, false);
    };
    for (const std::string& differs : answered_.StoreDiffersOn(&service_, thread_id_, read)) {
      ADD_FAILURE() << "the store left behind differs from the service: " << differs;
    }
  }

  const std::filesystem::path dir_;
  UploadHook upload_hook_;  // Before the service, whose HTTP front asks it until it stops.
  StandInService service_;
  const std::string api_;  // The service's HTTP address.
  const std::string user_id_ = ID::NewId(proto::id::USER, "usrA");
  const std::string thread_id_ = ID::NewId(proto::id::THREAD, "plnA");
  // Every choice of the run comes from it: the kind of each life and each edit.
  const uint32_t seed_ = testing::FirstSeed(kFixedSeed);
  std::mt19937 random_{seed_};
  int last_request_id_ = 0;
  testing::AnsweredEdits answered_;
};

TEST_F(OrvaHostKillTest, EveryAnsweredEditReachesTheServiceThroughKillsAndRestarts) {
  const int kills = testing::Rounds(8, 500);
  int edits = 0;
  for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    Life(&edits);
  }
  // A last life that ends as the host means it to: everything answered is in its store.
  std::unique_ptr<Host> host = Start();
  Edit(host.get(), ++edits, true);
  EXPECT_TRUE(host->Finish()) << "see " << (dir_ / "host.log");
  host.reset();

  SettleLeftStore();
  for (const std::string& missing : answered_.MissingOn(&service_, thread_id_)) {
    ADD_FAILURE() << "the service lacks the answered " << missing;
  }
  EXPECT_GT(answered_.messages.size(), 0u);
  if (HasFailure()) {
    // The kills land at moments of real time: a rerun makes the same choices, not always at the
    // same moments.
    ADD_FAILURE() << "seed " << seed_ << " failed; it runs again with\n  "
                  << testing::RerunCommand(seed_, kills);
  }
}

}  // namespace
}  // namespace syncer
