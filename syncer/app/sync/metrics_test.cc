/*
 * Drives a MetricsRecorder through its public calls and reads the results back with TakeMetrics.
 * One test feeds it good and bad names and checks both the buffer and the log; the other follows
 * events through take, failed upload and restore on a fake clock, so the stamps are exact.
 */
#include "syncer/app/sync/metrics.h"

#include <gtest/gtest.h>

#include "proto/api.pb.h"
#include "proto/metrics.pb.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

TEST(MetricsRecorderTest, DropsNamesOutsideLettersDigitsAndUnderscore) {
  auto log = testing::LogCapture::Install();
  // The empty name is valid, as it holds no illegal character; the last name ends in the two UTF-8
  // bytes of an accented letter, which are not ASCII.
  const struct {
    std::string name;
    bool valid;
  } kCases[] = {{"checksum_match", true}, {"", true},         {"Update2", true},
                {"has space", false},     {"dash-ed", false}, {"dot.ted", false},
                {"caf\xc3\xa9", false}};
  for (const auto& c : kCases) {
    log->Clear();
    // A new recorder for each case, so the result of the take depends on this name alone.
    MetricsRecorder recorder;
    recorder.RecordMetric(c.name);
    proto::api::RecordMetricsRequest taken;
    EXPECT_EQ(recorder.TakeMetrics(&taken), c.valid) << c.name;
    EXPECT_EQ(log->Contains("Illegal character in metric name: " + c.name), !c.valid) << c.name;
  }
}

TEST(MetricsRecorderTest, StampsSortsTakesAndRestores) {
  testing::FakeClock clock(1'000);
  MetricsRecorder recorder(&clock);
  proto::api::RecordMetricsRequest taken;
  EXPECT_FALSE(recorder.TakeMetrics(&taken));

  recorder.RecordMetric("save_payloads_error", {{"b", "2"}, {"a", "1"}});
  proto::metrics::Metric stamped;
  stamped.set_name("update_complete");
  // A stamp of the caller's own, which the recorder must replace with the clock's 1'000.
  stamped.set_client_usec(5);
  recorder.AddMetric(stamped);
  proto::metrics::ClientperfMetric timing;
  timing.set_time(2.5);
  recorder.AddClientperfMetric(timing);

  taken.add_metrics()->set_name("left_over");  // Replaced by the take.
  ASSERT_TRUE(recorder.TakeMetrics(&taken));
  ASSERT_EQ(taken.metrics_size(), 2);
  EXPECT_EQ(taken.metrics(0).arguments(0).name(), "a");
  EXPECT_EQ(taken.metrics(0).arguments(1).name(), "b");
  EXPECT_EQ(taken.metrics(1).client_usec(), 1'000);
  EXPECT_EQ(taken.clientperf_metrics_size(), 1);
  proto::api::RecordMetricsRequest empty;
  // Also shows that "left_over", swapped into the buffer by the take before, was cleared there.
  EXPECT_FALSE(recorder.TakeMetrics(&empty));

  // A failed upload comes back after what was recorded meanwhile, stamped anew.
  clock.Advance(std::chrono::microseconds(500));
  recorder.RecordMetric("update_failure");
  recorder.RestoreMetrics(taken);
  proto::api::RecordMetricsRequest again;
  ASSERT_TRUE(recorder.TakeMetrics(&again));
  ASSERT_EQ(again.metrics_size(), 3);
  EXPECT_EQ(again.metrics(0).name(), "update_failure");
  EXPECT_EQ(again.metrics(1).name(), "save_payloads_error");
  // This is "update_complete", first stamped 1'000 and now 1'000 + 500 from the restore.
  EXPECT_EQ(again.metrics(2).client_usec(), 1'500);
  EXPECT_EQ(again.clientperf_metrics_size(), 1);
}

}  // namespace
}  // namespace syncer
