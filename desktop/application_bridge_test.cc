/*
 * Runs the desktop bridge and its delegate as a host program would and checks what comes back
 * through status codes, callbacks, log lines and the store's files. RecordingHost fills in the
 * host's callbacks and keeps each call as text, so a test acts on the bridge and then compares the
 * recorded calls. The bridge tests work on a real store in a scratch folder, where the lock
 * decides which engine may run, so an engine must be disposed before the next one opens the same
 * folder. The delegate tests feed change sets straight in over an in-memory store. The last test
 * covers the format of log lines.
 */
#include "desktop/application_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge_delegate.h"
#include "desktop/log_channels.h"
#include "desktop/native_bridge.h"
#include "desktop/native_bridge_test_support.h"
#include "platform/mutex.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/elements-common.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/elements/element_frame.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "testing/device_version_once.h"
#include "testing/fault_env.h"
#include "testing/lock_probe.h"
#include "testing/scratch_dir.h"
#include "testing/table_damage.h"

namespace syncer {
namespace {

using bridge_test::DecodeBase64;
using bridge_test::Logs;
using bridge_test::ParsePush;
using testing::ScratchDir;

// Names the store's folder as well as the signed-in user, so two bridges on one data folder meet
// in the same store. A push is also judged against it: transient sections written by this user are
// not passed on to the script.
constexpr char kUser[] = "AbCdEfGhIjK";
constexpr char kSessionToken[] = "secret-token";
constexpr char kThreadId[] = "abcAAthread";

// The test program's main thread is the host's main thread; it is marked once a process.
void MarkMainThread() {
  // Every fixture constructor comes through here, so the flag keeps SetMainThread to one call even
  // when many tests run in one process.
  static std::once_flag once;
  std::call_once(once, [] { ApplicationBridge::SetMainThread(); });
}

// The operations that wait on the network may not run on the main thread.
void OffMain(const std::function<void()>& body) { std::thread(body).join(); }

// What the host was handed, each line "callback arguments", call texts decoded from base64.
class RecordingHost {
 public:
  // The lambdas capture this recorder, so it must stay at its address and outlive whatever calls
  // them. The callbacks are filled in through the pointer, which lets a bridge's own set be
  // completed before it starts.
  void Attach(ApplicationBridge::Callbacks* c) {
    c->ToJsMessage = [this](const std::string& text, const std::string& user_id) {
      // Only the message text comes in base64; the user id is kept as it was handed over.
      Add("ToJsMessage", DecodeBase64(text), user_id);
    };
    c->SignOut = [this](bool delete_database) {
      Add("SignOut", delete_database ? "true" : "false", "");
    };
    c->Notification = [this](const std::string& object_id, const std::string& message_id,
                             const std::string& title, const std::string& text,
                             const std::string& img, const std::string& recipient_id,
                             int32_t timeout_ms) {
      // Seven arguments become one string, joined by bars in the order of the parameters. Six are
      // decoded from base64 and the timeout is written as a number, so empty arguments still show
      // as neighbouring bars, as in "||Bo|Hi|||0".
      Add("Notification",
          DecodeBase64(object_id) + "|" + DecodeBase64(message_id) + "|" + DecodeBase64(title) +
              "|" + DecodeBase64(text) + "|" + DecodeBase64(img) + "|" +
              DecodeBase64(recipient_id) + "|" + std::to_string(timeout_ms),
          "");
    };
    c->UpdateLinkedAccount = [this](const std::string& text, const std::string& user_id) {
      Add("UpdateLinkedAccount", DecodeBase64(text), user_id);
    };
    c->WarnDatabaseWriteError = [this] { Add("WarnDatabaseWriteError", "", ""); };
  }

  // The pushes of ToJsMessage, parsed.
  std::vector<proto::bridge::ToJs> Pushes() {
    std::vector<proto::bridge::ToJs> pushes;
    Lock lock(&mutex_);
    for (const Call& call : calls_) {
      if (call.name != "ToJsMessage") continue;
      // Checked for each push as it is read, so a push meant for another user fails whichever test
      // asks for the list.
      EXPECT_EQ(call.user_id, kUser);
      proto::bridge::ToJs push;
      EXPECT_TRUE(ParsePush(call.text, &push)) << call.text;
      pushes.push_back(push);
    }
    return pushes;
  }

  // The callback names in the order they came, for tests that care which callbacks ran and in what
  // sequence.
  std::vector<std::string> Names() {
    Lock lock(&mutex_);
    std::vector<std::string> names;
    for (const Call& call : calls_) names.push_back(call.name);
    return names;
  }

  std::vector<std::string> Texts(const std::string& name) {
    Lock lock(&mutex_);
    std::vector<std::string> texts;
    for (const Call& call : calls_) {
      if (call.name == name) texts.push_back(call.text);
    }
    return texts;
  }

  // Tests call this between steps so that the next comparison sees only the calls of that step.
  void Clear() {
    Lock lock(&mutex_);
    calls_.clear();
  }

