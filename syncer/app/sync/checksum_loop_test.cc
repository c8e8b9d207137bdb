#include "syncer/app/sync/checksum_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/fetch_test_util.h"
#include "syncer/core/checksum/checksum.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using testing::StandInService;

constexpr int64_t kStart = 1'700'000'000'000'000;
constexpr char kThreadId[] = "abcAAthread";

std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

// How often `metrics` holds "checksum_loop" with `loop_type`.
int LoopReports(const std::vector<testing::RecordedMetric>& metrics, const std::string& loop_type) {
  int count = 0;
  for (const testing::RecordedMetric& metric : metrics) {
    if (metric.name != "checksum_loop") continue;
    EXPECT_EQ(metric.labels.size(), 1u);
    if (metric.labels.at("loop_type") == loop_type) ++count;
  }
  return count;
}

// A "checksum" answer that repairs nothing: only the server's compound checksum is left.
void RepairNothing(proto::api::SyncerResponse* answer) {
  const uint64_t compound = answer->compound_recipe3_checksum();
  answer->Clear();
  answer->set_compound_recipe3_checksum(compound);
}

class CountingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override {
    Lock lock(&mutex_);
    ++applied_;
  }
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}

  int applied() {
    Lock lock(&mutex_);
    return applied_;
  }

 private:
  Mutex mutex_;
  int applied_ = 0;  // Guarded by mutex_.
};

class ChecksumLoopTest : public ::testing::Test {
 protected:
  ChecksumLoopTest() {
    Thread thread;
    thread.set_id(kThreadId);
    thread.set_title("Plans");
    service_.Put(thread);
    Message message;
    message.set_id(std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "messag");
    message.set_root_id(kThreadId);
    message.set_thread_id(kThreadId);
    service_.Put(message);
    // The first sync.
    std::unique_ptr<API> other = service_.NewClient();
    proto::api::PartialRequest request;
    proto::api::SyncerResponse answer;
    EXPECT_TRUE(other->ZeroPartial(request, &answer));
    Changes changes(Source_Type_PARTIAL);
    EXPECT_TRUE(store_.database()->ApplySyncerResponse(answer, &changes, Source_Type_PARTIAL));
    EXPECT_FALSE(store_.database()->ChecksumsDiffer());
  }

  // Another client renames the thread: the server's checksums move on, the replica's do not.
  void RenameOnTheServer(const std::string& title) {
    Thread thread;
    thread.set_id(kThreadId);
    thread.set_title(title);
    service_.Put(thread);
  }

  // As RenameOnTheServer, and the replica has already heard of the server's new compound
  // checksum, so that the two differ before any pass.
  void MoveTheServerAhead(const std::string& title) {
    RenameOnTheServer(title);
    proto::api::SyncerResponse heard;
    heard.set_compound_recipe3_checksum(service_.CompoundChecksum());
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(store_.database()->ApplySyncerResponse(heard, &changes, Source_Type_CHECKSUM));
    ASSERT_TRUE(store_.database()->ChecksumsDiffer());
  }

  // What a first sync would bring now, as an inbox update brings it.
  void TakeTheServersChanges() {
    proto::api::PartialRequest request;
    proto::api::SyncerResponse answer;
    ASSERT_TRUE(service_.NewClient()->ZeroPartial(request, &answer));
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(store_.database()->ApplySyncerResponse(answer, &changes, Source_Type_PARTIAL));
  }

  Message StoredMessage(const std::string& id) {
    Message message;
    EXPECT_TRUE(store_.database()->LoadObject(id, &message, false));
    return message;
  }

  std::string StoredTitle() {
    Thread thread;
    store_.database()->LoadObject(kThreadId, &thread, false);
    return thread.title();
  }

  // Blocks until the pass in progress has asked for its next run `seconds` from now.
  void AwaitNextRunIn(double seconds) {
    clock_.AwaitWaiterUntil(clock_.NowMicros() + static_cast<int64_t>(seconds * 1e6));
  }

  std::vector<proto::api::ChecksumRequest> FilterRequests() { return Requests("checksum-filter"); }

