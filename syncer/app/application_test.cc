#include "syncer/app/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/api.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/handlers/loading.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/object_loader.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/editor_requests.h"
#include "testing/event.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"
#include "testing/stand_in_service.h"
#include "testing/table_damage.h"

namespace syncer {
namespace {

using testing::StandInService;
using Fault = StandInService::Fault;

constexpr int64_t kStartUsec = 1'700'000'000'000'000;

// The host's side: records what the engine reports, and lets a test wait until a condition on
// the engine's state holds. The condition is evaluated again after every report, without the
// recorder's lock, so it may read the store.
class RecordingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override { Bump(); }
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override { Bump(); }
  void SavingPayloadsChanged(bool saving) override {
    std::function<void()> hook;
    {
      Lock lock(&mutex_);
      saving_.push_back(saving);
      if (!saving) hook = std::exchange(on_saved_, nullptr);
    }
    if (hook) hook();
    Bump();
  }
  void ShowNotifications(
      const google::protobuf::RepeatedPtrField<Notification>& notifications) override {
    {
      Lock lock(&mutex_);
      notifications_ += notifications.size();
    }
    Bump();
  }

  // Runs `hook` once, on the engine's thread, the next time saving is reported finished.
  void OnSaved(std::function<void()> hook) {
    Lock lock(&mutex_);
    on_saved_ = std::move(hook);
  }

  void WaitUntil(const std::function<bool()>& done) {
    for (;;) {
      int seen;
      {
        Lock lock(&mutex_);
        seen = reports_;
      }
      if (done()) return;
      Lock lock(&mutex_);
      while (reports_ == seen) changed_.Wait();
    }
  }

  int notifications() {
    Lock lock(&mutex_);
    return notifications_;
  }

 private:
  void Bump() {
    Lock lock(&mutex_);
    ++reports_;
    changed_.SignalAll();
  }