 private:
  struct Call {
    std::string name, text, user_id;
  };
  void Add(const std::string& name, const std::string& text, const std::string& user_id) {
    Lock lock(&mutex_);
    calls_.push_back({name, text, user_id});
  }

  // Callbacks may arrive on the thread that OffMain starts while the test reads from its own, so
  // each reader and Add take this lock.
  Mutex mutex_;
  std::vector<Call> calls_;  // Guarded by mutex_.
};

// Holds everything but the folder, the host data and the API address constant, so a different
// outcome between two calls comes from those three or from the state of the store.
ApplicationBridge::InitStatus Initialize(ApplicationBridge* bridge, const std::string& directory,
                                         const std::optional<std::string>& host_data,
                                         const std::string& api = "https://api.one.example") {
  return bridge->Initialize(directory, kUser, kSessionToken, "orva-test", "Linux 6.1", 77,
                            host_data, api, "https://web.example", "https://cdn.example",
                            "elements.example");
}

class ApplicationBridgeTest : public ::testing::Test {
 protected:
  // The log hub is shared by the process, so it is emptied here; otherwise a line left by an
  // earlier test could satisfy a Contains check. The callbacks are attached before a test can
  // initialize the bridge.
  ApplicationBridgeTest() {
    MarkMainThread();
    Logs()->Clear();
    host_.Attach(&bridge_.callbacks());
  }

  // Brings the bridge to the state most pushes need: the store open and loaded, then the indexes
  // built. The order matters, as the indexes are built by a bridge that has already been
  // initialized.
  void Start() {
    ASSERT_EQ(Initialize(&bridge_, dir_.path(), std::nullopt), ApplicationBridge::InitStatus::OK);
    ASSERT_TRUE(bridge_.InitializeIndexes());
  }

  bool Push(const proto::api::SyncerResponse& response, bool notify = false) {
    bool ok = false;
    // The partial form of serializing does not insist on required fields, so a test may set just
    // the few it is about. Capturing by reference is sound because OffMain joins the thread before
    // it returns, and ok is read only after that.
    OffMain([&] { ok = bridge_.UpdateFromWebsocket(response.SerializePartialAsString(), notify); });
    return ok;
  }

  // Members are destroyed in reverse order: the bridge goes first, while the recorder its
  // callbacks point to still exists, and the scratch folder goes last, after the store in it is
  // closed.
  ScratchDir dir_;
  RecordingHost host_;
  ApplicationBridge bridge_;
};

// While an engine runs on a store, a wipe and a second engine of the same process are refused
// and leave the store's lock with the first, as another process finds; a hold keeps the lock from
// one engine to the next, which starts under it.
TEST_F(ApplicationBridgeTest, OneEngineHoldsTheStoreAndAHoldKeepsItFromOneEngineToTheNext) {
  Start();
  const std::string store =
      Database::StorePath(kUser, dir_.path(), settings::kProductionApiBaseUrl);
  const std::string lock = store + "/LOCK";
  // A refused wipe must return false and also leave the files alone, so both the result and the
  // CURRENT file are checked.
  EXPECT_FALSE(ApplicationBridge::WipeDatabase(kUser, dir_.path()));
  EXPECT_TRUE(std::filesystem::exists(store + "/CURRENT"));
  // A refusal within the same process could still cost the lock: POSIX drops a process's fcntl
  // locks on a file once it closes any descriptor of that file. The return value would not show
  // it, so the lock is tried as another process would.
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld) << "after the wipe";
  {
    ApplicationBridge second;
    EXPECT_EQ(Initialize(&second, dir_.path(), std::nullopt),
              ApplicationBridge::InitStatus::IO_ERROR);
    EXPECT_NE(second.start_failure().find("in use"), std::string::npos) << second.start_failure();
  }
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld) << "after a second engine";

  // The hold is taken while the first engine still runs. Taken after Dispose, it would leave a
  // moment in which another process could seize the store.
  std::unique_ptr<ApplicationBridge::StoreHold> hold =
      ApplicationBridge::HoldStore(kUser, dir_.path());
  ASSERT_NE(hold, nullptr);
  bridge_.Dispose();
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld) << "between two engines";
  ApplicationBridge next;
  ASSERT_EQ(Initialize(&next, dir_.path(), std::nullopt), ApplicationBridge::InitStatus::OK)
      << next.start_failure();
  // The next engine started under the hold and must now own the lock by itself, so letting the
  // hold go may not free the store.
  hold.reset();
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockHeld) << "while the next runs";
  next.Dispose();
  // With the hold gone, the last engine's Dispose is what frees the lock, and the same wipe that
  // was refused at the top now succeeds and removes CURRENT.
  EXPECT_EQ(testing::LockOfAnotherProcess(lock), testing::kLockFree);
  EXPECT_TRUE(ApplicationBridge::WipeDatabase(kUser, dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(store + "/CURRENT"));
}

