#include "syncer/app/sync/bulk_download_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/core/base/id.h"
#include "testing/event.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

// Stands in for the checksum loop: counts its passes.
class CountingLoop final : public Loop {
 public:
  explicit CountingLoop(Clock* clock) : Loop(clock) {}
  ~CountingLoop() override { Stop(); }
  std::string name() const override { return "CountingLoop"; }
  void AwaitPasses(int count) {
    Lock lock(&mutex_);
    while (passes_ < count) changed_.Wait();
  }
  int passes() {
    Lock lock(&mutex_);
    return passes_;
  }

 protected:
  void ExecuteUpdate() override {
    Lock lock(&mutex_);
    ++passes_;
    changed_.SignalAll();
  }

 private:
  Mutex mutex_;
  CondVar changed_{&mutex_};
  int passes_ = 0;  // Guarded by mutex_.
};

// A clock whose next reading, once armed, waits until the test lets it go: the checksum loop's
// ScheduleNow reads it while the bulk loop's step is still running.
class GateClock final : public Clock {
 public:
  explicit GateClock(Clock* inner) : inner_(inner) {}
  int64_t NowMicros() override {
    if (armed_.exchange(false)) {
      entered.Notify();
      release.Wait();
    }
    return inner_->NowMicros();
  }
  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override {
    return inner_->WaitFor(cv, timeout);
  }
  void Arm() { armed_ = true; }
  testing::Event entered, release;

 private:
  Clock* const inner_;
  std::atomic<bool> armed_{false};
};

class BulkDownloadLoopTest : public ::testing::Test {
 protected:
  BulkDownloadLoopTest() {
    api_.download_bulk = [this](const std::string& url, Payload* payload) {
      bool fail;
      {
        Lock lock(&mutex_);
        fetched_.push_back(url);
        fail = url.starts_with("bad");
      }
      if (url == "held") {
        held_.Notify();
        release_.Wait();
        return false;
      }
      if (fail) return false;
      Thread* thread = payload->add_threads();
      thread->set_id(ID::NewId(proto::id::THREAD, "orvA"));
      thread->set_sequence(1);
      return true;
    };
  }

  std::vector<std::string> fetched() {
    Lock lock(&mutex_);
    return fetched_;
  }

  testing::FakeClock clock_{loop_test::kStart};
  GateClock checksum_clock_{&clock_};
  testing::StandInService service_;
  loop_test::TestAPI api_{&service_};
  loop_test::TestStore store_;
  loop_test::RecordingDelegate delegate_;
  CountingLoop checksum_{&checksum_clock_};
  BulkDownloadLoop loop_{&api_, store_.database(), &delegate_, &checksum_, &clock_};
  testing::Event held_, release_;
  Mutex mutex_;
  std::vector<std::string> fetched_;  // Guarded by mutex_.
};

TEST_F(BulkDownloadLoopTest, FetchesInArrivalOrderOnceEachThenWakesTheChecksumLoop) {
  Log()->Clear();
  // Queued before the start, so the queue first runs empty after the last of them.
  for (const char* url : {"a", "bad1", "b", "a", "c"}) loop_.Enqueue(url);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  checksum_.AwaitPasses(1);
  // A URL that fails twice is dropped with one line, and the next follows.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"a", "bad1", "bad1", "b", "c"}));
  EXPECT_EQ(delegate_.applied().size(), 3u);
  EXPECT_TRUE(Log()->Contains("BULK Skipping after two attempts: bad1"));

  loop_.Enqueue("a");  // Finished, so fetched again; the checksum loop waits for it.
  checksum_.AwaitPasses(2);
  EXPECT_EQ(fetched().back(), "a");
  EXPECT_EQ(delegate_.applied().size(), 4u);
}

// A URL that comes while a step finds the queue empty, and is still running, used to wait for
// the next wake-up.
TEST_F(BulkDownloadLoopTest, AUrlThatArrivesAsTheQueueRunsEmptyIsFetched) {
  checksum_clock_.Arm();
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  checksum_clock_.entered.Wait();  // The step is inside the checksum loop's ScheduleNow.
  loop_.Enqueue("late");
  checksum_clock_.release.Notify();
  delegate_.AwaitApplied(1);
  EXPECT_EQ(fetched(), std::vector<std::string>{"late"});
}

// A payload that came but could not be stored stays queued: its records are nowhere else.
TEST_F(BulkDownloadLoopTest, KeepsAPayloadTheDiskRefusedAndFetchesItAgain) {
  loop_.Enqueue("a");
  store_.FailWrites(true);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(loop_test::At(10));
  EXPECT_EQ(fetched(), std::vector<std::string>{"a"});
  EXPECT_EQ(checksum_.passes(), 0);
  store_.FailWrites(false);
  clock_.Advance(loop_test::Seconds(10));
  checksum_.AwaitPasses(1);
  EXPECT_EQ(fetched(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(delegate_.applied().size(), 1u);
}

// The application asks the loop to stop before it cancels the download.
TEST_F(BulkDownloadLoopTest, AStopKeepsTheQueueAndLeavesTheChecksumLoopStopped) {
  loop_.Enqueue("held");
  loop_.Enqueue("b");
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  held_.Wait();
  loop_.RequestStop();
  release_.Notify();  // The cancelled attempt fails.
  loop_.Stop();
  EXPECT_EQ(fetched(), std::vector<std::string>{"held"});
  EXPECT_EQ(checksum_.passes(), 0);

  // After the next start the URL gets its two attempts, and the queue goes on.
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  checksum_.AwaitPasses(1);
  EXPECT_EQ(fetched(), (std::vector<std::string>{"held", "held", "held", "b"}));
}

}  // namespace
}  // namespace syncer
