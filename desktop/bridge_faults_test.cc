// Two clients of one user edit through their window bridges while the service fails calls,
// stalls them or loses their answers, and while each client's disk refuses writes for a while.
// Once the faults stop, both must come back in step with the service with nothing left dirty,
// through their uploads and their checksum repair, and every edit whose call was answered must
// be on the service. Each seed is one random run; ORVA_LONG=1 runs the long form, and
// ORVA_ROUNDS and ORVA_SEED pick how many seeds and the first (testing/long_form.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "desktop/native_bridge.h"
#include "desktop/native_bridge_test_support.h"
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
#include "syncer/core/db/db.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "testing/answered_edits.h"
#include "testing/checksum_repair.h"
#include "testing/editor_requests.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/long_form.h"
#include "testing/stand_in_service.h"
#include "testing/waiting_delegate.h"

namespace syncer {
namespace {

using testing::FaultInjectingEnv;
using testing::StandInService;
using Fault = StandInService::Fault;
using MessageVersion = testing::AnsweredEdits::MessageVersion;

constexpr int64_t kStartUsec = 1'700'000'000'000'000;
// Every wait here ends on an event; this only bounds one that would never come, so that a
// seed that hangs fails with its number instead of stopping the run.
constexpr std::chrono::seconds kPatience(20);
// Steps of one seed: the short form lets a few faults overlap edits and uploads; the long form
// lets them pile up.
constexpr int kShortSteps = 40;
constexpr int kLongSteps = 120;

// The window's answers, by request id.
class Answers {
 public:
  void Add(const std::string& js) {
    int request_id = 0;
    proto::bridge::FromJsResponse answer;
    if (!bridge_test::ParseAnswer(js, &request_id, &answer)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[request_id] = answer;
    changed_.notify_all();
  }

  std::optional<proto::bridge::FromJsResponse> Wait(int request_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return answers_.count(request_id) > 0; })) {
      return std::nullopt;
    }
    return answers_[request_id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, proto::bridge::FromJsResponse> answers_;  // Guarded by mutex_.
};

// One signed-in client: its store on a disk that can fail, its engine and one window.
struct Client {
  Client(StandInService* service, testing::FakeClock* clock, const std::string& user_id)
      : service(service), clock(clock), user_id(user_id) {
    host_record.set_api_base_url("https://api.test");
    Start();
  }

  ~Client() { Stop(); }

  void Start() {
    database = std::make_unique<Database>(std::nullopt, clock);
    database->set_env(env.get());
    bridge_test::StartDatabase(user_id, database.get());
    api = service->NewClient(&delegate);
    application =
        std::make_unique<Application>(api.get(), database.get(), &delegate, "", false, clock);
    window = std::make_unique<NativeBridge>(database.get(), application.get(), "session/1", "Linux",
                                            1, &host_record);
    window->callbacks().ToJsMessage = [this](const std::string& text, bool) {
      answers.Add(bridge_test::DecodeBase64(text));
    };
  }

  void Stop() {
    window->Dispose();
    window.reset();
    application.reset();
    api.reset();
    database.reset();
  }

  // Calls `handler` through the window as its script would; the response when the call was
  // answered with success.
  template <typename Response, typename Request>
  std::optional<Response> Call(proto::handlers::Handler handler, const Request& request) {
    proto::bridge::FromJs message;
    message.set_op(proto::bridge::FromJs::CALL_HANDLER);
    message.set_request_id(++last_request_id);
    message.mutable_call_handler()->set_handler(handler);
    std::string text;
    EXPECT_TRUE(request.SerializePartialToPbLiteString(
        message.mutable_call_handler()->mutable_request_pblite()));
    EXPECT_TRUE(message.SerializePartialToPbLiteString(&text));
    window->handleMessagePbLiteWithCode(text, message.op());
    const std::optional<proto::bridge::FromJsResponse> answer = answers.Wait(last_request_id);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << proto::handlers::Handler_Name(handler);
    Response response;
    if (!answer || !answer->call_handler().success() ||
        !response.ParsePartialFromPbLiteString(answer->call_handler().response_pblite())) {
      return std::nullopt;
    }
    return response;
  }

  bool InStepWith(StandInService* service) {
    return !database->ChecksumsDiffer() &&
           database->XorRootChecksums() == service->CompoundChecksum();
  }