  Mutex mutex_;
  CondVar changed_{&mutex_};
  int reports_ = 0;                 // Guarded by mutex_.
  int notifications_ = 0;           // Guarded by mutex_.
  std::vector<bool> saving_;        // Guarded by mutex_.
  std::function<void()> on_saved_;  // Guarded by mutex_.
};

// One signed-in device: its store, its connection to the service and its engine.
struct Device {
  // On a disk of its own, or on `disk`, which outlives the device, for a device that starts again
  // on what an earlier one left.
  Device(StandInService* service, testing::FakeClock* clock, const std::string& user_id = "user1",
         leveldb::Env* disk = nullptr)
      : database(std::nullopt, clock) {
    database.set_env(disk != nullptr ? disk : env.get());
    EXPECT_TRUE(database.Open(user_id, "/mem", settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    api = service->NewClient(&delegate);
    application = std::make_unique<Application>(api.get(), &database, &delegate, "", false, clock);
  }
  // As the host starts one on the store in `directory` on the disk: opened, loaded for the
  // start-up (repairing damage that the load meets, as `repair` then tells) and indexed before
  // the engine is made.
  Device(StandInService* service, testing::FakeClock* clock, const std::string& directory,
         std::optional<Database::StoreRepair>* repair, leveldb::Env* disk = nullptr)
      : database(std::nullopt, clock) {
    if (disk != nullptr) database.set_env(disk);
    started = database.Open("user1", directory, settings::kProductionApiBaseUrl, false, true,
                            nullptr, nullptr);
    if (repair != nullptr) *repair = database.last_repair();
    if (!started) return;
    StartupPayload loaded;
    started = database.InitializeObjectsWithRepair(loaded.get());
    if (repair != nullptr) *repair = database.last_repair();
    if (!started) return;
    Changes changes(Source_Type_CHECKSUM);
    EXPECT_TRUE(database.InitializeIndexes(*loaded, &changes));
    api = service->NewClient(&delegate);
    application = std::make_unique<Application>(api.get(), &database, &delegate, "", false, clock);
  }
  ~Device() { application.reset(); }

  // Writes an edit as the interface would: a new thread, named `title`, not yet uploaded.
  std::string WriteNewThread(const std::string& title) {
    Thread thread;
    thread.set_id(ID::NewTempThreadId("abc"));
    thread.set_title(title);
    thread.add_dirty(Thread::kTitleFieldNumber);
    Changes changes(Source_Type_PARTIAL);
    EXPECT_TRUE(database.Write(thread, &changes));
    return thread.id();
  }

  // The id under which this device stores the thread called `title`, once it has one from the
  // server; empty before.
  std::string ServerThreadNamed(const std::string& title) {
    std::string found;
    proto::api::ChecksumRequest roots;
    database.AddRootChecksums(&roots);
    for (const auto& root : roots.root_data()) {
      Thread thread;
      if (ID::Type(root.root_id()) == proto::id::THREAD &&
          database.LoadObject(root.root_id(), &thread, false) && thread.title() == title &&
          !ID::IsTempId(thread.id()) && thread.dirty_size() == 0 && thread.pending_size() == 0) {
        found = thread.id();
      }
    }
    return found;
  }

  bool InStepWith(StandInService* service) {
    return !database.ChecksumsDiffer() &&
           database.XorRootChecksums() == service->CompoundChecksum();
  }

  std::unique_ptr<testing::FaultInjectingEnv> env = testing::FaultInjectingEnv::InMemory();
  Database database;
  bool started = true;  // The start-up load went well.
  RecordingDelegate delegate;
  std::unique_ptr<API> api;
  std::unique_ptr<Application> application;
};

Thread ServerThread(const std::string& id, const std::string& title) {
  Thread thread;
  thread.set_id(id);
  thread.set_title(title);
  return thread;
}

// A client that runs `before` once, on the calling thread, as a call named `call` sets out and
// before it reaches the transport below: the moment between a start's letting go of its lock and
// its fetch going out.
class ClientWithAMomentBefore final : public API {
 public:
  ClientWithAMomentBefore(std::unique_ptr<API> below, std::string call,
                          std::function<void()> before)
      : API(nullptr, "stand-in", "", ""),
        below_(std::move(below)),
        call_(std::move(call)),
        before_(std::move(before)) {}

  std::unique_ptr<API> Copy() const override { return below_->Copy(); }
  void StopAcceptingRequests() override { below_->StopAcceptingRequests(); }
  void ResumeAcceptingRequests() override { below_->ResumeAcceptingRequests(); }
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    below_->FillDeviceVersion(device_version);
  }
  bool ApiCall(const std::string& name, const std::string& body,
               google::protobuf::Message* response, bool compress, int* status_code) override {
    if (name == call_ && before_) std::exchange(before_, nullptr)();
    return below_->ApiCall(name, body, response, compress, status_code);
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override {
    return below_->DownloadBulkPayload(url, payload);
  }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    return below_->CdnDownloadHashToPath(hash, path);
  }

 private:
  const std::unique_ptr<API> below_;
  const std::string call_;
  std::function<void()> before_;  // Only the first such call's thread runs it.
};

class ApplicationTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_{kStartUsec};
  StandInService service_;
};

TEST_F(ApplicationTest, SyncsFirstThenUploadsEditsAndTwoDevicesConverge) {
  const std::string plans_id = ID::NewId(proto::id::THREAD, "plnA");
  service_.Put(ServerThread(plans_id, "Plans"));

  Device alice(&service_, &clock_);
  alice.application->StartUpdating(true);
  EXPECT_EQ(service_.CallCount("zero-partial"), 1);
  Thread plans;
  ASSERT_TRUE(alice.database.LoadObject(plans_id, &plans, false));
  EXPECT_EQ(plans.title(), "Plans");

  // An edit made on this device reaches the service at once, and comes back with its real id.
  // The id is taken when first seen: a checksum pass that raced the upload may remove the thread
  // for a moment before it writes the service's copy back.
  alice.WriteNewThread("Budget");
  std::string budget_id;
  alice.delegate.WaitUntil([&] {
    budget_id = alice.ServerThreadNamed("Budget");
    return !budget_id.empty();
  });
  ASSERT_NE(service_.Find(budget_id), nullptr);

  // A second device sees both, edits one, and the first sees that edit at its next update.
  Device bob(&service_, &clock_);
  bob.application->StartUpdating(true);
  EXPECT_EQ(bob.ServerThreadNamed("Budget"), budget_id);
  Thread budget;
  ASSERT_TRUE(bob.database.LoadObject(budget_id, &budget, false));
  budget.set_title("Budget 2027");
  budget.clear_dirty();
  budget.add_dirty(Thread::kTitleFieldNumber);
  Changes changes(Source_Type_PARTIAL);
  ASSERT_TRUE(bob.database.Write(budget, &changes));
  bob.delegate.WaitUntil([&] { return !bob.ServerThreadNamed("Budget 2027").empty(); });

  // With the loops stopped, so that no probe answered earlier lands after it, one more update
  // leaves both replicas with what the service holds.
  alice.application->StopUpdating(false, false);
  bob.application->StopUpdating(false, false);
  ASSERT_TRUE(alice.application->UpdateInbox(false));
  ASSERT_TRUE(bob.application->UpdateInbox(false));
  EXPECT_EQ(service_.CallCount("partial"), 2);
  EXPECT_EQ(alice.ServerThreadNamed("Budget 2027"), budget_id);
  EXPECT_TRUE(alice.InStepWith(&service_));
  EXPECT_TRUE(bob.InStepWith(&service_));
}

// Stored under its server id, uploaded and answered: what the record `id` (a temporary id, or
// the server's) stands for now, or null while it is not there yet.
template <typename Record>
std::optional<Record> Settled(Database* database, const std::string& id) {
  Record record;
  if (!database->LoadObject(id, &record, true) || ID::IsTempId(record.id()) ||
      record.dirty_size() > 0 || record.pending_size() > 0) {
    return std::nullopt;
  }
  return record;
}

TEST_F(ApplicationTest, ADocumentWrittenOfflineInANewFolderReachesASecondDevice) {
  const std::string user_id = ID::NewId(proto::id::USER, "usrA");
  User user;
  user.set_id(user_id);
  user.set_name("Ada Byron");
  service_.Put(user);

  Device alice(&service_, &clock_, user_id);
  alice.application->StartUpdating(true);
  alice.application->StopUpdating(false, false);  // Offline from here on.

  // A folder made here, a document in it and the document's first paragraph.
  Handlers* handlers = alice.application->handlers();
  const auto call = [&](proto::handlers::Handler handler, const auto& request, auto* response) {
    std::string text;
    std::string answer;
    Changes changes(Source_Type_LOCAL);
    return request.SerializePartialToPbLiteString(&text) &&
           handlers->Call(handler, text, &answer, &changes, true) &&
           response->ParsePartialFromPbLiteString(answer);
  };
  proto::handlers::CreateSharedFolder_Request make_folder;
  make_folder.set_title("Field notes");
  proto::handlers::CreateSharedFolder_Response made_folder;
  ASSERT_TRUE(call(proto::handlers::CREATE_SHARED_FOLDER, make_folder, &made_folder));
  Folder folder;
  ASSERT_TRUE(alice.database.LoadObject(made_folder.folder_id(), &folder, false));
  proto::handlers::CreateDocument_Request create;
  create.set_title("Survey");
  create.set_folder_id(folder.id());
  proto::handlers::CreateDocument_Response created;
  ASSERT_TRUE(call(proto::handlers::CREATE_DOCUMENT, create, &created));
  Thread thread;
  ASSERT_TRUE(alice.database.LoadObject(created.thread_id(), &thread, false));
  const proto::handlers::UpdateFromEditor_Request edit =
      syncer::testing::FirstParagraph(thread, "Three plots, two dry");
  const Section* paragraph = &edit.document_data().sections(0);
  proto::handlers::UpdateFromEditor_Response edited;
  ASSERT_TRUE(call(proto::handlers::UPDATE_FROM_EDITOR, edit, &edited));
  EXPECT_EQ(service_.CallCount("save-payloads"), 0);

  // Back online, everything goes up and comes back under server ids.
  alice.application->StartUpdating(true);
  alice.delegate.WaitUntil([&] {
    return Settled<Folder>(&alice.database, folder.id()) &&
           Settled<Thread>(&alice.database, thread.id()) &&
           Settled<Document>(&alice.database, thread.document_id()) &&
           Settled<Section>(&alice.database, paragraph->id());
  });

  // A second device's first sync finds the same, with no temporary id anywhere.
  Device bob(&service_, &clock_, user_id);
  bob.application->StartUpdating(true);
  const std::string folder_id = Settled<Folder>(&alice.database, folder.id())->id();
  const std::vector<std::string> listed = [&] {
    std::vector<std::string> ids;
    bob.database.ReadIndex("FolderObject/folder/" + folder_id, &ids);
    return ids;
  }();
  ASSERT_EQ(listed.size(), 1u);
  FolderObject link;
  ASSERT_TRUE(bob.database.LoadObject(listed[0], &link, false));
  const std::optional<Thread> shared = Settled<Thread>(&bob.database, link.object_id());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->id(), Settled<Thread>(&alice.database, thread.id())->id());
  const std::optional<Document> document = Settled<Document>(&bob.database, shared->document_id());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->title(), "Survey");
  std::vector<std::string> sections;
  bob.database.ReadIndex("Section/" + document->id(), &sections);
  ASSERT_EQ(sections.size(), 1u);
  const std::optional<Section> text = Settled<Section>(&bob.database, sections[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->content().text().text(), "Three plots, two dry");
  for (const std::string& id :
       {link.id(), link.folder_id(), link.object_id(), document->id(), document->thread_id(),
        text->id(), text->thread_id(), text->document_id(), shared->document_id()}) {
    EXPECT_FALSE(ID::IsTempId(id)) << id;
  }
}

