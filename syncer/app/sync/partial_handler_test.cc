#include "syncer/app/sync/partial_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "syncer/app/sync/fetch_test_util.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using testing::StandInService;

constexpr int64_t kStart = testing::kFetchTestStart;

class PartialHandlerTest : public testing::FetchTest {
 protected:
  PartialHandlerTest() {
    for (const char* id : {"abcAAthread", "defAAthread", "ghiAAthread"}) {
      Thread thread;
      thread.set_id(id);
      thread.set_title(id);
      service_.Put(thread);
    }
  }

  PartialHandler handler_{client_.get(), store_.database(), &applier_, &metrics_, &clock_};
};

// The caller is released after the first page; the rest is fetched in the background by the same
// request, numbered on.
TEST_F(PartialHandlerTest, ReleasesTheCallerAfterTheFirstPageAndStoresTheRest) {
  client_->AddMorePages("zero-partial", 2);
  EXPECT_TRUE(handler_.Await(true, "action", 60));
  applier_.AwaitApplied(3);
  handler_.Stop();  // Joins the request thread, which has no call left to make.

  for (const char* id : {"abcAAthread", "defAAthread", "ghiAAthread"}) EXPECT_TRUE(Stored(id));
  const std::vector<std::string> bodies = client_->bodies("zero-partial");
  ASSERT_EQ(bodies.size(), 3u);
  proto::api::PartialRequest last;
  last.ParsePartialFromString(bodies[2]);
  EXPECT_TRUE(last.user_initiated());
  EXPECT_EQ(last.user_action_id(), "action");
  EXPECT_EQ(last.user_action_sequence(), 2);
  std::vector<std::string> names, sequences;
  for (const testing::RecordedMetric& metric : testing::TakeMetrics(&metrics_)) {
    names.push_back(metric.name);
    sequences.push_back(metric.labels.at("user_action_sequence"));
    EXPECT_EQ(metric.labels.at("user_action_id"), "action");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"partial_v1", "partial_v1", "partial_v1",
                                             "partial_v1_complete"}));
  EXPECT_EQ(sequences, (std::vector<std::string>{"0", "1", "2", "2"}));
}

// A caller released by the last page must find the completion recorded: asked at the moment the
// completion is stamped, a caller that does not wait is told that no page is stored yet.
TEST_F(PartialHandlerTest, RecordsTheCompletionBeforeTheRequestReadsAsComplete) {
  // A one-page request records "partial_v1", and then the completion.
  constexpr int kCompletionStamp = 2;
  PartialHandler* handler = nullptr;
  testing::ProbeAtStamp probe(&clock_, kCompletionStamp,
                              [&] { return handler->Await(false, "action", /*timeout=*/0); });
  MetricsRecorder metrics(&probe);
  PartialHandler hooked(client_.get(), store_.database(), &applier_, &metrics, &clock_);
  handler = &hooked;
  // The probe joins the request, so the handler stops only after it.
  std::thread caller([&] { hooked.Await(false, "action", 60); });
  const bool stored_while_stamped = probe.AwaitAnswer();
  caller.join();
  hooked.Stop();
  EXPECT_FALSE(stored_while_stamped);
}

// Failed pages end the request: a failed call, and a page that could not be stored, even when
// the server says that more follow.
TEST_F(PartialHandlerTest, AFailedCallOrAPageThatCouldNotBeStoredFailsTheRequest) {
  const struct {
    bool fail_call;
    bool fail_writes;
  } kCases[] = {{true, false}, {false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fail_call ? "failed call" : "failed write");
    testing::FakeClock clock(kStart);
    StandInService service;
    Thread thread;
    thread.set_id("abcAAthread");
    service.Put(thread);
    thread.set_id("defAAthread");
    service.Put(thread);
    testing::TestStore store(&clock);
    testing::RecordingApi client(service.NewClient());
    client.AddMorePages("zero-partial", 1);
    testing::StoreApplier applier(store.database());
    MetricsRecorder metrics(&clock);
    PartialHandler handler(&client, store.database(), &applier, &metrics, &clock);
    if (c.fail_call) service.InjectFault("zero-partial", StandInService::Fault::kFail);
    if (c.fail_writes) store.FailWrites();

    EXPECT_FALSE(handler.Await(false, "action", 60));
    handler.Stop();
    EXPECT_EQ(service.CallCount("zero-partial"), 1);
    EXPECT_EQ(testing::TakeMetricNames(&metrics),
              (std::vector<std::string>{"partial_v1", "partial_v1_failure", "partial_v1_timeout"}));
  }
}

// Two callers with one user action id share one request; a caller whose time runs out leaves
// with false while the call goes on.
TEST_F(PartialHandlerTest, CallersOfOneActionShareARequestAndLeaveAtTheirDeadline) {
  service_.InjectFault("zero-partial", StandInService::Fault::kHold);
  bool first = false, second = true;
  std::thread first_caller([&] { first = handler_.Await(false, "action", 60); });
  std::thread second_caller([&] { second = handler_.Await(true, "action", 5); });
  clock_.AwaitWaiters(2);
  clock_.Advance(std::chrono::seconds(5));
  second_caller.join();
  EXPECT_FALSE(second);
  // The first caller still waits, but the request counts as failed now that a caller gave up.
  service_.AwaitHeld("zero-partial");
  service_.Release("zero-partial");
  first_caller.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(service_.CallCount("zero-partial"), 1);
  EXPECT_TRUE(Stored("abcAAthread"));
  // No wait at all: the caller leaves before the held request can answer. The store holds a
  // cursor by now, so the request asks for "partial".
  service_.InjectFault("partial", StandInService::Fault::kHold);
  EXPECT_FALSE(handler_.Await(false, "other", 0));
  service_.AwaitHeld("partial");
  service_.ClearFaults();  // Lets the held request go on.
}

// The system's time set back an hour lengthens no wait: the caller leaves after its five seconds,
// though the wall clock then reads an hour before its deadline.
TEST_F(PartialHandlerTest, TimeSetBackLengthensNoWait) {
  service_.InjectFault("zero-partial", StandInService::Fault::kHold);
  testing::CallOnThread caller(&clock_, [&] { return handler_.Await(false, "action", 5); });
  service_.AwaitHeld("zero-partial");
  clock_.AwaitWaiters(1);
  clock_.SetTimeBy(-std::chrono::hours(1));
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(caller.Await(), std::optional<bool>(false)) << "the caller did not leave at its time";
  service_.ClearFaults();
}

// Stop with a call held: the application cancels the client's calls, Stop joins the thread, and
// the handler refuses callers until it is started again.
TEST_F(PartialHandlerTest, StopsWithACallInFlightAndStartsAgain) {
  auto log = testing::LogCapture::Install();
  service_.InjectFault("zero-partial", StandInService::Fault::kHold);
  bool result = true;
  std::thread caller([&] { result = handler_.Await(false, "action", 60); });
  service_.AwaitHeld("zero-partial");
  std::thread stopper([&] { handler_.Stop(); });
  client_->StopAcceptingRequests();
  stopper.join();
  caller.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(Stored("abcAAthread"));

  client_->ResumeAcceptingRequests();
  EXPECT_FALSE(handler_.Await(false, "later", 60));
  EXPECT_TRUE(log->Contains("Skipping partial because PartialHandler is stopped."));
  handler_.RecordStartupMetric();
  EXPECT_TRUE(handler_.Await(false, "later", 60));
  EXPECT_TRUE(Stored("abcAAthread"));
}

}  // namespace
}  // namespace syncer