  StandInService* const service;
  testing::FakeClock* const clock;
  const std::string user_id;
  std::unique_ptr<FaultInjectingEnv> env = FaultInjectingEnv::InMemory();
  std::unique_ptr<Database> database;
  testing::WaitingDelegate delegate;
  std::unique_ptr<API> api;
  std::unique_ptr<Application> application;
  Host host_record;
  Answers answers;
  std::unique_ptr<NativeBridge> window;
  int last_request_id = 0;
};

// The calls that may fail, and how. A held "partial" would stall the test's own thread.
constexpr const char* kCalls[] = {"save-payloads", "partial", "checksum-filter", "checksum"};
// Mixed into a run's seed for the form of the service's group tombstones.
constexpr uint32_t kTombstoneSeedMix = 0x70b5a11e;
constexpr Fault kFaults[] = {Fault::kFail, Fault::kDrop, Fault::kRetryError, Fault::kHold};

class FaultRun {
 public:
  explicit FaultRun(uint32_t seed) : random_(seed) {
    // In a seeded half of the runs the service clears a differing group of messages or documents
    // whole. From a generator of its own, so that a seed makes the same other choices as before.
    if (std::mt19937(seed ^ kTombstoneSeedMix)() % 2 == 0) {
      service_.UseWholeGroupTombstonesFor({proto::id::MESSAGE, proto::id::DOCUMENT});
    }
    const std::string user_id = ID::NewId(proto::id::USER, "usrA");
    User user;
    user.set_id(user_id);
    user.set_name("Ada Byron");
    service_.Put(user);
    for (int i = 0; i < 2; ++i) {
      Thread thread;
      thread.set_id(
          ID::NewId(proto::id::THREAD, std::string(1, static_cast<char>('a' + i)) + "thA"));
      thread.set_title("Thread " + std::to_string(i));
      thread.set_author_id(user_id);
      thread.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
      service_.Put(thread);
      threads_.push_back(thread.id());
      clients_.push_back(std::make_unique<Client>(&service_, &clock_, user_id));
    }
  }

  void Edit(int steps) {
    for (Client* client : Clients()) client->application->StartUpdating(true);
    for (int step = 0; step < steps; ++step) {
      const int who = Pick(2);
      Client* client = clients_[who].get();
      testing::AnsweredEdits& answered = answered_[who];
      const std::string tag = std::to_string(who) + "." + std::to_string(step);
      switch (const int kind = Pick(13); kind) {
        case 10:
        case 11:
        case 12:
          // An edit or a deletion of one of the client's messages, once it has one.
          if (!answered.messages.empty()) {
            const size_t i = Pick(answered.messages.size());
            std::optional<MessageVersion> edit;
            if (kind != 12) edit = MessageVersion{"Edit " + tag, testing::MentionsFor(random_())};
            ChangeMessage(client, &answered, i, edit);
            break;
          }
          [[fallthrough]];
        case 0:
        case 1:
        case 2: {
          proto::handlers::SendMessage_Request send;
          send.mutable_message()->set_thread_id(threads_[who]);
          send.mutable_message()->set_text("Message " + tag);
          if (auto sent = client->Call<proto::handlers::SendMessage_Response>(
                  proto::handlers::SEND_MESSAGE, send)) {
            answered.MessageSent(sent->message_id(), send.message().text());
          }
          break;
        }
        case 3: {
          proto::handlers::UpdateThread_Request rename;
          rename.set_thread_id(threads_[who]);
          rename.set_title("Title " + tag);
          answered.titles.push_back(rename.title());
          if (client->Call<proto::handlers::UpdateThread_Response>(proto::handlers::UPDATE_THREAD,
                                                                   rename)) {
            answered.titles_answered = answered.titles.size();
          }
          break;
        }
        case 4:
          WriteDocument(client, &answered, tag);
          break;
        case 5: {
          const char* call = kCalls[Pick(std::size(kCalls))];
          Fault fault = kFaults[Pick(std::size(kFaults))];
          if (fault == Fault::kHold && std::string(call) == "partial") fault = Fault::kDrop;
          service_.InjectFault(call, fault);
          break;
        }
        case 6:
          FailDisk(client->env.get());
          break;
        case 7:
          for (const char* call : kCalls) service_.Release(call);
          break;
        case 8:
          clock_.Advance(std::chrono::seconds(1 + Pick(70)));
          break;
        case 9:
          client->application->UpdateInbox(false);
          break;
      }
    }
  }