// The interface may call any handler with a request it got wrong. Every one but LOG_EXPERIMENT
// is built in, and an empty request to each ends neither the process nor the sync.
TEST_F(ApplicationTest, EveryHandlerTakesAnEmptyRequestAndTheSyncGoesOn) {
  static const std::shared_ptr<testing::LogCapture> logs = testing::LogCapture::Install();
  const std::string user_id = ID::NewId(proto::id::USER, "usrA");
  User user;
  user.set_id(user_id);
  service_.Put(user);
  Device alice(&service_, &clock_, user_id);
  alice.application->StartUpdating(true);

  std::vector<std::string> not_built;
  for (int code = 0; code <= proto::handlers::Handler_MAX; ++code) {
    if (!proto::handlers::Handler_IsValid(code)) continue;
    const auto handler = static_cast<proto::handlers::Handler>(code);
    logs->Clear();
    std::string answer;
    Changes changes(Source_Type_LOCAL);
    alice.application->handlers()->Call(handler, "", &answer, &changes, false);
    if (logs->Contains("Handler not implemented")) {
      not_built.push_back(proto::handlers::Handler_Name(handler));
    }
  }
  EXPECT_EQ(not_built, std::vector<std::string>{"LOG_EXPERIMENT"});

  alice.WriteNewThread("After the calls");
  alice.delegate.WaitUntil([&] { return !alice.ServerThreadNamed("After the calls").empty(); });
}

TEST_F(ApplicationTest, AReplicaMadeToDifferIsRepairedByTheChecksumLoop) {
  const std::string plans_id = ID::NewId(proto::id::THREAD, "plnA");
  service_.Put(ServerThread(plans_id, "Plans"));
  Device alice(&service_, &clock_);
  ASSERT_TRUE(alice.application->UpdateInbox(false));
  ASSERT_TRUE(alice.InStepWith(&service_));

  // Behind the sync's back the replica gains a message that the service never had, under a
  // sequence that the service gave out long ago.
  Payload stray;
  Message* message = stray.add_messages();
  message->set_id(ID::NewId(proto::id::MESSAGE, "plnA"));
  message->set_thread_id(plans_id);
  message->set_root_id(plans_id);
  message->set_sequence(1);
  message->set_part_checksum(0x5eed);
  Changes changes(Source_Type_PARTIAL);
  ASSERT_TRUE(alice.database.storage()->WritePayload(stray, &changes));
  ASSERT_TRUE(alice.database.ChecksumsDiffer());

  alice.application->StartUpdating(false);
  alice.delegate.WaitUntil([&] { return alice.InStepWith(&service_); });
  EXPECT_FALSE(alice.database.HasObject(message->id(), false));
  EXPECT_GE(service_.CallCount("checksum"), 1);
}

