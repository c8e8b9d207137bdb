#include "syncer/app/sync/checksum_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/fetch_test_util.h"
#include "testing/fake_clock.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using testing::StandInService;

constexpr int64_t kStart = 1'700'000'000'000'000;
constexpr char kThreadId[] = "abcAAthread";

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

  std::string StoredTitle() {
    Thread thread;
    store_.database()->LoadObject(kThreadId, &thread, false);
    return thread.title();
  }

  // Blocks until the pass in progress has asked for its next run `seconds` from now.
  void AwaitNextRunIn(double seconds) {
    clock_.AwaitWaiterUntil(clock_.NowMicros() + static_cast<int64_t>(seconds * 1e6));
  }

  std::vector<proto::api::ChecksumRequest> FilterRequests() {
    std::vector<proto::api::ChecksumRequest> sent;
    for (const std::string& body : client_->bodies("checksum-filter")) {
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

}  // namespace
}  // namespace syncer