  // The faults stop; each client is started again and uploads what it holds. Then each runs
  // again, the fake clock stepping at its checksum loop's pace, until that loop has repaired
  // what a refused write left out and the client agrees with the service. Last, with the loops
  // stopped so that no answer given earlier lands after it, one more update each.
  void Settle() {
    service_.ClearFaults();
    for (Client* client : Clients()) {
      for (const auto fault : kDiskFaults) client->env->SetFault(fault, false);
      client->application->StopUpdating(false, false);
    }
    // A store that refused writes takes them again at the next write once its wait is over.
    clock_.Advance(db::kLongestWriteRetry);
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client* client = clients_[i].get();
      client->application->StartUpdating(true);
      EXPECT_TRUE(
          client->delegate.WaitUntil([&] { return !client->database->IsDirty(); }, kPatience))
          << "client " << i << " kept edits it did not upload";
      client->application->StopUpdating(false, false);
    }
    for (size_t i = 0; i < clients_.size(); ++i) Repair(i);
    for (Client* client : Clients()) EXPECT_TRUE(client->application->UpdateInbox(false));
  }

  // Checksums in step cannot tell a record that holds what the service held before: they are
  // the service's own, taken with its records. So each store's records of every client's edits
  // must also be the service's: as the run left them, and once more after a restart of each
  // client, which reads its logs again.
  void Check() {
    CheckStores("");
    for (Client* client : Clients()) {
      client->Stop();
      client->Start();
    }
    CheckStores(" after a restart");
  }

 private:
  // The disk's write faults, which end or stay: one write or sync in N fails, or a window of
  // failures that then heals, or all fail until switched off; on the logs, the tables, the
  // manifests or every file, as a failing or a full disk.
  static constexpr FaultInjectingEnv::Fault kDiskFaults[] = {FaultInjectingEnv::kWrite,
                                                             FaultInjectingEnv::kSync};
  void FailDisk(FaultInjectingEnv* env) {
    static constexpr const char* kFiles[] = {"", ".log", ".ldb", "MANIFEST-"};
    for (const auto fault : kDiskFaults) env->SetFault(fault, false);
    if (Pick(4) == 0) return;
    env->SetFaultFileSuffix(kFiles[Pick(std::size(kFiles))]);
    env->SetFaultErrno(Pick(2) == 0 ? EIO : ENOSPC);
    const FaultInjectingEnv::Fault fault = kDiskFaults[Pick(std::size(kDiskFaults))];
    switch (Pick(3)) {
      case 0:
        env->SetFaultEvery(fault, 2 + Pick(20));
        break;
      case 1:
        env->SetFaultWindow(fault, Pick(30), 1 + Pick(40));
        break;
      default:
        env->SetFault(fault, true);
        break;
    }
  }