// The service went back on a message, as a restore from a backup does, and clears a differing
// group by a tombstone of the whole group. The checksum asked for the thread showed the replica's
// highest message sequence, so the earlier version that the answer sends replaces its copy.
TEST_F(ApplicationTest, AChecksumAskedForFollowsAServiceThatWentBackUnderAWholeGroupTombstone) {
  service_.UseWholeGroupTombstonesFor({proto::id::MESSAGE});
  const std::string plans_id = ID::NewId(proto::id::THREAD, "plnA");
  service_.Put(ServerThread(plans_id, "Plans"));
  Message message;
  message.set_id(ID::NewId(proto::id::MESSAGE, "plnA"));
  message.set_thread_id(plans_id);
  message.set_root_id(plans_id);
  message.set_text("First draft");
  service_.Put(message);
  const std::unique_ptr<google::protobuf::Message> first = service_.Find(message.id());
  message.set_text("Second draft");
  service_.Put(message);
  Device alice(&service_, &clock_);
  ASSERT_TRUE(alice.application->UpdateInbox(false));
  service_.Restore(*first);

  ASSERT_TRUE(alice.application->RequestChecksum(plans_id, true, "", 0));
  Message stored;
  ASSERT_TRUE(alice.database.LoadObject(message.id(), &stored, false));
  EXPECT_EQ(stored.SerializeAsString(), first->SerializeAsString());
  EXPECT_TRUE(alice.InStepWith(&service_));
}

// A crash may land while a checksum answer is applied: after its group tombstones were stored,
// one batch an object, and before the group resent after them was. The records removed are older
// than the inbox cursor, so no update brings them back; the next start's checksum round does.
TEST_F(ApplicationTest, AGroupThatACutChecksumAnswerClearedReturnsWithTheNextStartsChecksums) {
  const std::string plans_id = ID::NewId(proto::id::THREAD, "plnA");
  service_.Put(ServerThread(plans_id, "Plans"));
  std::map<std::string, std::string> texts;  // By message id.
  for (const char* text : {"Agenda first", "Then the rooms"}) {
    Message message;
    message.set_id(ID::NewId(proto::id::MESSAGE, "plnA"));
    message.set_thread_id(plans_id);
    message.set_root_id(plans_id);
    message.set_text(text);
    service_.Put(message);
    texts[message.id()] = text;
  }
  const std::unique_ptr<testing::FaultInjectingEnv> disk = testing::FaultInjectingEnv::InMemory();
  {
    Device alice(&service_, &clock_, "user1", disk.get());
    ASSERT_TRUE(alice.application->UpdateInbox(false));
    ASSERT_TRUE(alice.InStepWith(&service_));
    // A probe that finds the message group differ is answered with the group's tombstone and
    // then the group; only the tombstone is stored when the process ends.
    proto::api::ChecksumRequest probe;
    alice.database.FillChecksumRequest(&probe, plans_id);
    ASSERT_EQ(probe.root_data_size(), 1);
    for (proto::api::GroupData& group : *probe.mutable_root_data(0)->mutable_group_data()) {
      if (group.id_type() == proto::id::MESSAGE) group.set_group_checksum(~group.group_checksum());
    }
    proto::api::SyncerResponse answer;
    ASSERT_TRUE(alice.api->Checksum(probe, &answer));
    ASSERT_EQ(answer.group_tombstones_size(), 1);
    ASSERT_EQ(answer.payloads().messages_size(), 2);
    proto::api::SyncerResponse cut;
    cut.set_compound_recipe3_checksum(answer.compound_recipe3_checksum());
    *cut.mutable_group_tombstones() = answer.group_tombstones();
    Changes changes(Source_Type_CHECKSUM);
    ASSERT_TRUE(alice.database.ApplySyncerResponse(cut, &changes, Source_Type_CHECKSUM));
    for (const auto& [id, text] : texts) ASSERT_FALSE(alice.database.HasObject(id, false));
  }

  Device again(&service_, &clock_, "user1", disk.get());
  ASSERT_TRUE(again.application->UpdateInbox(false));
  EXPECT_FALSE(again.database.HasObject(texts.begin()->first, false));
  EXPECT_TRUE(again.database.ChecksumsDiffer());
  const int probes = service_.CallCount("checksum");
  again.application->StartUpdating(true);
  again.delegate.WaitUntil([&] { return again.InStepWith(&service_); });
  for (const auto& [id, text] : texts) {
    Message message;
    ASSERT_TRUE(again.database.LoadObject(id, &message, false)) << id;
    EXPECT_EQ(message.text(), text);
  }
  EXPECT_EQ(service_.CallCount("checksum"), probes + 1);
}

