#include "syncer/app/sync/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/event.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using testing::Event;
using testing::FakeClock;

constexpr int64_t kStart = 1'600'000'000'000'000;  // Some day in 2020.

int64_t At(double seconds) { return kStart + static_cast<int64_t>(seconds * 1e6); }

std::chrono::microseconds Seconds(double seconds) {
  return std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// A loop whose passes run what the test gives them, numbered from 1, and that records when each
// pass ran and how often OnStart ran.
class ScriptedLoop final : public Loop {
 public:
  using Pass = std::function<void(ScriptedLoop* loop, int pass)>;

  ScriptedLoop(Clock* clock, Pass pass) : Loop(clock), pass_(std::move(pass)) {}
  ~ScriptedLoop() override { Stop(); }

  std::string name() const override { return "ScriptedLoop"; }

  // Blocks until `count` passes have returned.
  void AwaitPasses(int count) {
    Lock lock(&mutex_);
    while (static_cast<int>(run_times_.size()) < count) changed_.Wait();
  }

  std::vector<int64_t> run_times() {
    Lock lock(&mutex_);
    return run_times_;
  }

  int starts() {
    Lock lock(&mutex_);
    return starts_;
  }

 protected:
  void OnStart() override {
    Lock lock(&mutex_);
    ++starts_;
  }

  void ExecuteUpdate() override {
    const int64_t now = clock()->NowMicros();
    int pass;
    {
      Lock lock(&mutex_);
      pass = ++passes_;
    }
    if (pass_) pass_(this, pass);
    Lock lock(&mutex_);
    run_times_.push_back(now);
    changed_.SignalAll();
  }

 private:
  const Pass pass_;
  Mutex mutex_;
  CondVar changed_{&mutex_};
  int passes_ = 0;                  // Guarded by mutex_.
  int starts_ = 0;                  // Guarded by mutex_.
  std::vector<int64_t> run_times_;  // Guarded by mutex_.
};

TEST(LoopTest, ScheduleOnlyMovesTheNextRunEarlier) {
  const struct {
    double first, second, expected;
  } kCases[] = {{10, 30, 10}, {30, 10, 10}, {0.0005, 10, 0.0005}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    FakeClock clock(kStart);
    ScriptedLoop loop(&clock, nullptr);
    loop.Schedule(0);  // Not running: dropped.
    ASSERT_TRUE(loop.Start());
    loop.Schedule(c.first);
    clock.AwaitWaiterUntil(At(c.first));
    loop.Schedule(c.second);
    clock.AwaitWaiterUntil(At(c.expected));
    clock.Advance(Seconds(c.expected));
    loop.AwaitPasses(1);
    EXPECT_EQ(loop.run_times(), std::vector<int64_t>{At(c.expected)});
  }
}

TEST(LoopTest, BacksOffWithoutSleepingAndBlocksScheduleUntilAllowed) {
  // The last back-off only marks the loop as idle for the test.
  const std::vector<double> kBackOffs = {2, 4, 8, 16, 32, 60, 300, 1000};
  FakeClock clock(kStart);
  ScriptedLoop loop(&clock, [&](ScriptedLoop* self, int pass) {
    if (pass <= static_cast<int>(kBackOffs.size()))
      self->ScheduleAgainNotBefore(kBackOffs[pass - 1]);
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  std::vector<int64_t> expected = {At(0)};
  double elapsed = 0;
  for (size_t i = 0; i + 1 < kBackOffs.size(); ++i) {
    loop.AwaitPasses(static_cast<int>(i) + 1);
    clock.AwaitWaiterUntil(At(elapsed + kBackOffs[i]));
    loop.Schedule(0);  // Blocked: the pass still waits for its back-off.
    loop.ScheduleAgain(0);
    clock.Advance(Seconds(kBackOffs[i] - 1));
    clock.Advance(Seconds(1));
    elapsed += kBackOffs[i];
    expected.push_back(At(elapsed));
  }
  loop.AwaitPasses(static_cast<int>(expected.size()));
  clock.AwaitWaiterUntil(At(elapsed + kBackOffs.back()));

  // ScheduleNow goes through the block; AllowSchedule lifts it.
  loop.Schedule(0);
  ASSERT_TRUE(loop.ScheduleNow());
  expected.push_back(At(elapsed));
  loop.AwaitPasses(static_cast<int>(expected.size()));
  loop.AllowSchedule();
  loop.ScheduleAgain(5);
  clock.AwaitWaiterUntil(At(elapsed + 5));
  EXPECT_EQ(loop.run_times(), expected);
}

TEST(LoopTest, AWakeUpThatArrivesDuringAnUpdateIsKeptOnlyByScheduleAgain) {
  // A producer queues work and wakes the loop just after the loop's update found nothing to do.
  FakeClock clock(kStart);
  Mutex queue_mutex;
  std::vector<std::string> queue;                 // Guarded by queue_mutex.
  std::map<int, std::vector<std::string>> taken;  // Guarded by queue_mutex.
  Event found_nothing[3], go_on[3];
  ScriptedLoop loop(&clock, [&](ScriptedLoop*, int pass) {
    {
      Lock lock(&queue_mutex);
      taken[pass].swap(queue);
    }
    if (pass <= 2) {
      found_nothing[pass].Notify();
      go_on[pass].Wait();
    }
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());

  found_nothing[1].Wait();
  {
    Lock lock(&queue_mutex);
    queue.push_back("a");
  }
  loop.Schedule(0);  // Dropped: the base rule for requests from outside.
  EXPECT_FALSE(loop.ScheduleNow());
  go_on[1].Notify();
  loop.AwaitPasses(1);
  // Nothing was kept, so this is what the loop now waits for. (ScheduleAgain, as the pass may
  // not have ended quite yet.)
  loop.ScheduleAgain(60);
  clock.AwaitWaiterUntil(At(60));
  clock.Advance(Seconds(60));

  found_nothing[2].Wait();
  {
    Lock lock(&queue_mutex);
    queue.push_back("b");
  }
  loop.ScheduleAgain(0);
  go_on[2].Notify();
  loop.AwaitPasses(3);
  EXPECT_EQ(loop.run_times(), (std::vector<int64_t>{At(0), At(60), At(60)}));
  Lock lock(&queue_mutex);
  EXPECT_EQ(taken, (std::map<int, std::vector<std::string>>{{1, {}}, {2, {"a"}}, {3, {"b"}}}));
}

TEST(LoopTest, StopWaitsForTheUpdateInFlightAndARestartRunsOnStartAgain) {
  FakeClock clock(kStart);
  Event in_update;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> stop_returned_during_update{true};
  ScriptedLoop loop(&clock, [&](ScriptedLoop* self, int pass) {
    if (pass != 1) return;
    in_update.Notify();
    while (!self->Stopping()) std::this_thread::yield();
    stop_returned_during_update = stop_returned.load();
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.Start());  // Already running: nothing happens.
  ASSERT_TRUE(loop.ScheduleNow());
  in_update.Wait();
  std::thread stopper([&] {
    loop.Stop();
    stop_returned = true;
  });
  stopper.join();
  EXPECT_FALSE(stop_returned_during_update);
  EXPECT_EQ(loop.run_times().size(), 1u);
  loop.Stop();  // Stopped already: returns at once.

  EXPECT_FALSE(loop.ScheduleNow());
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  loop.AwaitPasses(2);
  EXPECT_EQ(loop.starts(), 2);
}

TEST(LoopTest, RequestStopIsSeenByTheUpdateInFlightAndAStartAfterItBeginsAfresh) {
  FakeClock clock(kStart);
  Event in_update;
  Event stop_requested;
  std::atomic<bool> saw_stopping{false};
  ScriptedLoop loop(&clock, [&](ScriptedLoop* self, int pass) {
    if (pass != 1) return;
    in_update.Notify();
    stop_requested.Wait();
    saw_stopping = self->Stopping();
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  in_update.Wait();
  loop.RequestStop();
  stop_requested.Notify();
  loop.AwaitPasses(1);
  EXPECT_TRUE(saw_stopping);
  EXPECT_FALSE(loop.ScheduleNow());  // Stopping: nothing is taken.

  // Start without an explicit Stop ends the old thread and runs a fresh one.
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  loop.AwaitPasses(2);
  EXPECT_EQ(loop.starts(), 2);
  loop.RequestStop();
  loop.Stop();
  loop.RequestStop();  // No thread: nothing happens.
}

// A loop whose update works on members of its own, as every real loop does.
class WorkingLoop final : public Loop {
 public:
  WorkingLoop(Clock* clock, Event* in_update, Event* go_on)
      : Loop(clock), in_update_(in_update), go_on_(go_on) {}
  ~WorkingLoop() override { Stop(); }
  std::string name() const override { return "WorkingLoop"; }

 protected:
  void ExecuteUpdate() override {
    in_update_->Notify();
    go_on_->Wait();
    seen_.push_back(std::make_unique<std::string>("pass"));
    ScheduleAgain(10);
  }

 private:
  Event* const in_update_;
  Event* const go_on_;
  std::vector<std::unique_ptr<std::string>> seen_;
};

TEST(LoopTest, DestroyingALoopThatIsScheduledOrBusyStopsItFirst) {
  FakeClock clock(kStart);
  {
    Event in_update, go_on;
    go_on.Notify();
    auto loop = std::make_unique<WorkingLoop>(&clock, &in_update, &go_on);
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(loop->ScheduleNow());
    clock.AwaitWaiterUntil(At(10));  // The next pass is scheduled.
    loop.reset();
  }
  {
    Event in_update, go_on;
    auto loop = std::make_unique<WorkingLoop>(&clock, &in_update, &go_on);
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(loop->ScheduleNow());
    in_update.Wait();
    std::thread destroyer([&] { loop.reset(); });
    go_on.Notify();
    destroyer.join();
  }
}

class ForgetfulLoop final : public Loop {
 public:
  using Loop::Loop;
  std::string name() const override { return "ForgetfulLoop"; }

 protected:
  void ExecuteUpdate() override {}
};

TEST(LoopDeathTest, ASubclassThatDoesNotStopItsThreadIsCaught) {
  EXPECT_DEATH(
      {
        ForgetfulLoop loop;
        loop.Start();
      },
      "CHECK failed: !has_thread_");
}

TEST(LoopTest, StartAndStopFromTwoThreadsNeverHang) {
  FakeClock clock(kStart);
  ScriptedLoop loop(&clock, nullptr);
  auto churn = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(loop.Start());
      loop.ScheduleNow();
      loop.Stop();
    }
  };
  std::thread other(churn);
  churn();
  other.join();
  ASSERT_TRUE(loop.Start());
  loop.Stop();
}

// Wall-clock time that is set back an hour each time the loop's thread has read it, as a time
// synchronisation might do at the worst moment.
class SteppingBackClock final : public Clock {
 public:
  int64_t NowMicros() override {
    Lock lock(&mutex_);
    const int64_t now = now_micros_;
    if (std::this_thread::get_id() != test_thread_) now_micros_ -= 3'600'000'000;
    return now;
  }

  bool WaitFor(CondVar* cv, std::chrono::microseconds) override {
    cv->Wait();
    return true;
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  Mutex mutex_;
  int64_t now_micros_ = kStart;  // Guarded by mutex_.
};

TEST(LoopTest, AWallClockSetBackAsTheLoopFindsItselfDueStillRunsThePass) {
  SteppingBackClock clock;
  Event ran;
  ScriptedLoop loop(&clock, [&](ScriptedLoop*, int) { ran.Notify(); });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  ran.Wait();
}

}  // namespace
}  // namespace syncer
