#include "syncer/app/sync/object_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/handlers/loading.pb.h"
#include "syncer/app/sync/fetch_test_util.h"
#include "syncer/core/checksum/checksum.h"
#include "testing/fake_clock.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using proto::handlers::LoadObject_Response;
using testing::StandInService;

constexpr int64_t kStart = testing::kFetchTestStart;
constexpr char kThreadId[] = "abcAAthread";

class ObjectLoaderTest : public testing::FetchTest {
 protected:
  ObjectLoaderTest() {
    Thread thread;
    thread.set_id(kThreadId);
    thread.set_title("Plans");
    service_.Put(thread);
  }

  std::vector<proto::api::ObjectRequest> Sent() {
    std::vector<proto::api::ObjectRequest> sent;
    for (const std::string& body : client_->bodies("load-object")) {
      sent.emplace_back().ParsePartialFromString(body);
    }
    return sent;
  }

  ObjectLoader loader_{client_.get(), store_.database(), &applier_, &metrics_, &clock_};
};

// A caller that waits for the first page gets it with its changes; the later pages follow in
// the background, each request numbered on.
TEST_F(ObjectLoaderTest, ReleasesAFirstPageWaiterWithThatPageAndLoadsTheRest) {
  client_->AddMorePages("load-object", 2);
  LoadObject_Response response;
  Changes changes(Source_Type_CHECKSUM);
  EXPECT_TRUE(loader_.Await("action", kThreadId, "secret",
                            proto::handlers::LoadObject::PARTIALLY_LOADED, &response, &changes,
                            60));
  EXPECT_EQ(response.id(), kThreadId);
  EXPECT_FALSE(response.request_access());
  EXPECT_EQ(changes.data().threads_size(), 1);
  applier_.AwaitApplied(3);
  loader_.Stop();

  EXPECT_TRUE(Stored(kThreadId));
  const std::vector<proto::api::ObjectRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].id(), kThreadId);
    EXPECT_EQ(sent[i].secret_path(), "secret");
    EXPECT_EQ(sent[i].user_action_sequence(), i);
    EXPECT_EQ(sent[i].has_user_action_sequence(), i > 0);
  }
  std::vector<std::string> names;
  for (const testing::RecordedMetric& metric : testing::TakeMetrics(&metrics_)) {
    names.push_back(metric.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"load_object", "initial_load_object", "load_object",
                                             "load_object", "load_object_complete"}));
}

// The service went back on a message, as a restore from a backup does, and clears a differing
// group by a tombstone of the whole group. The load's request showed the replica's highest
// message sequence, so the earlier version that the answer sends replaces the replica's copy.
TEST_F(ObjectLoaderTest, FollowsAServiceThatWentBackUnderAWholeGroupTombstone) {
  service_.UseWholeGroupTombstonesFor({proto::id::MESSAGE});
  Message message;
  message.set_id(std::string("abcA") + ID::CharFromType(proto::id::MESSAGE) + "messag");
  message.set_root_id(kThreadId);
  message.set_thread_id(kThreadId);
  message.set_text("First draft");
  service_.Put(message);
  const std::unique_ptr<google::protobuf::Message> first = service_.Find(message.id());
  message.set_text("Second draft");
  service_.Put(message);
  proto::api::SyncerResponse everything;
  ASSERT_TRUE(service_.NewClient()->ZeroPartial(proto::api::PartialRequest(), &everything));
  Changes taken(Source_Type_PARTIAL);
  ASSERT_TRUE(store_.database()->ApplySyncerResponse(everything, &taken, Source_Type_PARTIAL));
  service_.Restore(*first);

  EXPECT_TRUE(loader_.Await("action", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED,
                            nullptr, nullptr, 60));
  loader_.Stop();
  Message stored;
  ASSERT_TRUE(store_.database()->LoadObject(message.id(), &stored, false));
  EXPECT_EQ(stored.SerializeAsString(), first->SerializeAsString());
  EXPECT_EQ(store_.database()->checksum()->ReadRootChecksum(kThreadId),
            service_.RootChecksum(kThreadId));
}

// A caller released by the last page must find the load's completion recorded, so the metric is
// recorded before the load reads as complete. Asked at the moment the completion is stamped, a
// caller that does not wait is told that the load is not complete yet.
TEST_F(ObjectLoaderTest, RecordsTheCompletionBeforeTheLoadReadsAsComplete) {
  // A one-page load of a thread records "load_object", "initial_load_object", and then the
  // completion.
  constexpr int kCompletionStamp = 3;
  ObjectLoader* loader = nullptr;
  testing::ProbeAtStamp probe(&clock_, kCompletionStamp, [&] {
    return loader->Await("probe", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED, nullptr,
                         nullptr, /*timeout=*/0);
  });
  MetricsRecorder metrics(&probe);
  ObjectLoader hooked(client_.get(), store_.database(), &applier_, &metrics, &clock_);
  loader = &hooked;
  // Its own answer is not what this test reads: a waiter's time-out fails the request it shares,
  // so when this caller wakes only after the load reached its completion, the probe's time-out
  // has already made the answer false. The metrics below tell whether the load ran.
  hooked.Await("action", kThreadId, "", proto::handlers::LoadObject::STARTED, nullptr, nullptr, 60);
  // The probe joins the load's registry, so the loader stops only after it.
  const bool complete_while_stamped = probe.AwaitAnswer();
  hooked.Stop();
  EXPECT_FALSE(complete_while_stamped);
  // The probe's time-out is recorded while the completion is being stamped, so after it.
  EXPECT_EQ(testing::TakeMetricNames(&metrics),
            (std::vector<std::string>{"load_object", "initial_load_object", "load_object_complete",
                                      "load_object_timeout"}));
}

