#include "testing/stand_in_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gzip.h"
#include "platform/mutex.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/net/windows_api.h"
#include "syncer/core/base/id.h"
#include "syncer/core/records/type.h"
#include "testing/device_version_once.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"

namespace syncer::testing {
namespace {

constexpr int64_t kStartUsec = 1'700'000'000'000'000;
constexpr std::chrono::seconds kSecond(1);

// A new thread with one message under it, as a client uploads them before the server named them.
proto::api::SavePayloadsRequest NewThreadWithMessage(const std::string& thread_temp_id,
                                                     const std::string& message_temp_id) {
  proto::api::SavePayloadsRequest request;
  Thread* thread = request.mutable_payloads()->add_threads();
  thread->set_id(thread_temp_id);
  thread->set_title("Plans");
  thread->add_dirty(Thread::kTitleFieldNumber);
  Message* message = request.mutable_payloads()->add_messages();
  message->set_id(message_temp_id);
  message->set_root_id(thread_temp_id);
  message->set_thread_id(thread_temp_id);
  message->set_author_id("userAAAbbbb");
  message->add_dirty(Message::kThreadIdFieldNumber);
  message->add_dirty(Message::kAuthorIdFieldNumber);
  return request;
}

// What every record that the service sends must satisfy.
void ExpectServerForm(const google::protobuf::Message& record, const std::string& root_id) {
  const Type& type = Type::Get(Type::Get(kNoType).id(record));
  const std::string id = type.id(record);
  SCOPED_TRACE(id);
  ASSERT_EQ(id.size(), 11u);
  EXPECT_EQ(id[3], 'A');
  EXPECT_EQ(ID::Type(id), type.type());
  EXPECT_EQ(id.substr(0, 3), root_id.substr(0, 3));
  EXPECT_GT(type.sequence(record), 0);
  EXPECT_NE(type.part_checksum(record), 0u);
  EXPECT_NE(type.part_checksum(record), kChecksumUnknown);
  EXPECT_FALSE(type.is_dirty(record));
  EXPECT_FALSE(type.is_pending(record));
}

// The cursor of "partial" and "update" is a time, as the service's is: the time of the last change,
// which rises with every change also while the clock stands still.
TEST(StandInServiceTest, TwoClientsSeeEachOthersSavesAndARepeatedTempIdKeepsItsRealId) {
  FakeClock clock(kStartUsec);
  StandInService service(&clock);
  std::unique_ptr<API> alice = service.NewClient();
  std::unique_ptr<API> bob = service.NewClient();
  const std::string thread_temp_id = ID::NewTempThreadId("abc");
  const std::string message_temp_id = ID::NewTempId(proto::id::MESSAGE);
  const proto::api::SavePayloadsRequest upload =
      NewThreadWithMessage(thread_temp_id, message_temp_id);

  // The first answer is lost; the client uploads the same objects again.
  service.InjectFault("save-payloads", StandInService::Fault::kDrop);
  proto::api::SyncerResponse lost, saved;
  EXPECT_FALSE(alice->SavePayloads(upload, &lost, nullptr));
  ASSERT_TRUE(alice->SavePayloads(upload, &saved, nullptr));
  ASSERT_EQ(saved.payloads().threads_size(), 1);
  ASSERT_EQ(saved.payloads().messages_size(), 1);
  const Thread& thread = saved.payloads().threads(0);
  const Message& message = saved.payloads().messages(0);
  EXPECT_EQ(thread.temp_id(), thread_temp_id);
  EXPECT_EQ(message.temp_id(), message_temp_id);
  EXPECT_EQ(message.thread_id(), thread.id());
  EXPECT_EQ(message.root_id(), thread.id());
  ExpectServerForm(thread, thread.id());
  ExpectServerForm(message, thread.id());
  EXPECT_GT(message.sequence(), thread.sequence());
  EXPECT_EQ(saved.compound_recipe3_checksum(), thread.part_checksum() ^ message.part_checksum());
  EXPECT_EQ(service.CallCount("save-payloads"), 2);

  proto::api::PartialRequest first;
  proto::api::SyncerResponse seen_by_bob;
  ASSERT_TRUE(bob->ZeroPartial(first, &seen_by_bob));
  ASSERT_EQ(seen_by_bob.payloads().threads_size(), 1);
  EXPECT_EQ(seen_by_bob.payloads().threads(0).id(), thread.id());
  EXPECT_EQ(seen_by_bob.payloads().messages_size(), 1);
  const int64_t cursor = seen_by_bob.payloads().min_updated_usec();
  EXPECT_GT(cursor, kStartUsec);
  EXPECT_LT(cursor, kStartUsec + std::chrono::microseconds(kSecond).count());
  EXPECT_EQ(seen_by_bob.compound_recipe3_checksum(), saved.compound_recipe3_checksum());

  // Bob renames the thread in the same microsecond; only the dirty field counts, not what else
  // his copy says.
  proto::api::SavePayloadsRequest rename;
  Thread* renamed = rename.mutable_payloads()->add_threads();
  renamed->set_id(thread.id());
  renamed->set_title("Better plans");
  renamed->set_author_id("someone else");
  renamed->add_pending(Thread::kTitleFieldNumber);
  proto::api::SyncerResponse renamed_answer;
  ASSERT_TRUE(bob->SavePayloads(rename, &renamed_answer, nullptr));

  proto::api::PartialRequest next;
  next.set_min_updated_usec(cursor);
  proto::api::SyncerResponse seen_by_alice;
  ASSERT_TRUE(alice->Partial(next, &seen_by_alice));
  ASSERT_EQ(seen_by_alice.payloads().threads_size(), 1);
  EXPECT_EQ(seen_by_alice.payloads().messages_size(), 0);
  const Thread& changed = seen_by_alice.payloads().threads(0);
  EXPECT_EQ(changed.title(), "Better plans");
  EXPECT_FALSE(changed.has_author_id());
  EXPECT_GT(changed.sequence(), message.sequence());
  EXPECT_NE(changed.part_checksum(), thread.part_checksum());
  ExpectServerForm(changed, thread.id());
  EXPECT_GT(seen_by_alice.payloads().min_updated_usec(), cursor);

  // Once the clock has passed the last change, a change is dated by the clock alone; "update"
  // sends what changed after its checkpoint as "partial" does.
  clock.Advance(kSecond);
  rename.mutable_payloads()->mutable_threads(0)->set_title("Final plans");
  ASSERT_TRUE(bob->SavePayloads(rename, &renamed_answer, nullptr));
  proto::api::UpdateRequest since;
  since.set_checkpoint_usec(seen_by_alice.payloads().min_updated_usec());
  proto::api::SyncerResponse updated;
  ASSERT_TRUE(alice->Update(since, &updated));
  ASSERT_EQ(updated.payloads().threads_size(), 1);
  EXPECT_EQ(updated.payloads().threads(0).title(), "Final plans");
  EXPECT_EQ(updated.payloads().messages_size(), 0);
  EXPECT_EQ(updated.payloads().update_checkpoint_usec(),
            kStartUsec + std::chrono::microseconds(kSecond).count());
  EXPECT_FALSE(updated.payloads().has_min_updated_usec());
}

TEST(StandInServiceTest, ChecksumCallsNameAndRepairTheRootsThatDiffer) {
  StandInService service;
  std::unique_ptr<API> client = service.NewClient();
  Thread thread;
  thread.set_id("abcAAthread");
  Message message;
  message.set_id(std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "messag");
  message.set_root_id(thread.id());
  Thread guest;
  guest.set_id("xyzAAguests");
  guest.set_is_guest(true);
  for (const google::protobuf::Message* record :
       std::initializer_list<const google::protobuf::Message*>{&thread, &message, &guest}) {
    service.Put(*record);
  }
  const uint64_t thread_part =
      Type::Get(proto::id::THREAD).part_checksum(*service.Find(thread.id()));
  const uint64_t message_part =
      Type::Get(proto::id::MESSAGE).part_checksum(*service.Find(message.id()));
  const uint64_t root = service.RootChecksum(thread.id());
  EXPECT_EQ(root, thread_part ^ message_part);
  EXPECT_EQ(service.CompoundChecksum(), root);  // The guest root does not count.

  proto::api::ChecksumRequest full;
  auto add_root = [&](const std::string& id, uint64_t checksum) {
    proto::api::RootData* data = full.add_root_data();
    data->set_root_id(id);
    data->set_checksum(checksum);
  };
  add_root(thread.id(), root);
  add_root(guest.id(), 1);
  add_root("gonAAnothin", 7);
  proto::api::SyncerResponse filtered;
  ASSERT_TRUE(client->ChecksumFilter(full, &filtered));
  EXPECT_TRUE(filtered.filter_base_checksum_found());
  EXPECT_EQ(std::vector<std::string>(filtered.root_ids_to_sync().begin(),
                                     filtered.root_ids_to_sync().end()),
            std::vector<std::string>{guest.id()});
  EXPECT_EQ(std::vector<std::string>(filtered.root_ids_to_destroy().begin(),
                                     filtered.root_ids_to_destroy().end()),
            std::vector<std::string>{"gonAAnothin"});
  EXPECT_EQ(filtered.compound_recipe3_checksum(), root);

  // Against the base, only a changed root is sent; an unknown base is reported.
  proto::api::ChecksumRequest changed;
  changed.set_filter_base_checksum(filtered.next_filter_base_checksum());
  proto::api::RootData* stale = changed.add_root_data();
  stale->set_root_id(thread.id());
  stale->set_checksum(root ^ 1);
  proto::api::SyncerResponse refiltered;
  ASSERT_TRUE(client->ChecksumFilter(changed, &refiltered));
  EXPECT_TRUE(refiltered.filter_base_checksum_found());
  EXPECT_EQ(refiltered.root_ids_to_sync_size(), 2);
  changed.set_filter_base_checksum(12345);
  proto::api::SyncerResponse unknown_base;
  ASSERT_TRUE(client->ChecksumFilter(changed, &unknown_base));
  EXPECT_FALSE(unknown_base.filter_base_checksum_found());

  // The client's thread group is right and its message group wrong: only that group comes back.
  proto::api::ChecksumRequest probe;
  proto::api::RootData* data = probe.add_root_data();
  data->set_root_id(thread.id());
  proto::api::GroupData* threads = data->add_group_data();
  threads->set_id_type(proto::id::THREAD);
  threads->set_group_checksum(thread_part);
  proto::api::GroupData* messages = data->add_group_data();
  messages->set_id_type(proto::id::MESSAGE);
  messages->set_group_checksum(0);
  proto::api::SyncerResponse repaired;
  ASSERT_TRUE(client->Checksum(probe, &repaired));
  EXPECT_EQ(repaired.payloads().threads_size(), 0);
  ASSERT_EQ(repaired.payloads().messages_size(), 1);
  EXPECT_EQ(repaired.payloads().messages(0).id(), message.id());
  ASSERT_EQ(repaired.group_tombstones_size(), 1);
  const proto::id::GroupTombstone& tombstone = repaired.group_tombstones(0);
  EXPECT_EQ(tombstone.group_id_type(), proto::id::MESSAGE);
  // The tombstone reaches past what it resends and no further.
  EXPECT_EQ(tombstone.tombstone_type(), proto::id::GroupTombstone::MAX_SEQUENCE);
  EXPECT_GT(tombstone.sequence(), repaired.payloads().messages(0).sequence());
  ASSERT_EQ(repaired.checksum_probes_size(), 1);
  EXPECT_EQ(repaired.checksum_probes(0).checksum(), root);

  // Loading an object with no groups at hand sends its root whole.
  proto::api::ObjectRequest load;
  load.set_id(message.id());
  proto::api::ObjectResponse loaded;
  ASSERT_TRUE(client->LoadObject(load, &loaded));
  EXPECT_EQ(loaded.syncer_response().payloads().threads_size(), 1);
  EXPECT_EQ(loaded.syncer_response().payloads().messages_size(), 1);

  // A message stored after that answer, which the client may hold from a later answer before
  // it applies this one, is not covered by its tombstone.
  Message later;
  later.set_id(std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "later0");
  later.set_root_id(thread.id());
  service.Put(later);
  EXPECT_GE(Type::Get(proto::id::MESSAGE).sequence(*service.Find(later.id())),
            tombstone.sequence());

  // Asked to, it clears the group by a tombstone of the whole group instead.
  service.UseWholeGroupTombstonesFor({proto::id::MESSAGE, proto::id::DOCUMENT});
  proto::api::SyncerResponse whole;
  ASSERT_TRUE(client->Checksum(probe, &whole));
  ASSERT_EQ(whole.group_tombstones_size(), 1);
  EXPECT_EQ(whole.group_tombstones(0).tombstone_type(), proto::id::GroupTombstone::ALL);
  EXPECT_FALSE(whole.group_tombstones(0).has_sequence());
  EXPECT_EQ(whole.payloads().messages_size(), 2);
}

// A message's edits come as its edit bundle's number: the service takes the text and mentions
// with it, keeps the bundle's history itself, dated by its clock, and a deletion after them
// sticks.
TEST(StandInServiceTest, TakesAMessagesTextWithItsEditBundleAndKeepsItsDeletion) {
  FakeClock clock(kStartUsec);
  StandInService service(&clock);
  std::unique_ptr<API> client = service.NewClient();
  const std::string thread_id = "abcAAthread";
  proto::api::SavePayloadsRequest send;
  Message* sent = send.mutable_payloads()->add_messages();
  sent->set_id(ID::NewTempId(proto::id::MESSAGE));
  sent->set_root_id(thread_id);
  sent->set_thread_id(thread_id);
  sent->set_author_id("userAAAbbbb");
  sent->set_text("Lunch at noon?");
  sent->add_dirty(Message::kIdFieldNumber);
  proto::api::SyncerResponse created;
  ASSERT_TRUE(client->SavePayloads(send, &created, nullptr));
  ASSERT_EQ(created.payloads().messages_size(), 1);
  const std::string id = created.payloads().messages(0).id();

  // The edit as the client uploads it: its whole copy, with only the bundle's number changed.
  // Sent again, as after a lost answer, it changes nothing more, the edit's time included.
  clock.Advance(kSecond);
  const int64_t edited_usec = clock.NowMicros();
  proto::api::SavePayloadsRequest edit;
  Message* edited = edit.mutable_payloads()->add_messages();
  edited->CopyFrom(created.payloads().messages(0));
  edited->set_text("Lunch at one?");
  edited->mutable_mentions()->add_user_ids("userAAAcccc");
  edited->set_author_id("someone else");
  edited->mutable_edit_message_bundle()->set_last_updated_usec(1);  // Not the client's to set.
  edited->add_dirty(Message::kEditMessageBundleFieldNumber);
  for (int upload = 0; upload < 2; ++upload) {
    SCOPED_TRACE(upload);
    proto::api::SyncerResponse answer;
    ASSERT_TRUE(client->SavePayloads(edit, &answer, nullptr));
    ASSERT_EQ(answer.payloads().messages_size(), 1);
    const Message& echoed = answer.payloads().messages(0);
    const std::unique_ptr<google::protobuf::Message> held = service.Find(id);
    ASSERT_NE(held, nullptr);
    for (const Message* copy : {&echoed, static_cast<const Message*>(held.get())}) {
      EXPECT_EQ(copy->text(), "Lunch at one?");
      ASSERT_EQ(copy->mentions().user_ids_size(), 1);
      EXPECT_EQ(copy->mentions().user_ids(0), "userAAAcccc");
      EXPECT_EQ(copy->author_id(), "userAAAbbbb");
      const proto::threads::EditMessageBundle& bundle = copy->edit_message_bundle();
      ASSERT_EQ(bundle.edits_size(), 1);
      EXPECT_EQ(bundle.edits(0).prev_text(), "Lunch at noon?");
      EXPECT_FALSE(bundle.edits(0).has_prev_mentions());
      EXPECT_EQ(bundle.last_updated_usec(), edited_usec);
      EXPECT_EQ(bundle.edits(0).updated_usec(), edited_usec);
    }
    ExpectServerForm(echoed, thread_id);
    clock.Advance(kSecond);
    edited->clear_dirty();  // The second time still claimed from the first.
    edited->add_pending(Message::kEditMessageBundleFieldNumber);
  }

  // A deletion leaves the text. The deleted record still counts in its root's checksum, as it
  // does on the clients that hold it, and a repair resends it.
  proto::api::SavePayloadsRequest remove;
  Message* removed = remove.mutable_payloads()->add_messages();
  removed->set_id(id);
  removed->set_deleted(true);
  removed->add_dirty(Message::kDeletedFieldNumber);
  proto::api::SyncerResponse deleted;
  ASSERT_TRUE(client->SavePayloads(remove, &deleted, nullptr));
  const std::unique_ptr<google::protobuf::Message> held = service.Find(id);
  const auto* gone = dynamic_cast<const Message*>(held.get());
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->deleted());
  EXPECT_EQ(gone->text(), "Lunch at one?");
  EXPECT_EQ(service.RootChecksum(thread_id), gone->part_checksum());
  proto::api::SyncerResponse seen;
  ASSERT_TRUE(client->ZeroPartial(proto::api::PartialRequest(), &seen));
  ASSERT_EQ(seen.payloads().messages_size(), 1);
  EXPECT_TRUE(seen.payloads().messages(0).deleted());
  proto::api::ChecksumRequest probe;
  probe.add_root_data()->set_root_id(thread_id);
  proto::api::SyncerResponse repaired;
  ASSERT_TRUE(client->Checksum(probe, &repaired));
  ASSERT_EQ(repaired.payloads().messages_size(), 1);
  EXPECT_TRUE(repaired.payloads().messages(0).deleted());
}

TEST(StandInServiceTest, FaultsFailAnswerWithRetryOrHoldACall) {
  StandInService service;
  std::unique_ptr<API> client = service.NewClient();
  const proto::api::SavePayloadsRequest upload =
      NewThreadWithMessage(ID::NewTempThreadId("abc"), ID::NewTempId(proto::id::MESSAGE));

  service.InjectFault("save-payloads", StandInService::Fault::kFail);
  service.InjectFault("save-payloads", StandInService::Fault::kRetryError);
  proto::api::SyncerResponse failed, retry;
  int status = 0;
  EXPECT_FALSE(client->SavePayloads(upload, &failed, &status));
  EXPECT_EQ(status, 500);
  ASSERT_TRUE(client->SavePayloads(upload, &retry, &status));
  EXPECT_TRUE(retry.error().should_retry());
  EXPECT_FALSE(retry.has_payloads());
  proto::api::SyncerResponse empty;
  ASSERT_TRUE(client->ZeroPartial(proto::api::PartialRequest(), &empty));
  EXPECT_EQ(empty.payloads().threads_size(), 0);  // Neither fault carried anything out.

  // Released by the test.
  service.InjectFault("zero-partial", StandInService::Fault::kHold);
  bool answered = false;
  std::thread held([&] {
    proto::api::SyncerResponse response;
    answered = client->ZeroPartial(proto::api::PartialRequest(), &response);
  });
  service.AwaitHeld("zero-partial");
  service.Release("zero-partial");
  held.join();
  EXPECT_TRUE(answered);

  // Cancelled when the client stops accepting requests.
  service.InjectFault("zero-partial", StandInService::Fault::kHold);
  std::thread cancelled([&] {
    proto::api::SyncerResponse response;
    answered = client->ZeroPartial(proto::api::PartialRequest(), &response);
  });
  service.AwaitHeld("zero-partial");
  client->StopAcceptingRequests();
  cancelled.join();
  EXPECT_FALSE(answered);
}

// Uploads that no real client makes but a confused one may: the service keeps what it can store
// and answers; nothing ends the process.
TEST(StandInServiceTest, LeavesOutAnUploadItCannotStoreAndAnswersTheRest) {
  StandInService service;
  std::unique_ptr<API> client = service.NewClient();
  proto::api::SavePayloadsRequest upload;
  Payload* payload = upload.mutable_payloads();
  const auto add_message = [&](const std::string& id, const std::string& root_id) {
    Message* message = payload->add_messages();
    message->set_id(id);
    message->set_root_id(root_id);
    message->set_thread_id(root_id);
    message->add_dirty(Message::kTextFieldNumber);
  };
  // Stored, under real ids of their kind, though their roots have no server id to share.
  add_message(ID::NewTempId(proto::id::MESSAGE), "sr:x");
  add_message(ID::NewTempId(proto::id::MESSAGE), "temp:C:abcdef");
  add_message(ID::NewTempId(proto::id::MESSAGE), "ab");
  add_message(ID::NewTempId(proto::id::MESSAGE), "temp:~" + ID::RandomHex128());
  Section* placed = payload->add_sections();  // A section placed on the device keeps its id.
  placed->set_id("temp:C:abcdef");
  placed->set_thread_id("abcAAthread");
  // Left out: ids of another kind than their list, of no kind, or none.
  add_message("temp:C:abcdef", "abcAAthread");
  add_message("temp:~" + ID::RandomHex128(), "abcAAthread");
  add_message("sr:x", "abcAAthread");
  payload->add_threads();

  proto::api::SyncerResponse saved;
  ASSERT_TRUE(client->SavePayloads(upload, &saved, nullptr));
  ASSERT_EQ(saved.payloads().messages_size(), 4);
  for (const Message& message : saved.payloads().messages()) {
    EXPECT_EQ(message.id().size(), 11u) << message.id();
    EXPECT_EQ(ID::Type(message.id()), proto::id::MESSAGE) << message.id();
  }
  ASSERT_EQ(saved.payloads().sections_size(), 1);
  EXPECT_EQ(saved.payloads().sections(0).id(), "temp:C:abcdef");
  EXPECT_EQ(saved.payloads().threads_size(), 0);

  proto::api::SyncerResponse seen;
  ASSERT_TRUE(client->ZeroPartial(proto::api::PartialRequest(), &seen));
  EXPECT_EQ(seen.payloads().messages_size(), 4);
  EXPECT_EQ(seen.payloads().sections_size(), 1);
  proto::api::ChecksumRequest probe;
  probe.add_root_data()->set_root_id("sr:x");
  proto::api::SyncerResponse repaired;
  ASSERT_TRUE(client->Checksum(probe, &repaired));
  EXPECT_EQ(repaired.payloads().messages_size(), 1);
  proto::api::ObjectRequest load;
  load.set_id("nothing");
  proto::api::ObjectResponse loaded;
  ASSERT_TRUE(client->LoadObject(load, &loaded));
  EXPECT_TRUE(loaded.has_error());
}

// The reasons the transport gives for ending the session.
class SignOuts final : public Delegate {
 public:
  void ApplyChanges(const Changes&) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {
    Lock lock(&mutex_);
    reasons_.push_back(reason);
  }
  std::vector<proto::api::SignOutReason_Code> reasons() {
    Lock lock(&mutex_);
    return reasons_;
  }

