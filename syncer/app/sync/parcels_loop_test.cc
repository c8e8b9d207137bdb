#include "syncer/app/sync/parcels_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/api.pb.h"
#include "proto/metrics.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using loop_test::At;
using loop_test::Seconds;
using Fault = testing::StandInService::Fault;

class ParcelsLoopTest : public ::testing::Test {
 protected:
  void QueueDownload() {
    ASSERT_TRUE(store_.database()->storage()->RequestParcelDownloads(
        {{Parcel::THUMBNAIL, "docAAAAAAAA"}}, "7"));
  }

  testing::FakeClock clock_{loop_test::kStart};
  testing::StandInService service_;
  loop_test::TestAPI api_{&service_};
  loop_test::TestStore store_;
  loop_test::RecordingDelegate delegate_;
  ParcelsLoop loop_{&api_, store_.database(), &delegate_, &clock_};
};

TEST_F(ParcelsLoopTest, FetchesTheQueueUntilItIsEmptyAndRetriesAFailureAfterTenSeconds) {
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));  // Nothing queued: no call.
  EXPECT_EQ(service_.CallCount("get-parcels"), 0);

  QueueDownload();
  service_.InjectFault("get-parcels", Fault::kFail);
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(10));
  clock_.Advance(Seconds(10));
  // The answer clears the queue, and the run right after finds it empty.
  clock_.AwaitWaiterUntil(At(70));
  EXPECT_EQ(service_.CallCount("get-parcels"), 2);
  EXPECT_EQ(delegate_.applied().size(), 1u);
}

// While the disk refuses the answer the queue stays as it was; retrying at once would spin.
TEST_F(ParcelsLoopTest, WaitsTenSecondsAfterTheDiskRefusedTheAnswer) {
  QueueDownload();
  service_.InjectFault("get-parcels", Fault::kHold);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  service_.AwaitHeld("get-parcels");
  store_.FailWrites(true);
  service_.Release("get-parcels");
  clock_.AwaitWaiterUntil(At(10));
  EXPECT_EQ(service_.CallCount("get-parcels"), 1);
}

// A server that has not made a parcel yet answers without it; asking again at once would spin.
TEST_F(ParcelsLoopTest, WaitsTenSecondsWhenTheAnswerLeftEveryParcelOut) {
  QueueDownload();
  api_.on_answer = [](const std::string& call, google::protobuf::Message* answer) {
    if (call == "get-parcels") {
      static_cast<proto::api::SyncerResponse*>(answer)->mutable_payloads()->clear_parcels();
    }
  };
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(10));
  EXPECT_EQ(service_.CallCount("get-parcels"), 1);
  clock_.Advance(Seconds(10));
  clock_.AwaitWaiterUntil(At(20));
  EXPECT_EQ(service_.CallCount("get-parcels"), 2);
}

TEST(MetricsLoopTest, UploadsEveryTenSecondsAndKeepsWhatAFailedUploadCarried) {
  testing::FakeClock clock(loop_test::kStart);
  testing::StandInService service;
  loop_test::TestAPI api(&service);
  MetricsRecorder metrics(&clock);
  MetricsLoop loop(&api, &metrics, &clock);
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  clock.AwaitWaiterUntil(At(10));
  EXPECT_EQ(service.CallCount("metrics"), 0);

  // Timings alone count as something to send.
  metrics.AddClientperfMetric(proto::metrics::ClientperfMetric());
  service.InjectFault("metrics", Fault::kHold);
  clock.Advance(Seconds(10));
  service.AwaitHeld("metrics");
  metrics.RecordMetric("recorded_in_flight");
  api.StopAcceptingRequests();  // The held upload fails.
  clock.AwaitWaiterUntil(At(30));
  api.ResumeAcceptingRequests();
  proto::api::RecordMetricsRequest kept;
  ASSERT_TRUE(metrics.TakeMetrics(&kept));
  EXPECT_EQ(kept.clientperf_metrics_size(), 1);
  ASSERT_EQ(kept.metrics_size(), 1);
  EXPECT_EQ(kept.metrics(0).name(), "recorded_in_flight");
  metrics.RestoreMetrics(kept);

  clock.Advance(Seconds(20));
  clock.AwaitWaiterUntil(At(40));
  EXPECT_EQ(service.CallCount("metrics"), 2);
  EXPECT_FALSE(metrics.TakeMetrics(&kept));
}

// A stop asked for as a pass begins: the pass still takes the buffer, then puts every record
// back and sends nothing.
TEST(MetricsLoopTest, AStopAfterTheBufferWasTakenRestoresItAndSendsNothing) {
  testing::FakeClock clock(loop_test::kStart);
  loop_test::WatchedClock loop_clock(&clock);
  testing::StandInService service;
  loop_test::TestAPI api(&service);
  MetricsRecorder metrics(&clock);
  MetricsLoop loop(&api, &metrics, &loop_clock);
  metrics.RecordMetric("before_the_stop", {{"reason", "test"}});
  metrics.AddClientperfMetric(proto::metrics::ClientperfMetric());
  bool asked = false;  // Only the loop's thread touches it.
  loop_clock.on_read = [&] {
    if (!asked) loop.RequestStop();
    asked = true;
  };
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  loop_clock.AwaitReads(1);
  loop.Stop();  // Waits for the pass.

  EXPECT_EQ(service.CallCount("metrics"), 0);
  proto::api::RecordMetricsRequest kept;
  ASSERT_TRUE(metrics.TakeMetrics(&kept));
  ASSERT_EQ(kept.metrics_size(), 1);
  EXPECT_EQ(kept.metrics(0).name(), "before_the_stop");
  EXPECT_EQ(kept.clientperf_metrics_size(), 1);
  EXPECT_TRUE(loop_clock.deadlines().empty());  // Not rescheduled.
}

}  // namespace
}  // namespace syncer