// How each kind of answer ends a load that a caller waits on to the end.
TEST_F(ObjectLoaderTest, EndsOnFailuresErrorsAndRepeatedRetries) {
  const struct {
    std::string name;
    std::vector<StandInService::Fault> faults;
    std::string id;
    bool fail_writes;
    bool complete;
    std::vector<std::string> metrics;
    std::string error_message;
  } kCases[] = {
      {"failed call",
       {StandInService::Fault::kFail},
       kThreadId,
       false,
       false,
       {"load_object", "initial_load_object", "load_object_failure", "load_object_timeout"},
       ""},
      {"one retry",
       {StandInService::Fault::kRetryError},
       kThreadId,
       false,
       true,
       {"load_object", "initial_load_object", "load_object_retry", "load_object",
        "load_object_complete"},
       ""},
      {"retries used up",
       {StandInService::Fault::kRetryError, StandInService::Fault::kRetryError},
       kThreadId,
       false,
       false,
       {"load_object", "initial_load_object", "load_object_retry", "load_object",
        "load_object_timeout"},
       ""},
      {"error answer",
       {},
       "abcAAmissin",
       false,
       false,
       {"load_object", "initial_load_object", "load_object_failure", "load_object_timeout"},
       "No such object"},
      {"page not stored",
       {},
       kThreadId,
       true,
       false,
       {"load_object", "initial_load_object", "load_object_failure", "load_object_timeout"},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(kStart);
    StandInService service;
    Thread thread;
    thread.set_id(kThreadId);
    service.Put(thread);
    for (const StandInService::Fault fault : c.faults) service.InjectFault("load-object", fault);
    testing::TestStore store(&clock);
    if (c.fail_writes) store.FailWrites();
    testing::RecordingApi client(service.NewClient());
    testing::StoreApplier applier(store.database());
    MetricsRecorder metrics(&clock);
    ObjectLoader loader(&client, store.database(), &applier, &metrics, &clock);

    LoadObject_Response response;
    Changes changes(Source_Type_CHECKSUM);
    EXPECT_EQ(loader.Await("action", c.id, "", proto::handlers::LoadObject::FULLY_LOADED, &response,
                           &changes, 60),
              c.complete);
    loader.Stop();
    EXPECT_EQ(testing::TakeMetricNames(&metrics), c.metrics);
    EXPECT_EQ(response.error_message(), c.error_message);
    const std::vector<std::string> bodies = client.bodies("load-object");
    if (c.name == "one retry") {
      // The retry starts the numbering again and sends no checksums.
      ASSERT_EQ(bodies.size(), 2u);
      proto::api::ObjectRequest retry;
      retry.ParsePartialFromString(bodies[1]);
      EXPECT_TRUE(retry.has_user_action_sequence());
      EXPECT_EQ(retry.user_action_sequence(), 0);
      EXPECT_EQ(retry.group_data_size(), 0);
    }
  }
}

// An error answer that is not retried still lets a caller that waits only for the start through.
TEST_F(ObjectLoaderTest, ACallerOfTheStartStageReturnsAtOnce) {
  service_.InjectFault("load-object", StandInService::Fault::kHold);
  EXPECT_TRUE(loader_.Await("action", kThreadId, "", proto::handlers::LoadObject::STARTED, nullptr,
                            nullptr, 60));
  service_.AwaitHeld("load-object");
  service_.Release("load-object");
}

// Two loads of one object share a request; Stop with a call held joins its thread once the
// application has cancelled the client's calls; a stopped loader refuses loads until started.
TEST_F(ObjectLoaderTest, SharesALoadStopsWithACallInFlightAndStartsAgain) {
  service_.InjectFault("load-object", StandInService::Fault::kHold);
  bool first = true, second = true;
  std::thread first_caller([&] {
    first = loader_.Await("a1", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED, nullptr,
                          nullptr, 60);
  });
  std::thread second_caller([&] {
    second = loader_.Await("a2", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED, nullptr,
                           nullptr, 60);
  });
  clock_.AwaitWaiters(2);
  service_.AwaitHeld("load-object");
  std::thread stopper([&] { loader_.Stop(); });
  client_->StopAcceptingRequests();
  stopper.join();
  first_caller.join();
  second_caller.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(service_.CallCount("load-object"), 1);
  EXPECT_FALSE(Stored(kThreadId));

  client_->ResumeAcceptingRequests();
  EXPECT_FALSE(loader_.Await("a3", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED,
                             nullptr, nullptr, 60));
  loader_.RecordStartupMetric();
  EXPECT_TRUE(loader_.Await("a3", kThreadId, "", proto::handlers::LoadObject::FULLY_LOADED, nullptr,
                            nullptr, 60));
  EXPECT_TRUE(Stored(kThreadId));
}

}  // namespace
}  // namespace syncer
