#include "syncer/app/sync/updater.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "syncer/app/sync/fetch_test_util.h"
#include "testing/fake_clock.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using testing::StandInService;

constexpr int64_t kStart = testing::kFetchTestStart;

class UpdaterTest : public testing::FetchTest {
 protected:
  UpdaterTest() {
    Thread thread;
    thread.set_id("abcAAthread");
    service_.Put(thread);
  }

  std::unique_ptr<UpdaterImpl> updater_ = std::make_unique<UpdaterImpl>(
      client_.get(), store_.database(), &applier_, &metrics_, &clock_);
};

// The first update of a store is "zero-update"; while the server has more, the same request is
// sent again; the next cycle goes from the stored checkpoint.
TEST_F(UpdaterTest, RepeatsTheRequestWhileTheServerHasMoreThenUsesTheCheckpoint) {
  client_->AddMorePages("zero-update", 3);
  EXPECT_TRUE(updater_->RequestUpdate({}, 5));
  const std::vector<std::string> bodies = client_->bodies("zero-update");
  ASSERT_EQ(bodies.size(), 4u);
  for (const std::string& body : bodies) EXPECT_EQ(body, bodies[0]);
  EXPECT_EQ(testing::TakeMetricNames(&metrics_), std::vector<std::string>{"update_complete"});
  EXPECT_TRUE(Stored("abcAAthread"));

  EXPECT_TRUE(updater_->RequestUpdate({}, 5));
  EXPECT_EQ(client_->bodies("update").size(), 1u);
}

// A failed call, and a page that could not be stored even though the server has more, end the
// cycle with false and "update_failure".
TEST_F(UpdaterTest, AFailedCallOrAPageThatCouldNotBeStoredFailsTheUpdate) {
  service_.InjectFault("zero-update", StandInService::Fault::kFail);
  EXPECT_FALSE(updater_->RequestUpdate({}, 5));
  EXPECT_EQ(testing::TakeMetricNames(&metrics_), std::vector<std::string>{"update_failure"});

  client_->AddMorePages("zero-update", 3);
  store_.FailWrites();
  EXPECT_FALSE(updater_->RequestUpdate({}, 5));
  EXPECT_EQ(testing::TakeMetricNames(&metrics_), std::vector<std::string>{"update_failure"});
  EXPECT_EQ(service_.CallCount("zero-update"), 2);
}

// Requests that arrive while an update runs wait for a thread that starts one second after it
// began, and share that thread's call.
TEST_F(UpdaterTest, BatchesRequestsBehindARunningUpdate) {
  service_.InjectFault("zero-update", StandInService::Fault::kHold);
  bool first = false, second = false, third = false;
  std::thread first_caller([&] { first = updater_->RequestUpdate({}, 60); });
  service_.AwaitHeld("zero-update");
  clock_.Advance(std::chrono::milliseconds(300));
  std::thread second_caller([&] { second = updater_->RequestUpdate({}, 60); });
  // The second batch's thread means to start one second after the first began.
  clock_.AwaitWaiterUntil(kStart + 1'000'000);
  std::thread third_caller([&] { third = updater_->RequestUpdate({}, 60); });
  clock_.AwaitWaiters(4);  // Three callers and the waiting thread.
  EXPECT_EQ(service_.CallCount("zero-update"), 1);
  clock_.Advance(std::chrono::milliseconds(700));
  second_caller.join();
  third_caller.join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_EQ(service_.CallCount("zero-update"), 2);
  service_.Release("zero-update");
  first_caller.join();
  EXPECT_TRUE(first);
}

// The system's time set back an hour while the updater waits lengthens no wait: the batch behind a
// running update still starts one second after that update began, and a caller whose time runs out
// leaves then, though the wall clock reads an hour before its deadline.
TEST_F(UpdaterTest, TimeSetBackLengthensNoWait) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  service_.InjectFault("zero-update", StandInService::Fault::kHold);
  testing::CallOnThread first(&clock_, [&] { return updater_->RequestUpdate({}, 60); });
  service_.AwaitHeld("zero-update");
  clock_.Advance(milliseconds(300));
  testing::CallOnThread second(&clock_, [&] { return updater_->RequestUpdate({}, 60); });
  clock_.AwaitWaiterUntil(kStart + 1'000'000);
  clock_.SetTimeBy(-hours(1));
  clock_.Advance(milliseconds(700));
  EXPECT_EQ(second.Await(), std::optional<bool>(true)) << "the spacing outlasted its second";
  EXPECT_EQ(service_.CallCount("zero-update"), 2);

  // A caller with five seconds, its batch's call held.
  service_.InjectFault("update", StandInService::Fault::kHold);
  const int64_t now = clock_.NowMicros();
  testing::CallOnThread third(&clock_, [&] { return updater_->RequestUpdate({}, 5); });
  clock_.AwaitWaiterUntil(now + 5'000'000);
  clock_.AwaitWaiterUntil(now + 1'000'000);  // The batch's spacing behind the held first call.
  clock_.Advance(seconds(1));
  service_.AwaitHeld("update");
  clock_.SetTimeBy(-hours(1));
  clock_.Advance(seconds(4));
  EXPECT_EQ(third.Await(), std::optional<bool>(false)) << "the caller did not leave at its time";
  service_.ClearFaults();
  EXPECT_EQ(first.Await(), std::optional<bool>(true));
}

// Pause answers a batch that waits to start with false, without a call, joins the threads and
// refuses requests until Resume.
TEST_F(UpdaterTest, PauseEndsWaitingBatchesAndRefusesRequestsUntilResume) {
  service_.InjectFault("zero-update", StandInService::Fault::kHold);
  std::thread first_caller([&] { updater_->RequestUpdate({}, 60); });
  service_.AwaitHeld("zero-update");
  bool second = true;
  std::thread second_caller([&] { second = updater_->RequestUpdate({}, 60); });
  clock_.AwaitWaiterUntil(kStart + 1'000'000);
  std::thread pauser([&] { updater_->Pause(); });
  second_caller.join();
  EXPECT_FALSE(second);
  service_.Release("zero-update");  // Pause waits for the call in flight.
  pauser.join();
  first_caller.join();
  EXPECT_EQ(service_.CallCount("zero-update"), 1);

  EXPECT_FALSE(updater_->RequestUpdate({}, 5));
  updater_->Resume();
  EXPECT_TRUE(updater_->RequestUpdate({}, 5));
  EXPECT_FALSE(updater_->RequestUpdate({}, 0));  // No wait at all.
}

// Destroying the updater while a call is in flight, after its caller gave up, waits for the call
// and joins the thread.
TEST_F(UpdaterTest, DestructionWaitsForTheCallInFlight) {
  service_.InjectFault("zero-update", StandInService::Fault::kHold);
  bool result = true;
  std::thread caller([&] { result = updater_->RequestUpdate({}, 1); });
  service_.AwaitHeld("zero-update");
  clock_.AwaitWaiters(1);
  clock_.Advance(std::chrono::seconds(1));
  caller.join();
  EXPECT_FALSE(result);
  std::thread destroyer([&] { updater_.reset(); });
  service_.Release("zero-update");
  destroyer.join();
  EXPECT_EQ(service_.CallCount("zero-update"), 1);
}

}  // namespace
}  // namespace syncer