  std::vector<proto::api::ChecksumRequest> Requests(const std::string& call) {
    std::vector<proto::api::ChecksumRequest> sent;
    for (const std::string& body : client_->bodies(call)) {
      sent.emplace_back().ParsePartialFromString(body);
    }
    return sent;
  }

  testing::FakeClock clock_{kStart};
  StandInService service_;
  testing::TestStore store_{&clock_};
  std::unique_ptr<testing::RecordingApi> client_ =
      std::make_unique<testing::RecordingApi>(service_.NewClient());
  CountingDelegate delegate_;
  MetricsRecorder metrics_{&clock_};
  ChecksumLoop loop_{client_.get(), store_.database(), &delegate_, &metrics_, &clock_};
};

// While the replica agrees, the loop confirms the match every 20 s and probes the server every
// 300 s, the later probes sending only what changed since the base that the server holds.
TEST_F(ChecksumLoopTest, ConfirmsAnAgreeingReplicaAndProbesItEveryFiveMinutes) {
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);
  ASSERT_EQ(FilterRequests().size(), 1u);
  EXPECT_EQ(FilterRequests()[0].root_data_size(), 1);
  EXPECT_FALSE(FilterRequests()[0].has_filter_base_checksum());
  EXPECT_EQ(service_.CallCount("checksum"), 0);
  const std::vector<std::string> names = testing::TakeMetricNames(&metrics_);
  EXPECT_EQ(names.back(), "checksum_match");

  for (int pass = 1; pass < 15; ++pass) {
    clock_.Advance(std::chrono::seconds(20));
    AwaitNextRunIn(20);
  }
  EXPECT_EQ(FilterRequests().size(), 1u);
  clock_.Advance(std::chrono::seconds(20));  // 300 s after the first probe.
  AwaitNextRunIn(20);
  loop_.Stop();
  const std::vector<proto::api::ChecksumRequest> sent = FilterRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].filter_base_checksum(), 0u);
  EXPECT_EQ(sent[1].root_data_size(), 0);
}

// The system's time is set back a day while the replica agrees: the probes go on, 300 s of passing
// time after the loop saw the clock go back, instead of stopping until the clock catches up.
TEST_F(ChecksumLoopTest, AClockSetBackDoesNotStopTheProbes) {
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);
  ASSERT_EQ(FilterRequests().size(), 1u);
  clock_.SetTimeBy(-std::chrono::hours(24));
  for (int pass = 0; pass < 16; ++pass) {
    clock_.Advance(std::chrono::seconds(20));
    AwaitNextRunIn(20);
  }
  loop_.Stop();
  EXPECT_EQ(FilterRequests().size(), 2u);
}

// A root that the server holds otherwise is named by "checksum-filter", fetched by "checksum",
// and its probe then passes.
TEST_F(ChecksumLoopTest, RepairsAReplicaThatDiffers) {
  RenameOnTheServer("Better plans");
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);
  loop_.Stop();
  EXPECT_EQ(StoredTitle(), "Better plans");
  EXPECT_EQ(service_.CallCount("checksum"), 1);
  EXPECT_FALSE(store_.database()->ChecksumsDiffer());
  bool passed = false;
  for (const testing::RecordedMetric& metric : testing::TakeMetrics(&metrics_)) {
    if (metric.name != "checksum_probe_pass") continue;
    passed = true;
    EXPECT_EQ(metric.labels.at("type"), "THREAD");
    EXPECT_EQ(metric.labels.at("root_id"), kThreadId);
  }
  EXPECT_TRUE(passed);
  EXPECT_GE(delegate_.applied(), 2);
}

