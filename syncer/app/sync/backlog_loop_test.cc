#include "syncer/app/sync/backlog_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/core/base/id.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using loop_test::At;
using loop_test::Seconds;

TEST(BacklogLoopTest, TheServerSetsThePaceInWholeSeconds) {
  const struct {
    bool has;
    int32_t ms;
    double seconds;
  } kCases[] = {{false, 0, 60}, {true, 2500, 2}, {true, 999, 0}, {true, 0, 0}, {true, -1, 60}};
  for (const auto& c : kCases) {
    proto::api::SyncerResponse response;
    // Left unset, the field means a minute; an explicit 0 means no wait.
    if (c.has) response.mutable_payloads()->set_next_backlog_ms(c.ms);
    EXPECT_EQ(BacklogLoop::NextRunSeconds(response), c.seconds) << c.has << " " << c.ms;
  }
}

TEST(BacklogLoopTest, StoresWhatAccumulatedAndRetriesAFailedCallAfterAMinute) {
  testing::FakeClock clock(loop_test::kStart);
  testing::StandInService service;
  loop_test::TestAPI api(&service);
  const std::string thread_id = ID::NewId(proto::id::THREAD, "orvA");
  api.on_answer = [&](const std::string& call, google::protobuf::Message* answer) {
    auto* response = static_cast<proto::api::SyncerResponse*>(answer);
    Thread* thread = response->mutable_payloads()->add_threads();
    thread->set_id(thread_id);
    thread->set_sequence(1);
    response->mutable_payloads()->set_next_backlog_ms(2500);
  };
  loop_test::TestStore store;
  loop_test::RecordingDelegate delegate;
  BacklogLoop loop(&api, store.database(), &delegate, &clock);
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  // 2500 ms is cut to 2 s, so the loop sleeps until second 2.
  clock.AwaitWaiterUntil(At(2));
  ASSERT_EQ(delegate.applied().size(), 1u);
  EXPECT_EQ(delegate.applied()[0].data.threads_size(), 1);
  Thread stored;
  EXPECT_TRUE(store.database()->LoadObject(thread_id, &stored, false));

  // Set while the loop sleeps, so it hits the second call.
  service.InjectFault("backlog", testing::StandInService::Fault::kFail);
  clock.Advance(Seconds(2));
  // The failed call at second 2 is retried 60 s later, at 62.
  clock.AwaitWaiterUntil(At(62));
  EXPECT_EQ(service.CallCount("backlog"), 2);
  EXPECT_EQ(delegate.applied().size(), 1u);
}

}  // namespace
}  // namespace syncer