// A store of answered offline edits in two table files, beside the service's threads that each
// life synchronised, and then one table damaged. The next start's load meets the damage: the
// store is repaired, keeps the edits of the other table, takes new ones, and the sync brings
// back what the repair dropped of the service's records, a thread whose root checksum the other
// table kept among them.
TEST_F(ApplicationTest, AStoreWithADamagedTableIsRepairedAtTheStartAndTheServiceFillsItBackIn) {
  using testing::TableDamage;
  for (const TableDamage damage : testing::kTableDamages) {
    SCOPED_TRACE(testing::TableDamageName(damage));
    StandInService service;
    testing::ScratchDir dir;
    const std::string path =
        Database::StorePath("user1", dir.path(), settings::kProductionApiBaseUrl);
    // Each start moves the last life's log into a table; the first life writes the larger one.
    std::vector<std::string> server_ids;
    std::vector<std::string> edits[2];
    for (int life = 0; life < 3; ++life) {
      std::optional<Database::StoreRepair> repair;
      Device device(&service, &clock_, dir.path(), &repair);
      ASSERT_TRUE(device.started);
      ASSERT_FALSE(repair) << "a clean store is repaired";
      if (life == 2) break;
      for (int i = 0; i < 5; ++i) {
        server_ids.push_back(ID::NewId(proto::id::THREAD, "srvA"));
        service.Put(ServerThread(server_ids.back(), "Shared " + std::to_string(server_ids.size())));
      }
      if (life == 1) {
        // The first life's thread gets a message: its root checksum lies in this life's table.
        Message message;
        message.set_id(ID::NewId(proto::id::MESSAGE, "srvA"));
        message.set_thread_id(server_ids.front());
        message.set_root_id(server_ids.front());
        message.set_text("Later");
        service.Put(message);
        server_ids.push_back(message.id());
      }
      ASSERT_TRUE(device.application->UpdateInbox(false));
      for (int i = 0; i < (life == 0 ? 60 : 20); ++i) {
        edits[life].push_back(
            device.WriteNewThread("Offline " + std::to_string(life) + "." + std::to_string(i)));
      }
    }
    const std::string damaged = testing::DamageTable(path, damage);
    ASSERT_FALSE(damaged.empty());
    const std::vector<std::string>& kept = edits[damage == TableDamage::kLargestCutInHalf ? 1 : 0];

    {
      std::optional<Database::StoreRepair> repair;
      Device device(&service, &clock_, dir.path(), &repair);
      ASSERT_TRUE(device.started);
      ASSERT_TRUE(repair);
      EXPECT_NE(repair->damage.find(damaged), std::string::npos) << repair->damage;
      EXPECT_TRUE(repair->status.ok()) << repair->status.ToString();
      EXPECT_NE(std::find(repair->set_aside.begin(), repair->set_aside.end(), damaged),
                repair->set_aside.end());
      EXPECT_TRUE(std::filesystem::exists(path + "/lost/" + damaged));
      for (const std::string& id : kept) {
        Thread thread;
        ASSERT_TRUE(device.database.LoadObject(id, &thread, false)) << id;
        EXPECT_EQ(thread.dirty_size(), 1) << id << " would not be uploaded";
      }
      device.WriteNewThread("After the repair");
    }
    std::optional<Database::StoreRepair> repair;
    Device device(&service, &clock_, dir.path(), &repair);
    ASSERT_TRUE(device.started);
    EXPECT_FALSE(repair);
    device.application->StartUpdating(true);
    // The replica adds up to the service's once the edits are uploaded and the service's records
    // are back: a root that still lacked one would not.
    device.delegate.WaitUntil([&] {
      return !device.ServerThreadNamed("After the repair").empty() &&
             device.database.XorRootChecksums() == service.CompoundChecksum();
    });
    for (const std::string& id : server_ids) {
      EXPECT_TRUE(device.database.HasObject(id, false)) << id;
    }
    for (const std::string& id : kept) EXPECT_FALSE(service.RealIdOf(id).empty()) << id;
  }
}

// A store whose messages fill tables of their own, as a first sync of long chats leaves it: the
// service's threads, each with many messages, and then offline edits not yet uploaded.
struct ChatStore {
  ChatStore(StandInService* service, testing::FakeClock* clock, const std::string& directory)
      : path(Database::StorePath("user1", directory, settings::kProductionApiBaseUrl)) {
    std::mt19937 random(11);
    for (int t = 0; t < 10; ++t) {
      const std::string thread_id = ID::NewId(proto::id::THREAD, "srvA");
      service->Put(ServerThread(thread_id, "Chat " + std::to_string(t)));
      threads.push_back(thread_id);
      // Letters at random do not compress: 5,000 messages of a kilobyte fill more than two of
      // leveldb's tables.
      for (int m = 0; m < 500; ++m) {
        Message message;
        message.set_id(ID::NewId(proto::id::MESSAGE, "srvA"));
        message.set_thread_id(thread_id);
        message.set_root_id(thread_id);
        std::string text(1000, 'a');
        for (char& c : text) c = static_cast<char>('a' + random() % 26);
        message.set_text(text);
        service->Put(message);
        messages[message.id()] = text;
      }
    }
    std::optional<Database::StoreRepair> repair;
    Device device(service, clock, directory, &repair);
    EXPECT_TRUE(device.started);
    EXPECT_TRUE(device.application->UpdateInbox(false));
    // As leveldb leaves it in time: the messages in tables of their own key ranges.
    device.database.db()->CompactAll();
    for (int i = 0; i < 30; ++i) {
      edits.push_back(device.WriteNewThread("Offline " + std::to_string(i)));
    }
    messages_only = testing::TableOnlyOf(path, ObjectKeyForType(proto::id::MESSAGE, ""));
  }

  const std::string path;
  // A table that holds only messages, which the start-up load never reads.
  std::filesystem::path messages_only;
  std::vector<std::string> threads;
  std::map<std::string, std::string> messages;  // By id, their texts.
  std::vector<std::string> edits;
};