 private:
  Mutex mutex_;
  std::vector<proto::api::SignOutReason_Code> reasons_;  // Guarded by mutex_.
};

// What the engine's HTTP transport sends, answered as the service's own front answers it.
TEST(StandInServiceTest, ServesTheEnginesRequestsOverHttpAsTheServiceDoes) {
  InitDeviceVersionOnce();
  StandInService service;
  const std::string url = service.StartHttp("token");
  SignOuts sign_outs;
  WindowsAPI over_http(&sign_outs, url, "token", url, "orva-test/1.0");
  std::unique_ptr<API> direct = service.NewClient();

  // An upload large enough to travel gzipped arrives whole, and its answer comes back gzipped.
  proto::api::SavePayloadsRequest upload =
      NewThreadWithMessage(ID::NewTempThreadId("abc"), ID::NewTempId(proto::id::MESSAGE));
  upload.set_compress_request(true);
  std::string title;
  while (title.size() <= 4096) title += "Plans for the spring offsite, " + title.substr(0, 7);
  upload.mutable_payloads()->mutable_threads(0)->set_title(title);
  proto::api::SyncerResponse saved;
  int status = 0;
  ASSERT_TRUE(over_http.SavePayloads(upload, &saved, &status));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(saved.payloads().threads_size(), 1);
  EXPECT_EQ(saved.payloads().threads(0).title(), title);

  // So does one that a client gzipped by hand.
  proto::api::SavePayloadsRequest by_hand =
      NewThreadWithMessage(ID::NewTempThreadId("abc"), ID::NewTempId(proto::id::MESSAGE));
  std::string gzipped;
  ASSERT_TRUE(GzipCompress(by_hand.SerializePartialAsString(), &gzipped));
  httplib::Client raw(url);
  const httplib::Result answered = raw.Put("/2/save-payloads",
                                           {{"Authorization", "Bearer token"},
                                            {"Content-Encoding", "gzip"},
                                            {"Accept-Encoding", "gzip"}},
                                           gzipped, "application/octet-stream");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->get_header_value("Content-Encoding"), "gzip");  // Inflated on arrival.
  proto::api::SyncerResponse raw_saved;
  ASSERT_TRUE(raw_saved.ParseFromString(answered->body));
  EXPECT_EQ(raw_saved.payloads().threads_size(), 1);