  void CheckStores(const std::string& when) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client* client = clients_[i].get();
      EXPECT_FALSE(client->database->IsDirty()) << "client " << i << when;
      EXPECT_TRUE(client->InStepWith(&service_)) << "client " << i << when;
      for (const std::string& missing : answered_[i].MissingOn(&service_, threads_[i])) {
        ADD_FAILURE() << "client " << i << when << ": the service lacks the answered " << missing;
      }
      const auto read = [&](const std::string& id, google::protobuf::Message* record) {
        return client->database->LoadObject(id, record, false);
      };
      for (size_t j = 0; j < clients_.size(); ++j) {
        for (const std::string& differs :
             answered_[j].StoreDiffersOn(&service_, threads_[j], read)) {
          ADD_FAILURE() << "client " << i << when << " holds the edits of client " << j
                        << " otherwise than the service: " << differs;
        }
      }
    }
  }

  std::vector<Client*> Clients() {
    std::vector<Client*> all;
    for (const auto& client : clients_) all.push_back(client.get());
    return all;
  }

  int Pick(size_t n) { return static_cast<int>(random_() % n); }

  // Runs client `i`, whose start brings in what the other uploaded, while its checksum loop
  // repairs what a refused write left out. A mismatch left is for Check to report.
  void Repair(size_t i) {
    Client* client = clients_[i].get();
    client->application->StartUpdating(true);
    if (testing::StepChecksumLoop(
            &clock_, [&] { return client->InStepWith(&service_); }, kPatience) ==
        testing::Repair::kNoPass) {
      ADD_FAILURE() << "client " << i << ": the checksum loop asked for no pass a pace ahead";
    }
    client->application->StopUpdating(false, false);
  }

  // Gives answered->messages[i] the text and mentions of `edit`, or deletes it when there is
  // none, under the id that the client holds it by now: its temporary one, or the real one once
  // its upload was answered.
  void ChangeMessage(Client* client, testing::AnsweredEdits* answered, size_t i,
                     const std::optional<MessageVersion>& edit) {
    Message message;
    const std::string& temp_id = answered->messages[i].temp_id;
    const std::string id =
        client->database->LoadObject(temp_id, &message, true) ? message.id() : temp_id;
    if (!edit) {
      proto::handlers::DeleteMessage_Request remove;
      remove.set_message_id(id);
      answered->DeletionSending(i);
      if (client->Call<proto::handlers::DeleteMessage_Response>(proto::handlers::DELETE_MESSAGE,
                                                                remove)) {
        answered->DeletionAnswered(i);
      }
      return;
    }
    proto::handlers::UpdateMessage_Request update;
    update.set_message_id(id);
    update.mutable_message()->set_text(edit->text);
    *update.mutable_message()->mutable_mentions() = edit->mentions;
    answered->EditSending(i, *edit);
    if (client->Call<proto::handlers::UpdateMessage_Response>(proto::handlers::UPDATE_MESSAGE,
                                                              update)) {
      answered->EditAnswered(i, *edit);
    }
  }

  // A new document and its first paragraph, each a call of its own, in a folder that the client
  // made first.
  void WriteDocument(Client* client, testing::AnsweredEdits* answered, const std::string& tag) {
    if (answered->folders.empty()) {
      proto::handlers::CreateSharedFolder_Request folder;
      folder.set_title("Folder " + tag);
      const auto made = client->Call<proto::handlers::CreateSharedFolder_Response>(
          proto::handlers::CREATE_SHARED_FOLDER, folder);
      if (made) answered->folders.push_back(made->folder_id());
      return;
    }
    proto::handlers::CreateDocument_Request create;
    create.set_title("Document " + tag);
    create.set_folder_id(answered->folders[0]);  // The interface may still know it by that id.
    const auto created = client->Call<proto::handlers::CreateDocument_Response>(
        proto::handlers::CREATE_DOCUMENT, create);
    if (!created) return;
    answered->documents.push_back({created->thread_id(), create.title(), create.folder_id()});
    Thread thread;  // Under its real id if that came back meanwhile.
    if (!client->database->LoadObject(created->thread_id(), &thread, true)) return;
    const proto::handlers::UpdateFromEditor_Request edit =
        syncer::testing::FirstParagraph(thread, "Paragraph " + tag);
    const Section* paragraph = &edit.document_data().sections(0);
    if (client->Call<proto::handlers::UpdateFromEditor_Response>(
            proto::handlers::UPDATE_FROM_EDITOR, edit)) {
      answered->sections[paragraph->id()] = {paragraph->content().text().text(), thread.id()};
    }
  }

  std::mt19937 random_;
  testing::FakeClock clock_{kStartUsec};
  StandInService service_{&clock_};
  std::vector<std::string> threads_;  // Each client's own thread, by client.
  std::vector<std::unique_ptr<Client>> clients_;
  testing::AnsweredEdits answered_[2];
};

TEST(BridgeFaultsTest, TwoClientsConvergeAndKeepEveryAnsweredEditOnceTheFaultsStop) {
  const int seeds = testing::Rounds(8, 1000);
  const int steps = testing::LongForm() ? kLongSteps : kShortSteps;
  const uint32_t first = testing::FirstSeed(1);
  for (int round = 0; round < seeds; ++round) {
    const uint32_t seed = first + static_cast<uint32_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    FaultRun run(seed);
    run.Edit(steps);
    run.Settle();
    run.Check();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed; it runs alone with\n  "
                    << testing::RerunCommand(seed, 1);
      break;
    }
  }
}

}  // namespace
}  // namespace syncer