// Damage in a table that holds only messages: the start-up load reads no message, so the start
// goes well, and the damage is met when the interface reads the chats. The store marks itself,
// the host is told, and the restart repairs it; the edits are kept and uploaded, a new one is
// taken, and the checksum pass brings back the messages that the repair set aside.
TEST_F(ApplicationTest, DamageMetWhileTheEngineRunsIsRepairedAtTheRestart) {
  using testing::BlockDamage;
  for (const BlockDamage damage :
       {BlockDamage::kByteFlipped, BlockDamage::kBytesZeroed, BlockDamage::kCutInHalf}) {
    SCOPED_TRACE(testing::BlockDamageName(damage));
    StandInService service(&clock_);
    testing::ScratchDir dir;
    const ChatStore chats(&service, &clock_, dir.path());
    const std::string& path = chats.path;
    const std::filesystem::path& messages_only = chats.messages_only;
    ASSERT_FALSE(messages_only.empty()) << "no table holds only messages";
    testing::DamageBlock(messages_only, damage);

    {
      std::optional<Database::StoreRepair> repair;
      Device device(&service, &clock_, dir.path(), &repair);
      ASSERT_TRUE(device.started);
      EXPECT_FALSE(repair) << "the load is not to meet the damage";
      std::vector<std::string> told;
      device.database.SetDamageListener(
          [&](const leveldb::Status& met) { told.push_back(met.ToString()); });
      int unreadable = 0;
      for (const auto& [id, text] : chats.messages) {
        Message message;
        if (!device.database.LoadObject(id, &message, false)) {
          ++unreadable;
          continue;
        }
        EXPECT_EQ(message.text(), text) << id << " reads as the disk changed it";
      }
      EXPECT_GT(unreadable, 0);
      EXPECT_EQ(told.size(), 1u);
      db::RepairMark mark;
      ASSERT_TRUE(db::ReadRepairMark(db::FolderEnv::Disk(), path, &mark).ok());
      EXPECT_EQ(mark.owed, db::RepairMark::Owed::kRepair);
    }

    std::optional<Database::StoreRepair> repair;
    Device device(&service, &clock_, dir.path(), &repair);
    ASSERT_TRUE(device.started);
    ASSERT_TRUE(repair) << "the restart is to repair the store";
    EXPECT_NE(std::find(repair->set_aside.begin(), repair->set_aside.end(),
                        messages_only.filename().string()),
              repair->set_aside.end());
    for (const std::string& id : chats.edits) {
      Thread thread;
      ASSERT_TRUE(device.database.LoadObject(id, &thread, false)) << id;
      EXPECT_EQ(thread.dirty_size(), 1) << id << " would not be uploaded";
    }
    device.WriteNewThread("After the repair");
    device.application->StartUpdating(true);
    device.delegate.WaitUntil([&] {
      return !device.ServerThreadNamed("After the repair").empty() && device.InStepWith(&service);
    });
    for (const std::string& id : chats.edits) EXPECT_FALSE(service.RealIdOf(id).empty()) << id;
    for (const auto& [id, text] : chats.messages) {
      Message message;
      ASSERT_TRUE(device.database.LoadObject(id, &message, false)) << id << " never came back";
      EXPECT_EQ(message.text(), text);
    }
    EXPECT_TRUE(device.database.ReadDamage().ok());
  }
}

// Whatever stops a start between the repair and the end of its rebuild (a repaired store put in
// place without it, by leveldb's repair made by hand; a disk that is full while the rebuild
// writes, which gives the repair up), the next start rebuilds, or repairs and rebuilds, and the
// service sends back what the repair dropped. So does a start whose
// store fails to open for a table that is gone.
TEST_F(ApplicationTest, ARepairCutShortIsFinishedAndTheServiceFillsItBackIn) {
  enum class Case { kStopAfterTheRepair, kFullDiskInTheRebuild, kTableGoneAtTheOpen };
  for (const Case c :
       {Case::kStopAfterTheRepair, Case::kFullDiskInTheRebuild, Case::kTableGoneAtTheOpen}) {
    SCOPED_TRACE(static_cast<int>(c));
    StandInService service(&clock_);
    testing::ScratchDir dir;
    const ChatStore chats(&service, &clock_, dir.path());
    const std::string& path = chats.path;
    const std::filesystem::path& messages_only = chats.messages_only;
    ASSERT_FALSE(messages_only.empty()) << "no table holds only messages";
    testing::FaultInjectingEnv disk(leveldb::Env::Default());
    if (c == Case::kTableGoneAtTheOpen) {
      std::filesystem::remove(messages_only);
    } else {
      testing::DamageBlock(messages_only, testing::BlockDamage::kCutInHalf);
      db::RepairMark mark{db::RepairMark::Owed::kRepair, "damage met while running"};
      ASSERT_TRUE(db::WriteRepairMark(db::FolderEnv::Disk(), path, mark).ok());
    }
    if (c == Case::kStopAfterTheRepair) {
      db::Options options;
      ASSERT_TRUE(db::RepairDB(path, options, "").ok());
    } else if (c == Case::kFullDiskInTheRebuild) {
      disk.SetFaultErrno(ENOSPC);
      disk.SetFaultFileSuffix(".log");
      disk.SetFault(testing::FaultInjectingEnv::kWrite, true);
      std::optional<Database::StoreRepair> repair;
      Device device(&service, &clock_, dir.path(), &repair, &disk);
      EXPECT_FALSE(device.started);
      disk.SetFault(testing::FaultInjectingEnv::kWrite, false);
    }

    std::optional<Database::StoreRepair> repair;
    Device device(&service, &clock_, dir.path(), &repair, &disk);
    ASSERT_TRUE(device.started);
    // A full disk in the rebuild left the repair in place, and this start makes the rebuild.
    EXPECT_EQ(repair.has_value(), c == Case::kTableGoneAtTheOpen);
    device.application->StartUpdating(true);
    device.delegate.WaitUntil([&] {
      for (const std::string& id : chats.edits) {
        if (service.RealIdOf(id).empty()) return false;
      }
      return device.InStepWith(&service);
    });
    for (const auto& [id, text] : chats.messages) {
      Message message;
      ASSERT_TRUE(device.database.LoadObject(id, &message, false)) << id << " never came back";
      EXPECT_EQ(message.text(), text);
    }
  }
}