TEST_F(ApplicationBridgeTest, InitializeReportsWhyTheEngineCouldNotStart) {
  // A store held by another bridge of the same user cannot be opened; the folder is named for
  // the production service, so another API address does not keep them apart.
  Start();
  EXPECT_FALSE(bridge_.GetHostDictionary().empty());
  EXPECT_EQ(bridge_.GetHostDictionary()["api_base_url"], "https://api.one.example");
  ApplicationBridge second;
  EXPECT_EQ(Initialize(&second, dir_.path(), std::nullopt, "https://api.two.example"),
            ApplicationBridge::InitStatus::IO_ERROR);
  EXPECT_NE(second.start_failure().find("in use by another program"), std::string::npos)
      << second.start_failure();
  // Dispose is also called on bridges whose start failed, here and below, so it has to cope with
  // an engine that never came up.
  second.Dispose();

  // The data folder is the host's to make: the engine makes nothing outside its store's folder.
  ScratchDir parent;
  // This path is only named, not created. The scratch folder above it must still be empty after
  // the failed start, which is checked before the plain file is written into it.
  const std::string missing = (std::filesystem::path(parent.path()) / "data").string();
  ApplicationBridge without_folder;
  EXPECT_EQ(Initialize(&without_folder, missing, std::nullopt),
            ApplicationBridge::InitStatus::OTHER);
  EXPECT_NE(without_folder.start_failure().find("the data folder " + missing + " does not exist"),
            std::string::npos)
      << without_folder.start_failure();
  without_folder.Dispose();
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));

  // A plain file where the data folder should be stays until the user moves it: no IO_ERROR, which
  // a host tries again.
  const std::string plain = (std::filesystem::path(parent.path()) / "plain").string();
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the bridge looks at it.
  std::ofstream(plain) << "not a folder";
  ApplicationBridge under_a_file;
  EXPECT_EQ(Initialize(&under_a_file, plain, std::nullopt), ApplicationBridge::InitStatus::OTHER);
  EXPECT_NE(under_a_file.start_failure().find("a plain file lies in the path"), std::string::npos)
      << under_a_file.start_failure();
  under_a_file.Dispose();

  // Host data that does not parse leaves the store alone.
  ScratchDir untouched;
  ApplicationBridge unreadable;
  EXPECT_EQ(Initialize(&unreadable, untouched.path(), std::string("\xff\xff\xff", 3)),
            ApplicationBridge::InitStatus::HOST_READ_ERROR);
  EXPECT_TRUE(std::filesystem::is_empty(untouched.path()));

  // Host data, when given, overrides the address arguments.
  ScratchDir other;
  // Only the API address is set in this record, which shows below what becomes of a field the host
  // data leaves out.
  syncer::Host record;
  record.set_api_base_url("https://api.from-host.example");
  ApplicationBridge from_host;
  EXPECT_EQ(Initialize(&from_host, other.path(), record.SerializeAsString()),
            ApplicationBridge::InitStatus::OK);
  EXPECT_EQ(from_host.GetHostDictionary()["api_base_url"], "https://api.from-host.example");
  EXPECT_EQ(from_host.GetHostDictionary()["cdn_base_url"], "");
  EXPECT_EQ(
      from_host.GetElementResourcesDirectory(),
      (std::filesystem::path(other.path()) / (std::string(kUser) + ".staticResources")).string());
}

// A repair that the system stops is no verdict on the store: the host must not take it for a
// corrupt store and wipe it. It is owed, and a start once the system is well makes it.
TEST_F(ApplicationBridgeTest,
       AStoreWhoseRepairTheSystemStopsIsReportedAsAnIoErrorAndRepairedLater) {
  // An unreadable CURRENT file is damage. The repair builds the repaired store in a folder inside
  // the store's, whose files' names the system refuses as too long (ENAMETOOLONG), while the
  // store's own it takes: the data folder lies that deep.
  constexpr size_t kLongestPath = PATH_MAX - 1;
  // Computed with an empty data folder because only the last component is wanted; its length
  // decides how deep the data folder has to lie.
  const std::string store_name =
      std::filesystem::path(Database::StorePath(kUser, "", settings::kProductionApiBaseUrl))
          .filename()
          .string();
  // "/REPAIR-WORK/CURRENT" has 20 characters. With a PATH_MAX of 4096 the longest path is 4095, so
  // the store's path gets 4095 - 20 + 1 = 4076. The repair's CURRENT then comes to 4096, one too
  // many, while the store's own CURRENT comes to 4084 and fits.
  const size_t store_length = kLongestPath - (sizeof("/REPAIR-WORK/CURRENT") - 1) + 1;
  std::string deep = dir_.path();
  // Each turn adds a slash and at most 200 letters, which keeps a single folder name within the
  // usual limit of 255. The last turn takes just what is missing: with 50 characters to go it adds
  // the slash and 49 letters. The loop runs only while at least one is missing, so the unsigned
  // subtraction cannot wrap below zero.
  while (deep.size() + 1 + store_name.size() < store_length) {
    deep +=
        "/" +
        std::string(std::min<size_t>(200, store_length - deep.size() - 2 - store_name.size()), 'd');
  }
  const std::string store = deep + "/" + store_name;
  ASSERT_EQ(store.size(), store_length);
  std::filesystem::create_directories(store);
  std::ofstream(store + "/CURRENT") << "garbage";
  // The status has to be IO_ERROR, the one a host tries again, although the file found is damaged.
  // The log lines below show that the repair was attempted and what stopped it.
  EXPECT_EQ(Initialize(&bridge_, deep, std::nullopt), ApplicationBridge::InitStatus::IO_ERROR);
  EXPECT_TRUE(Logs()->Contains("SYNCER Unable to repair DB at " + store));
  EXPECT_TRUE(Logs()->Contains("File name too long"));
  // Called twice to show that a second Dispose after a failed start does no harm.
  bridge_.Dispose();
  bridge_.Dispose();

  // The same folders, by a shorter name.
  const std::string near = dir_.path() + "/near";
  // The link leads to the same damaged store, but paths through it are short, so the repair's
  // files can now be named. The damage is untouched; only the obstacle is gone.
  std::filesystem::create_directory_symlink(deep, near);
  ApplicationBridge next;
  EXPECT_EQ(Initialize(&next, near, std::nullopt), ApplicationBridge::InitStatus::OK);
  ASSERT_TRUE(next.store_repair());
  EXPECT_EQ(next.store_repair()->status, "OK");
}