// The tests below with the service clearing a differing group of messages or documents by a
// tombstone of what it had given out up to its answer (false), or of the whole group (true),
// which says nothing of when the answer was made.
class ChecksumLoopTombstoneTest : public ChecksumLoopTest,
                                  public ::testing::WithParamInterface<bool> {
 protected:
  ChecksumLoopTombstoneTest() {
    if (GetParam()) service_.UseWholeGroupTombstonesFor({proto::id::MESSAGE, proto::id::DOCUMENT});
  }

  // Stores the record `id` on the service with `field` set to `first`, then to `second`; the
  // replica takes the second, and the service goes back to the first, as a restore from a
  // backup leaves it: an earlier version under a lower sequence than the replica's copy. Returns
  // the first version.
  std::unique_ptr<google::protobuf::Message> GoBack(const std::string& id, const std::string& field,
                                                    const std::string& first,
                                                    const std::string& second) {
    std::unique_ptr<google::protobuf::Message> record = service_.Find(id);
    const google::protobuf::FieldDescriptor* text = record->GetDescriptor()->FindFieldByName(field);
    record->GetReflection()->SetString(record.get(), text, first);
    service_.Put(*record);
    std::unique_ptr<google::protobuf::Message> kept = service_.Find(id);
    record->CopyFrom(*kept);
    record->GetReflection()->SetString(record.get(), text, second);
    service_.Put(*record);
    TakeTheServersChanges();
    service_.Restore(*kept);
    return kept;
  }
};

INSTANTIATE_TEST_SUITE_P(BoundedAndWhole, ChecksumLoopTombstoneTest, ::testing::Bool());

// The service went back on a message and on a document. The checksum answer's tombstones cover
// the replica's copies, as a bound or as the request's highest sequence of each group, so the
// earlier versions that the answer sends replace them: one "checksum" call, and the replica holds
// what the service does.
TEST_P(ChecksumLoopTombstoneTest, FollowsAServiceThatWentBackInOnePass) {
  const std::string message_id =
      std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "messag";
  const std::string document_id =
      std::string("abcA") + ID::CharFromType(proto::id::DOCUMENT) + "docume";
  Document document;
  document.set_id(document_id);
  document.set_root_id(kThreadId);
  document.set_thread_id(kThreadId);
  service_.Put(document);
  const std::unique_ptr<google::protobuf::Message> message =
      GoBack(message_id, "text", "First draft", "Second draft");
  const std::unique_ptr<google::protobuf::Message> restored =
      GoBack(document_id, "title", "First title", "Second title");
  ASSERT_EQ(StoredMessage(message_id).text(), "Second draft");

  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);
  loop_.Stop();
  EXPECT_EQ(service_.CallCount("checksum"), 1);
  EXPECT_EQ(StoredMessage(message_id).SerializeAsString(), message->SerializeAsString());
  Document stored;
  ASSERT_TRUE(store_.database()->LoadObject(document_id, &stored, false));
  EXPECT_EQ(stored.title(), "First title");
  EXPECT_EQ(stored.SerializeAsString(), restored->SerializeAsString());
  EXPECT_EQ(store_.database()->checksum()->ReadRootChecksum(kThreadId),
            service_.RootChecksum(kThreadId));
  EXPECT_FALSE(store_.database()->ChecksumsDiffer());
}

// A checksum answer that crossed a newer version of a message, and then its deletion, reaches
// the replica after them: its tombstone covers neither, as a bound or as what the request showed
// of the group, and the deletion stays.
TEST_P(ChecksumLoopTombstoneTest, KeepsTheDeletionThatAStaleChecksumAnswerCrossed) {
  const std::string id = std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "messag";
  proto::api::ChecksumRequest probe;
  store_.database()->FillChecksumRequest(&probe, kThreadId);
  ASSERT_EQ(probe.root_data_size(), 1);
  for (proto::api::GroupData& group : *probe.mutable_root_data(0)->mutable_group_data()) {
    if (group.id_type() == proto::id::MESSAGE) group.set_group_checksum(~group.group_checksum());
  }
  proto::api::SyncerResponse stale;
  ASSERT_TRUE(service_.NewClient()->Checksum(probe, &stale));
  ASSERT_EQ(stale.group_tombstones_size(), 1);
  ASSERT_EQ(stale.payloads().messages_size(), 1);

  Message changed;
  changed.CopyFrom(*service_.Find(id));
  changed.set_text("Edited");
  service_.Put(changed);
  changed.set_deleted(true);
  service_.Put(changed);
  TakeTheServersChanges();
  ASSERT_TRUE(StoredMessage(id).deleted());

  Changes changes(Source_Type_CHECKSUM);
  ASSERT_TRUE(store_.database()->ApplySyncerResponse(stale, &changes, Source_Type_CHECKSUM,
                                                     Database::SequencesShownIn(probe)));
  EXPECT_TRUE(StoredMessage(id).deleted());
  EXPECT_EQ(StoredMessage(id).text(), "Edited");
  EXPECT_EQ(store_.database()->checksum()->ReadRootChecksum(kThreadId),
            service_.RootChecksum(kThreadId));
}