TEST_F(ApplicationTest, AnEditArrivingAsTheSaveLoopFindsNothingToDoIsStillUploaded) {
  Device alice(&service_, &clock_);
  alice.application->StartUpdating(false);
  // The first upload ends with a run that finds nothing; just then, on that run's thread, the
  // second edit is written. The clock never moves, so only a kept wake-up uploads it.
  alice.delegate.OnSaved([&] { alice.WriteNewThread("Second"); });
  alice.WriteNewThread("First");
  // Both at once: a checksum pass that raced an upload may remove a thread for a moment.
  alice.delegate.WaitUntil([&] {
    return !alice.ServerThreadNamed("Second").empty() && !alice.ServerThreadNamed("First").empty();
  });
}

TEST_F(ApplicationTest, AFullStopCancelsABulkDownloadWithoutLosingItAndLeavesNothingRunning) {
  Device alice(&service_, &clock_);
  const std::string url = "https://bulk.example/1";
  service_.AddBulkPayload(url, Payload());
  alice.application->StartUpdating(false);
  service_.InjectFault("bulk", Fault::kHold);
  proto::api::SyncerResponse announcement;
  proto::api::SyncerResource* resource = announcement.add_resources();
  resource->set_type(proto::api::SyncerResource_Type_PAYLOADS);
  resource->set_url(url);
  ASSERT_TRUE(alice.application->UpdateFromNetwork(announcement, Source_Type_PARTIAL));
  service_.AwaitHeld("bulk");

  alice.application->StopUpdating(false, false);
  const std::vector<std::string> calls = {"bulk",    "checksum-filter", "checksum", "save-payloads",
                                          "metrics", "get-parcels",     "backlog"};
  std::vector<int> before;
  for (const std::string& call : calls) before.push_back(service_.CallCount(call));
  // Nothing runs after a full stop, however long the engine waits.
  alice.application->SavePayloads();
  clock_.Advance(std::chrono::hours(1));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(service_.CallCount(calls[i]), before[i]);

  // Meanwhile the service made the payload; the next start fetches the URL that the stop
  // interrupted.
  const std::string notes_id = ID::NewId(proto::id::THREAD, "ntsA");
  service_.Put(ServerThread(notes_id, "Notes"));
  Payload bulk;
  bulk.add_threads()->CopyFrom(*service_.Find(notes_id));
  service_.AddBulkPayload(url, bulk);
  alice.application->StartUpdating(false);
  alice.delegate.WaitUntil([&] {
    return service_.CallCount("bulk") == before[0] + 1 && alice.database.HasObject(notes_id, false);
  });
}

TEST_F(ApplicationTest, StopAndDestroyWhileCallsAreHeldEndEveryThread) {
  auto alice = std::make_unique<Device>(&service_, &clock_);
  proto::rollouts::RolloutState rollouts;
  rollouts.set_partial_eventual_sync(true);
  Changes rollout_changes(Source_Type_PARTIAL);
  alice->database.preferences()->SetRolloutState(rollouts, &rollout_changes);

  service_.InjectFault("save-payloads", Fault::kHold);
  service_.InjectFault("zero-partial", Fault::kHold);
  alice->application->StartUpdating(false);
  alice->WriteNewThread("Held");
  service_.AwaitHeld("save-payloads");
  std::optional<bool> inbox;
  std::thread host([&] { inbox = alice->application->UpdateInbox(true); });
  service_.AwaitHeld("zero-partial");

  // Another host thread starts the engine again while it is being stopped.
  std::thread other([&] { alice->application->StartBackgroundUpdating(); });
  alice->application->StopUpdating(false, false);
  host.join();
  other.join();
  EXPECT_EQ(inbox, false);
  alice.reset();  // Destroys the engine while the save loop may be running again.
}

// The stop lands after the start let go of its lock and before its fetch went out: the fetch must
// not go out then and wait for the service, holding the start; the API takes calls again once the
// start is over.
TEST_F(ApplicationTest, AStopBeforeTheStartsInboxFetchGoesOutEndsItToo) {
  Device alice(&service_, &clock_);
  alice.application.reset();
  alice.api = std::make_unique<ClientWithAMomentBefore>(
      service_.NewClient(&alice.delegate), "zero-partial",
      [&] { alice.application->StopUpdating(false, false); });
  alice.application = std::make_unique<Application>(alice.api.get(), &alice.database,
                                                    &alice.delegate, "", false, &clock_);
  service_.InjectFault("zero-partial", Fault::kHold);
  testing::Event started;
  std::thread host([&] {
    alice.application->StartUpdating(true);
    started.Notify();
  });
  if (!started.WaitFor(std::chrono::seconds(10))) {
    ADD_FAILURE() << "the fetch went out after the stop, and the start waits for the service";
    service_.ClearFaults();
  }
  host.join();
  EXPECT_EQ(service_.CallCount("zero-partial"), 0);
  service_.ClearFaults();
  EXPECT_TRUE(alice.application->UpdateInbox(false)) << "the API refuses calls after the start";
}