// A store of offline edits in two tables, the first the larger, as two earlier runs leave it.
std::vector<std::string> WriteTwoTables(const std::string& directory) {
  std::vector<std::string> ids;
  // Each pass is one life of the database, closed at the end of the body. LevelDB turns the log of
  // one life into a table at the next open, so the third pass, which adds no threads, is there to
  // give the second life's edits a table of their own.
  for (int life = 0; life < 3; ++life) {
    Database database;
    EXPECT_TRUE(database.Open(kUser, directory, settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    StartupPayload primed;
    // Must come before the writes, since the upgrades of a first start would drop what was written
    // ahead of them.
    EXPECT_TRUE(database.InitializeObjects(primed.get()));
    // Gives 40 threads, then 10, then none. The returned ids are in that order, so indexes 0 to 39
    // belong to the first life and 40 to 49 to the second, which the caller relies on to split
    // them.
    for (int i = 0; i < (life == 0 ? 40 : life == 1 ? 10 : 0); ++i) {
      Thread thread;
      thread.set_id(ID::NewTempThreadId("abc"));
      thread.set_title("Offline " + std::to_string(life) + "." + std::to_string(i));
      // Marks the title as an edit not yet saved to the server, which makes the thread an offline
      // edit and not just a cached copy.
      thread.add_dirty(Thread::kTitleFieldNumber);
      Changes changes(Source_Type_LOCAL);
      EXPECT_TRUE(database.Write(thread, &changes));
      ids.push_back(thread.id());
    }
  }
  return ids;
}

// The start's load meets the damaged table: the store is repaired, the start goes on, and the
// host learns what was set aside.
TEST_F(ApplicationBridgeTest, AStoreWithADamagedTableIsRepairedAndTheStartGoesOn) {
  using testing::TableDamage;
  for (const TableDamage damage : testing::kTableDamages) {
    SCOPED_TRACE(testing::TableDamageName(damage));
    ScratchDir dir;
    const std::string store =
        Database::StorePath(kUser, dir.path(), settings::kProductionApiBaseUrl);
    const std::vector<std::string> ids = WriteTwoTables(dir.path());
    // Returns the name of the table it damaged. The same name must turn up in the repair's damage
    // text, in its set-aside list and as a file under lost/.
    const std::string damaged = testing::DamageTable(store, damage);
    // The first life's 40 edits lie in the largest table, the second's 10 in the newest.
    const std::vector<std::string> kept =
        damage == TableDamage::kLargestCutInHalf
            ? std::vector<std::string>(ids.begin() + 40, ids.end())
            : std::vector<std::string>(ids.begin(), ids.begin() + 40);

    // One test body runs once per kind of damage, so without this the second pass could find the
    // first one's repair line.
    Logs()->Clear();
    ApplicationBridge bridge;
    ASSERT_EQ(Initialize(&bridge, dir.path(), std::nullopt), ApplicationBridge::InitStatus::OK);
    ASSERT_TRUE(bridge.store_repair());
    EXPECT_EQ(bridge.store_repair()->status, "OK");
    EXPECT_NE(bridge.store_repair()->damage.find(damaged), std::string::npos);
    EXPECT_NE(std::find(bridge.store_repair()->set_aside.begin(),
                        bridge.store_repair()->set_aside.end(), damaged),
              bridge.store_repair()->set_aside.end());
    EXPECT_TRUE(Logs()->Contains("SYNCER Repaired DB at " + store + ", setting aside in lost/:"));
    EXPECT_TRUE(std::filesystem::exists(store + "/lost/" + damaged));
    // The repaired store must be fit for use, not merely opened, so the start is carried through
    // to the indexes.
    EXPECT_TRUE(bridge.InitializeIndexes());
    bridge.Dispose();

    ApplicationBridge next;
    ASSERT_EQ(Initialize(&next, dir.path(), std::nullopt), ApplicationBridge::InitStatus::OK);
    // The repair was finished and saved by the first start, so the second finds a sound store and
    // has none to report.
    EXPECT_FALSE(next.store_repair());
    next.Dispose();
    Database database;
    // Opened directly to look at the objects themselves: the edits of the undamaged table must
    // have survived the repair. This works only because the bridge before it was disposed and gave
    // up the lock.
    ASSERT_TRUE(database.Open(kUser, dir.path(), settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    for (const std::string& id : kept) EXPECT_TRUE(database.HasObject(id, false)) << id;
  }
}

// Another instance holds the damaged store: it is reported busy as before and left as it is.
TEST_F(ApplicationBridgeTest, AHeldStoreIsNeverRepaired) {
  const std::string store =
      Database::StorePath(kUser, dir_.path(), settings::kProductionApiBaseUrl);
  WriteTwoTables(dir_.path());
  testing::DamageTable(store, testing::TableDamage::kNewestCutInHalf);
  // Listed after the damage is done and compared again at the end, so a table that was moved,
  // added or removed by the refused start would show.
  const std::vector<std::filesystem::path> tables = testing::TableFiles(store);
  // Opening succeeds although a table is cut in half, because it is the load during a start that
  // reads into the damage. The holder therefore has the lock on a store that is still damaged.
  Database holder;
  ASSERT_TRUE(holder.Open(kUser, dir_.path(), settings::kProductionApiBaseUrl, false, true, nullptr,
                          nullptr));
  EXPECT_EQ(Initialize(&bridge_, dir_.path(), std::nullopt),
            ApplicationBridge::InitStatus::IO_ERROR);
  EXPECT_FALSE(bridge_.store_repair());
  EXPECT_FALSE(std::filesystem::exists(store + "/lost"));
  EXPECT_EQ(testing::TableFiles(store), tables);
}

TEST_F(ApplicationBridgeTest, APushIsAppliedAndReachesTheScript) {
  Start();
  // An empty response is applied without error but changes nothing, so it must not reach the
  // script. The check of the names below covers this push and the unreadable one together.
  EXPECT_TRUE(Push(proto::api::SyncerResponse()));
  std::string garbage = "\x0a\xff";
  // Starts as true so that the expectation fails if the call does not set it.
  bool ok = true;
  OffMain([&] { ok = bridge_.UpdateFromWebsocket(garbage, false); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(host_.Names().empty());

  proto::api::SyncerResponse response;
  Thread* thread = response.mutable_payloads()->add_threads();
  thread->set_id(kThreadId);
  thread->set_title("Launch plan");
  thread->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  thread->set_sequence(3);
  thread->set_part_checksum(0x51);
  ASSERT_TRUE(Push(response));
  std::vector<proto::bridge::ToJs> pushes = host_.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].op(), proto::bridge::ToJs::UPDATE_FROM_NETWORK);
  ASSERT_EQ(pushes[0].update_from_network().changes().data().threads_size(), 1);
  EXPECT_EQ(pushes[0].update_from_network().changes().data().threads(0).title(), "Launch plan");
  // The group chat just pushed can be looked up at once, so the push was applied to the engine and
  // not only passed on to the script. An id the store does not know gives false.
  EXPECT_TRUE(bridge_.ShouldOpenObjectInMole(kThreadId));
  EXPECT_FALSE(bridge_.ShouldOpenObjectInMole("abcAAmissing"));

  // Transient sections are news only when another user wrote them; sessions and presence go
  // on as they came, and the delegate adds no push for presence alone.
  const struct {
    std::optional<std::string> writer;
    bool pushed;
  } kCases[] = {{kUser, false}, {std::nullopt, true}, {"ZyXwVuTsRqP", true}};
  for (const auto& c : kCases) {
    host_.Clear();
    proto::api::SyncerResponse sections;
    TransientSections* transient = sections.mutable_payloads()->mutable_transient_sections();
    // Left unset in the middle case: sections without a writer count as another's and are pushed,
    // so only a writer equal to the signed-in user is held back.
    if (c.writer) transient->set_user_id(*c.writer);
    transient->set_document_id("abcABdocumnt");
    ASSERT_TRUE(Push(sections));
    pushes = host_.Pushes();
    ASSERT_EQ(pushes.size(), c.pushed ? 1u : 0u) << c.writer.value_or("none");
    if (c.pushed) {
      EXPECT_EQ(pushes[0].op(), proto::bridge::ToJs::RECEIVE_TRANSIENT_SECTIONS);
      EXPECT_EQ(pushes[0].receive_transient_sections().document_id(), "abcABdocumnt");
    }
  }

  host_.Clear();
  proto::api::SyncerResponse presence;
  Session* session = presence.mutable_payloads()->add_sessions();
  session->set_user_id("ZyXwVuTsRqP");
  session->set_session_id("s1");
  session->set_thread_id(kThreadId);
  presence.mutable_payloads()->add_presence_updates()->set_user_id("ZyXwVuTsRqP");
  ASSERT_TRUE(Push(presence));
  pushes = host_.Pushes();
  // Sessions and presence travel together in one UPDATE_FROM_NETWORK push. A second push here
  // would mean that the delegate had announced the session again on its own.
  ASSERT_EQ(pushes.size(), 1u);
  const Payload& data = pushes[0].update_from_network().changes().data();
  EXPECT_EQ(data.sessions_size(), 1);
  EXPECT_EQ(data.presence_updates_size(), 1);
  EXPECT_EQ(data.threads_size(), 0);

  // The push connection drops: the session it told of is gone, and the script hears it once.
  host_.Clear();
  bridge_.WebsocketDisconnected();
  pushes = host_.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].op(), proto::bridge::ToJs::UPDATE_FROM_NETWORK);
  host_.Clear();
  bridge_.WebsocketDisconnected();
  EXPECT_TRUE(host_.Pushes().empty());
}

TEST_F(ApplicationBridgeTest, ShutsDownInTheHostsOrderAndOnlyOnce) {
  testing::StandInService service;
  const std::string api = service.StartHttp(kSessionToken);
  testing::InitDeviceVersionOnce();
  ASSERT_EQ(Initialize(&bridge_, dir_.path(), std::nullopt, api),
            ApplicationBridge::InitStatus::OK);
  ASSERT_TRUE(bridge_.InitializeIndexes());
  std::unique_ptr<NativeBridge> window = bridge_.CreateNativeBridge(1234);
  // Runs off the main thread because it waits for the service. By the time it returns, at least
  // one of the two calls counted below has been made and the store has content.
  OffMain([&] { bridge_.StartUpdating(true); });
  EXPECT_GE(service.CallCount("zero-partial") + service.CallCount("partial"), 1);
  EXPECT_FALSE(bridge_.DatabaseIsEmpty());
  // Called on the main thread on purpose: the bridge notes this in the log, and the shutdown that
  // follows must still go through.
  bridge_.StopUpdating(false, false);
  EXPECT_TRUE(Logs()->Contains("StopUpdating called on the main thread."));
  // The window's bridge is shut down, disposed and destroyed before the application bridge that
  // created it. Both Dispose calls are repeated, so each must do nothing the second time.
  window->ShutDown();
  window->Dispose();
  window->Dispose();
  window.reset();
  bridge_.Dispose();
  bridge_.Dispose();
  // The store is closed: another bridge may open it now.
  ApplicationBridge next;
  EXPECT_EQ(Initialize(&next, dir_.path(), std::nullopt), ApplicationBridge::InitStatus::OK);
}

// The host's parameters become the handler's request: lists split at every comma, a null
// address left unset, an empty language left out, and only the two frame types accepted.
TEST_F(ApplicationBridgeTest, BuildsAnElementFrameFromTheHostsParameters) {
  // A fresh id is used for both the stored config and the parcel's key, which is what ties the
  // manifest to the element that the parameters ask for.
  const std::string config_id = ID::NewId(proto::id::ELEMENT_CONFIG, "abcA");
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(2);
  proto::elements::StaticResource* script = manifest.add_js_files();
  script->set_name("app.js");
  script->set_hash("h1");
  // The name carries the script's hash, h1, and the language fr that the base parameters request.
  manifest.add_localized_js_files()->set_name("dist/h1-fr.js");
  {
    // Stored before the engine starts, as an earlier run leaves it.
    Database database;
    // This database lives only inside the block. It has to close before Start, which could not
    // open the store while it is held here.
    ASSERT_TRUE(database.Open(kUser, dir_.path(), settings::kProductionApiBaseUrl, false, true,
                              nullptr, nullptr));
    // Past the first start's upgrades, which would drop what is written before them.
    Payload primed;
    ASSERT_TRUE(database.InitializeObjects(&primed));
    ElementConfig config;
    config.set_id(config_id);
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(database.Write(config, &changes));
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(config_id);
    parcel.set_version("1");
    parcel.set_data(manifest.SerializeAsString());
    proto::api::SyncerResponse response;
    *response.mutable_payloads()->add_parcels() = parcel;
    ASSERT_TRUE(database.ApplySyncerResponse(response, &changes, Source_Type_GET_PARCELS));
    ASSERT_TRUE(database.SaveParcel(parcel, &changes));
  }
  Start();

  using Params = std::map<std::string, std::optional<std::string>>;
  const Params base = {{"element_config_id", config_id},
                       {"frame_type", "view-frame"},
                       {"elements_js_url", "https://cdn.example/el.js"},
                       {"elements_ancillary_js_url", "https://cdn.example/anc.js"},
                       {"elements_css_url", "https://cdn.example/el.css"},
                       {"cdn_base_url", "https://cdn.example"},
                       {"base_href", "https://web.example"},
                       {"img_src", "https://i.example,,https://j.example"},
                       {"extra_domains", std::nullopt},
                       {"dev_base_href", std::nullopt},
                       {"language", "fr"}};
  // Each case is the base set with one parameter replaced, so a wrong frame points to that
  // parameter.
  const auto with = [&](const std::string& key, const std::optional<std::string>& value) {
    Params params = base;
    params[key] = value;
    return params;
  };
  proto::handlers::GetElementFrame_Request expected;
  expected.set_element_config_id(config_id);
  expected.set_frame_type(proto::handlers::GetElementFrame_Request::VIEW_FRAME);
  expected.set_elements_js_url("https://cdn.example/el.js");
  expected.set_elements_ancillary_js_url("https://cdn.example/anc.js");
  expected.set_elements_css_url("https://cdn.example/el.css");
  expected.set_cdn_base_url("https://cdn.example");
  expected.set_base_href("https://web.example");
  for (const char* image : {"https://i.example", "", "https://j.example"})
    expected.add_img_src(image);
  expected.add_language_codes("fr");
  // Works on a copy of the expected request, so the change made for one case does not leak into
  // the next.
  const auto expect =
      [&](const std::function<void(proto::handlers::GetElementFrame_Request*)>& change) {
        proto::handlers::GetElementFrame_Request request = expected;
        change(&request);
        return request;
      };

  const struct {
    const char* name;
    Params params;
    std::optional<proto::handlers::GetElementFrame_Request> request;  // Absent: no frame.
  } kCases[] = {
      {"view", base, expected},
      {"controller", with("frame_type", "controller-frame"),
       expect([](auto* r) { r->set_frame_type(r->CONTROLLER_FRAME); })},
      {"development", with("dev_base_href", "http://localhost:8080"),
       expect([](auto* r) { r->set_dev_base_href("http://localhost:8080"); })},
      {"domains", with("extra_domains", "https://x.example,https://y.example"), expect([](auto* r) {
         r->add_extra_domains("https://x.example");
         r->add_extra_domains("https://y.example");
       })},
      {"no language", with("language", ""), expect([](auto* r) { r->clear_language_codes(); })},
      {"other frame", with("frame_type", "frame"), std::nullopt},
      {"unknown element", with("element_config_id", "abcAjAmissin"), std::nullopt},
  };
  for (const auto& c : kCases) {
    // An unaccepted frame type and an element without a stored config both give no frame at all.
    // Otherwise the result is compared with a frame built directly from the expected request, so
    // this test checks how parameters become a request and leaves the frame's content to the
    // builder.
    const auto frame = bridge_.GetElementFrame(c.params);
    ASSERT_EQ(frame.has_value(), c.request.has_value()) << c.name;
    if (!frame) continue;
    // The version is the process's, fixed by its first frame.
    const ElementFrame built = BuildElementFrame(*c.request, manifest, ElementFrameVersion(0));
    EXPECT_EQ(frame->first, built.html) << c.name;
    EXPECT_EQ(frame->second, built.csp) << c.name;
  }
}

// The engine's events, each as the host sees it.
class BridgeDelegateTest : public ::testing::Test {
 protected:
  BridgeDelegateTest() {
    // The environment must be set before Open, so that the store at "/mem" is made in memory and
    // not on disk.
    database_.set_env(env_.get());
    EXPECT_TRUE(database_.Open(kUser, "/mem", settings::kProductionApiBaseUrl, false, true, nullptr,
                               nullptr));
    ApplicationBridge::Callbacks callbacks;
    host_.Attach(&callbacks);
    delegate_ = std::make_unique<bridge::Delegate>(callbacks, &database_);
  }

  // Declared ahead of the database so that it is destroyed after it; the delegate, which holds a
  // pointer to the database, comes last and goes first.
  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  Database database_;
  RecordingHost host_;
  std::unique_ptr<bridge::Delegate> delegate_;
};

TEST_F(BridgeDelegateTest, TurnsChangeSetsIntoPushesAndFlagsIntoTheirCallbacks) {
  Session session;
  session.set_user_id("ZyXwVuTsRqP");
  Changes presence_only(Source_Type_LISTEN);
  presence_only.AddPresence(session);
  delegate_->ApplyChanges(presence_only);
  EXPECT_TRUE(host_.Names().empty());

  // The same change set that was silent a moment ago, now with the error flag. The flag alone is
  // enough to cause a push, and the warning follows it.
  Changes write_error = presence_only;
  write_error.set_leveldb_write_error();
  delegate_->ApplyChanges(write_error);
  EXPECT_EQ(host_.Names(), (std::vector<std::string>{"ToJsMessage", "WarnDatabaseWriteError"}));

  host_.Clear();
  Changes signals(Source_Type_LISTEN);
  signals.set_unseen_signals_count_changed();
  delegate_->ApplyChanges(signals);
  EXPECT_EQ(host_.Names(), (std::vector<std::string>{"ToJsMessage", "UpdateLinkedAccount"}));

  host_.Clear();
  // The reason decides whether the host is told to delete the database: an expired token keeps it,
  // an invalid one does not.
  delegate_->ClientShouldSignOut(proto::api::SignOutReason::EXPIRED_TOKEN);
  delegate_->ClientShouldSignOut(proto::api::SignOutReason::INVALID_TOKEN);
  EXPECT_EQ(host_.Texts("SignOut"), (std::vector<std::string>{"false", "true"}));

  UnsavedChanges unsaved;
  unsaved.set_most_recent_response_status_code(503);
  std::string text;
  ASSERT_TRUE(ApplicationBridge::GetUpdateUnsavedChangesMessage(unsaved, &text));
  proto::bridge::ToJs push;
  // The message comes out encoded as the callbacks carry it, so it is decoded from base64 before
  // it is parsed.
  ASSERT_TRUE(ParsePush(DecodeBase64(text), &push));
  EXPECT_EQ(push.op(), proto::bridge::ToJs::UPDATE_UNSAVED_CHANGES);
  EXPECT_EQ(push.update_unsaved_changes().unsaved_changes().most_recent_response_status_code(),
            503);
}

TEST_F(BridgeDelegateTest, ShowsOnlyMessageNotificationsWithATitleAndABody) {
  google::protobuf::RepeatedPtrField<Notification> notifications;
  // The pointer stays valid through the later calls of Add, because a RepeatedPtrField allocates
  // its elements one by one. The next two entries are copies of this one with a single change
  // each, so that change is what keeps them from being shown.
  Notification* full = notifications.Add();
  full->set_object_id(kThreadId);
  full->mutable_message()->set_message_id("abcAMmessage");
  full->set_title("Ann");
  full->set_body("Lunch?");
  full->set_recipient_id(kUser);
  full->set_timeout_ms(5000);
  Notification* signal = notifications.Add();
  *signal = *full;
  signal->set_type(Notification::SIGNAL);
  Notification* no_body = notifications.Add();
  *no_body = *full;
  no_body->clear_body();
  // Neither ids, type nor timeout is set, and it is still shown: a title and a body are enough.
  // The missing values arrive as empty strings and a timeout of 0.
  Notification* bare = notifications.Add();
  bare->set_title("Bo");
  bare->set_body("Hi");
  delegate_->ShowNotifications(notifications);
  EXPECT_EQ(
      host_.Texts("Notification"),
      (std::vector<std::string>{
          std::string(kThreadId) + "|abcAMmessage|Ann|Lunch?||" + kUser + "|5000", "||Bo|Hi|||0"}));
}

TEST(LogChannelsTest, WriteTheLevelTheFileNameTheLineAndTheText) {
  // The file name is what follows the last backslash, slash or colon, so "a/b:c" gives c and a
  // plain name stays whole. An empty colour means that the console line has no escape codes.
  const struct {
    int level;
    std::string file, body, colour;
  } kCases[] = {
      {2, "z:\\dir\\sub\\store", "WARN [store:42] x", "\033[33m"},
      {3, "syncer/core/store/storage.cc", "ERROR [storage.cc:42] x", "\033[31m"},
      {0, "plain", "DATA [plain:42] x", "\033[90m"},
      {4, "a/b:c", "NOCOMMIT [c:42] x", ""},
  };
  ScratchDir dir;
  const std::string path = dir.path() + "/orva.log";
  FileLogChannel file(path);
  for (const auto& c : kCases) {
    LogMessage message;
    message.set_level(static_cast<LogMessage_Level>(c.level));
    message.set_file(c.file);
    message.set_line(42);
    message.set_message("x");
    EXPECT_EQ(LogLineBody(message), c.body);
    file.AddMessage(message);

    char* text = nullptr;
    size_t size = 0;
    // The stream writes into memory it allocates itself. The text and size are settled only once
    // it is closed, so both are read after fclose, and the buffer is then the caller's to free.
    FILE* console = open_memstream(&text, &size);
    CLRLogChannel(console, true).AddMessage(message);
    std::fclose(console);
    // The colour goes before the line and the reset code after it, ahead of the newline, so the
    // colour does not run on into the next line.
    const std::string expected = c.colour.empty() ? c.body + "\n" : c.colour + c.body + "\033[0m\n";
    EXPECT_EQ(std::string(text, size), expected);
    std::free(text);
  }

  // The channel is still open at this point, so the lines are found only if AddMessage does not
  // hold them back in a buffer.
  std::ifstream written(path);
  std::string line;
  for (const auto& c : kCases) {
    // Lines are read back in the order of the cases. The timestamp takes 19 characters and the
    // space one, so "WARN [store:42] x", 17 long, makes a line of 37.
    ASSERT_TRUE(std::getline(written, line));
    // yyyy-MM-ddTHH:mm:ss, a space, the line.
    ASSERT_EQ(line.size(), 20 + c.body.size()) << line;
    EXPECT_EQ(line[10], 'T') << line;
    EXPECT_EQ(line.substr(20), c.body);
  }

  // The host's own line reaches the hub with all six fields.
  Logs()->Clear();
  ApplicationBridge::Log(1, "Host.cs", 7, "Main", "host line");
  EXPECT_TRUE(Logs()->Contains("host line"));
}

}  // namespace
}  // namespace syncer