// The owner tells the loop to stop before a held call returns: its answer is dropped.
TEST_F(ChecksumLoopTest, DropsTheAnswerOfACallThatReturnsAfterAStop) {
  RenameOnTheServer("Better plans");
  service_.InjectFault("checksum", StandInService::Fault::kHold);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  service_.AwaitHeld("checksum");
  loop_.RequestStop();
  service_.Release("checksum");
  loop_.Stop();
  EXPECT_EQ(StoredTitle(), "Plans");
  for (const std::string& name : testing::TakeMetricNames(&metrics_)) {
    EXPECT_EQ(name.rfind("checksum_probe", 0), std::string::npos) << name;
  }
}

// The server names no root to sync while the XOR still differs: an ERROR line and a "zero"
// report, unless the server flagged its own compound checksum as dirty; asked again in 10 s.
TEST_F(ChecksumLoopTest, ReportsAServerThatSeesNothingToSyncWhileTheChecksumsDiffer) {
  RenameOnTheServer("Better plans");
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "compound dirty" : "compound clean");
    Log()->Clear();
    client_->Reshape("checksum-filter", [dirty](proto::api::SyncerResponse* answer) {
      answer->clear_root_ids_to_sync();
      answer->set_compound_recipe3_checksum_dirty(dirty);
    });
    // A new start forgets the last match, so the mismatch is probed at once.
    ASSERT_TRUE(loop_.Start());
    ASSERT_TRUE(loop_.ScheduleNow());
    AwaitNextRunIn(10);
    loop_.Stop();
    EXPECT_TRUE(store_.database()->ChecksumsDiffer());
    EXPECT_EQ(service_.CallCount("checksum"), 0);
    EXPECT_EQ(Log()->Contains("CHECKSUM Server returned no root IDs to sync, but our checksums "
                              "don't match"),
              !dirty);
    EXPECT_EQ(LoopReports(testing::TakeMetrics(&metrics_), "zero"), dirty ? 0 : 1);
    clock_.Advance(std::chrono::seconds(1));  // So that the next pass asks for another time.
  }
}

// "checksum" steps that keep ending with the same XOR: the first runs again at once, each later
// one warns with the count so far and waits 20 s.
TEST_F(ChecksumLoopTest, WarnsOfAMismatchThatProbesDoNotRepair) {
  MoveTheServerAhead("Better plans");
  for (int i = 0; i < 3; ++i) client_->Reshape("checksum", RepairNothing);
  Log()->Clear();
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);  // Two passes: the second followed the first at once.
  EXPECT_EQ(service_.CallCount("checksum"), 2);
  EXPECT_TRUE(
      Log()->Contains("CHECKSUM Detected possible infinite checksum loop (checksum "
                      "returned same result 1 times in a row)"));
  EXPECT_EQ(LoopReports(testing::TakeMetrics(&metrics_), "mismatch"), 1);

  clock_.Advance(std::chrono::seconds(20));
  AwaitNextRunIn(20);
  loop_.Stop();
  EXPECT_EQ(service_.CallCount("checksum"), 3);
  EXPECT_TRUE(Log()->Contains("(checksum returned same result 2 times in a row)"));
  EXPECT_EQ(LoopReports(testing::TakeMetrics(&metrics_), "mismatch"), 1);
}

// A "checksum" answer that the disk refuses is no repeat of the server's answer: the round is
// tried again at the loop's pace without a warning, and repairs once the disk takes writes.
TEST_F(ChecksumLoopTest, TriesARepairTheDiskRefusedAgainWithoutCountingItAsTheSameResult) {
  MoveTheServerAhead("Better plans");
  store_.FailWrites();
  Log()->Clear();
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);
  EXPECT_EQ(service_.CallCount("checksum"), 1);
  EXPECT_EQ(StoredTitle(), "Plans");

  clock_.Advance(std::chrono::seconds(20));  // Still refused: the same XOR as before.
  AwaitNextRunIn(20);
  EXPECT_EQ(service_.CallCount("checksum"), 2);
  EXPECT_FALSE(Log()->Contains("possible infinite checksum loop"));
  EXPECT_EQ(LoopReports(testing::TakeMetrics(&metrics_), "mismatch"), 0);

  store_.FailWrites(false);
  clock_.Advance(std::chrono::seconds(20));
  AwaitNextRunIn(20);
  loop_.Stop();
  EXPECT_EQ(service_.CallCount("checksum"), 3);
  EXPECT_EQ(StoredTitle(), "Better plans");
  EXPECT_FALSE(store_.database()->ChecksumsDiffer());
}