TEST_F(ApplicationTest, AStopDuringTheStartsInboxFetchCancelsItAndTheStartGoesNoFurther) {
  Device alice(&service_, &clock_);
  service_.InjectFault("zero-partial", Fault::kHold);
  std::thread host([&] { alice.application->StartUpdating(true); });
  service_.AwaitHeld("zero-partial");
  // The fetch is held until cancelled: a stop that waited for the start would never return.
  alice.application->StopUpdating(false, false);
  host.join();

  // The start did not go on to lift the object loader's stop, nor to start the other loops.
  EXPECT_FALSE(alice.application->object_loader()->Await(
      "action", ID::NewId(proto::id::THREAD, "thrA"), "", proto::handlers::LoadObject::STARTED,
      nullptr, nullptr, 60));
  EXPECT_EQ(service_.CallCount("load-object"), 0);
  clock_.Advance(std::chrono::hours(1));
  for (const char* call : {"bulk", "checksum-filter", "metrics", "get-parcels"}) {
    EXPECT_EQ(service_.CallCount(call), 0) << call;
  }
}

TEST_F(ApplicationTest, AStopThatKeepsTheBackgroundLoopsRestartsOnlyABulkDownloadThatRan) {
  Device alice(&service_, &clock_);
  proto::api::SyncerResponse announcement;
  proto::api::SyncerResource* resource = announcement.add_resources();
  resource->set_type(proto::api::SyncerResource_Type_PAYLOADS);
  // A new thread on the service, served at `url` as a bulk payload that the announcement names.
  auto offer = [&](const std::string& url, const std::string& id, const std::string& title) {
    service_.Put(ServerThread(id, title));
    Payload bulk;
    bulk.add_threads()->CopyFrom(*service_.Find(id));
    service_.AddBulkPayload(url, bulk);
    resource->set_url(url);
  };
  const std::string notes_id = ID::NewId(proto::id::THREAD, "ntsA");
  offer("https://bulk.example/1", notes_id, "Notes");

  // In the background the bulk loop never ran, so a stop that keeps the background loops leaves
  // it stopped: the announced URL waits for the foreground.
  alice.application->StartBackgroundUpdating();
  alice.application->StopUpdating(true, true);
  ASSERT_TRUE(alice.application->UpdateFromNetwork(announcement, Source_Type_PARTIAL));
  clock_.Advance(std::chrono::hours(1));
  alice.application->StopUpdating(false, false);
  EXPECT_EQ(service_.CallCount("bulk"), 0);
  EXPECT_FALSE(alice.database.HasObject(notes_id, false));

  // Started in the foreground, it runs on through such a stop and fetches what comes next.
  alice.application->StartUpdating(false);
  alice.delegate.WaitUntil([&] { return alice.database.HasObject(notes_id, false); });
  alice.application->StopUpdating(true, true);
  const std::string later_id = ID::NewId(proto::id::THREAD, "ltrA");
  offer("https://bulk.example/2", later_id, "Later");
  ASSERT_TRUE(alice.application->UpdateFromNetwork(announcement, Source_Type_PARTIAL));
  alice.delegate.WaitUntil([&] { return alice.database.HasObject(later_id, false); });
}

TEST_F(ApplicationTest, MarksTheAnsweredRootAndShowsNotificationsOnlyForTheirSource) {
  Device alice(&service_, &clock_);
  const std::string thread_id = ID::NewId(proto::id::THREAD, "thrA");
  const std::string document_id = ID::NewId(proto::id::DOCUMENT, "thrA");
  proto::api::SyncerResponse answer;
  Thread* thread = answer.mutable_payloads()->add_threads();
  *thread = ServerThread(thread_id, "Spec");
  thread->set_sequence(3);
  thread->set_part_checksum(0x77);
  Document* document = answer.mutable_payloads()->add_documents();
  document->set_id(document_id);
  document->set_thread_id(thread_id);
  document->set_sequence(4);
  document->set_part_checksum(0x78);
  answer.mutable_payloads()->add_notifications();
  answer.mutable_payloads()->add_notifications();

  ASSERT_TRUE(alice.application->UpdateFromNetwork(answer, Source_Type_PARTIAL, ""));
  EXPECT_FALSE(alice.database.IsRootIdChecksummed(thread_id));
  EXPECT_EQ(alice.delegate.notifications(), 0);  // Shown only for LISTEN, the default.

  alice.application->SetNotificationSource(Source_Type_NOTIFY);
  ASSERT_TRUE(alice.application->UpdateFromNetwork(answer, Source_Type_NOTIFY, document_id));
  EXPECT_TRUE(alice.database.IsRootIdChecksummed(thread_id));
  EXPECT_EQ(alice.delegate.notifications(), 2);

  // A temporary id from the server marks nothing and ends nothing.
  ASSERT_TRUE(alice.application->UpdateFromNetwork(answer, Source_Type_PARTIAL, "temp:A:abcd"));
}

}  // namespace
}  // namespace syncer