  proto::api::SyncerResponse seen;
  ASSERT_TRUE(direct->ZeroPartial(proto::api::PartialRequest(), &seen));
  EXPECT_EQ(seen.payloads().threads_size(), 2);

  // A bulk payload is a GET with the token; one never announced is not found.
  Payload bulk;
  bulk.add_threads()->set_id("blkAAthread");
  service.AddBulkPayload(url + "/bulk/1?part=2", bulk);
  Payload fetched;
  ASSERT_TRUE(over_http.DownloadBulkPayload(url + "/bulk/1?part=2", &fetched));
  ASSERT_EQ(fetched.threads_size(), 1);
  EXPECT_EQ(fetched.threads(0).id(), "blkAAthread");
  EXPECT_FALSE(over_http.DownloadBulkPayload(url + "/bulk/2", &fetched));
  service.InjectFault("partial", StandInService::Fault::kFail);
  proto::api::SyncerResponse refused;
  EXPECT_FALSE(over_http.Partial(proto::api::PartialRequest(), &refused));
  EXPECT_TRUE(sign_outs.reasons().empty());

  // Another token is refused, with the words that end the session, and nothing is carried out.
  WindowsAPI stale(&sign_outs, url, "stale", url, "orva-test/1.0");
  const int uploads = service.CallCount("save-payloads");
  EXPECT_FALSE(stale.SavePayloads(upload, &saved, &status));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(stale.DownloadBulkPayload(url + "/bulk/1?part=2", &fetched));
  EXPECT_EQ(service.CallCount("save-payloads"), uploads);
  EXPECT_EQ(service.CallCount("bulk"), 2);
  EXPECT_EQ(sign_outs.reasons(), std::vector<proto::api::SignOutReason_Code>(
                                     2, proto::api::SignOutReason::INVALID_TOKEN));
}

}  // namespace
}  // namespace syncer::testing