// A load-object state that the server sent is offered with its root in later "checksum" calls
// for 600 s after it was last sent, and dropped after that.
class LoadObjectStateAgeTest : public ChecksumLoopTest,
                               public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(LoadObjectStateAgeTest, OffersAStateOnlyWhileItIsFresh) {
  const auto [age_seconds, offered] = GetParam();
  MoveTheServerAhead("Better plans");
  client_->Reshape("checksum", [](proto::api::SyncerResponse* answer) {
    proto::api::LoadObjectState* state = answer->add_load_object_states();
    state->set_id(kThreadId);
    state->set_user_action_id("action-7");
    state->set_user_action_sequence(4);
  });
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);  // Repaired.
  ASSERT_FALSE(store_.database()->ChecksumsDiffer());

  MoveTheServerAhead("Best plans");
  clock_.Advance(std::chrono::seconds(age_seconds));
  AwaitNextRunIn(20);
  loop_.Stop();
  EXPECT_EQ(StoredTitle(), "Best plans");
  const std::vector<proto::api::ChecksumRequest> sent = Requests("checksum");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].root_data_size(), 1);
  const proto::api::RootData& root = sent[1].root_data(0);
  EXPECT_EQ(root.root_id(), kThreadId);
  EXPECT_EQ(root.has_user_action_id(), offered);
  if (offered) {
    EXPECT_EQ(root.user_action_id(), "action-7");
    EXPECT_EQ(root.user_action_sequence(), 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, LoadObjectStateAgeTest,
                         ::testing::Values(std::pair{599, true}, std::pair{601, false}));

// The base that lets the filter request carry only the changed roots is dropped when the server
// no longer finds it, and when it names roots to destroy; the next request lists every root.
TEST_F(ChecksumLoopTest, DropsTheFilterBaseTheServerLostOrThatNamesRootsToDestroy) {
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  AwaitNextRunIn(20);  // The first probe leaves a base.
  const struct {
    const char* name;
    std::vector<std::function<void(proto::api::SyncerResponse*)>> reshapes;
    size_t filter_calls;  // In the pass whose answer drops the base.
  } kCases[] = {
      {"base not found",
       {[](proto::api::SyncerResponse* answer) { answer->set_filter_base_checksum_found(false); },
        // The resend with every root: without a new handle the loop holds no base.
        [](proto::api::SyncerResponse* answer) { answer->set_next_filter_base_checksum(0); }},
       2},
      {"roots to destroy",
       {[](proto::api::SyncerResponse* answer) { answer->add_root_ids_to_destroy("zyxAAgone01"); }},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& reshape : c.reshapes) client_->Reshape("checksum-filter", reshape);
    const size_t before = FilterRequests().size();
    clock_.Advance(std::chrono::seconds(300));
    AwaitNextRunIn(20);
    std::vector<proto::api::ChecksumRequest> sent = FilterRequests();
    ASSERT_EQ(sent.size(), before + c.filter_calls);
    EXPECT_NE(sent[before].filter_base_checksum(), 0u);
    EXPECT_EQ(sent[before].root_data_size(), 0);  // Nothing changed since the base.

    clock_.Advance(std::chrono::seconds(300));
    AwaitNextRunIn(20);
    sent = FilterRequests();
    ASSERT_EQ(sent.size(), before + c.filter_calls + 1);
    EXPECT_FALSE(sent.back().has_filter_base_checksum());
    EXPECT_EQ(sent.back().root_data_size(), 1);
  }
  loop_.Stop();
}

}  // namespace
}  // namespace syncer
