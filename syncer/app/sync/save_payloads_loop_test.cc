#include "syncer/app/sync/save_payloads_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "leveldb/write_batch.h"
#include "proto/api.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_clock.h"

namespace syncer {
namespace {

using loop_test::At;
using loop_test::Seconds;
using Fault = testing::StandInService::Fault;

class SavePayloadsLoopTest : public ::testing::Test {
 protected:
  // A new thread with a new section, a new message and an edited message that the server
  // already has.
  void WriteEdits() {
    Thread thread;
    thread.set_id(thread_id_);
    thread.set_title("Plans");
    thread.add_dirty(Thread::kTitleFieldNumber);
    Section section;
    section.set_id(section_id_);
    section.set_thread_id(thread_id_);
    section.add_dirty(Section::kThreadIdFieldNumber);
    Message fresh;
    fresh.set_id(new_message_id_);
    fresh.set_thread_id(thread_id_);
    fresh.set_root_id(thread_id_);
    fresh.add_dirty(Message::kThreadIdFieldNumber);
    Message sent = fresh;
    sent.set_id(sent_message_id_);
    Changes changes(Source::LOCAL);
    ASSERT_TRUE(store_.database()->Write({&thread, &section, &fresh, &sent}, &changes));
  }

  // The edits' dirty marks go, as when they were uploaded elsewhere: the next claim is empty.
  void ForgetEdits() {
    leveldb::WriteBatch batch;
    for (const std::string& id : {thread_id_, section_id_, new_message_id_, sent_message_id_}) {
      batch.Delete(DirtyKey(id));
    }
    ASSERT_TRUE(store_.database()->db()->Write(db::WriteOptions(), &batch).ok());
  }

  int ErrorMetrics() {
    proto::api::RecordMetricsRequest taken;
    metrics_.TakeMetrics(&taken);
    int count = 0;
    for (const auto& metric : taken.metrics()) count += metric.name() == "save_payloads_error";
    return count;
  }

  testing::FakeClock clock_{loop_test::kStart};
  testing::StandInService service_;
  loop_test::TestAPI api_{&service_};
  loop_test::TestStore store_;
  loop_test::RecordingDelegate delegate_;
  MetricsRecorder metrics_{&clock_};
  SavePayloadsLoop loop_{&api_, store_.database(), &delegate_, &metrics_, &clock_};
  const std::string thread_id_ = ID::NewTempThreadId("abc");
  const std::string section_id_ = ID::NewTempId(proto::id::SECTION);
  const std::string new_message_id_ = ID::NewTempId(proto::id::MESSAGE);
  const std::string sent_message_id_ = ID::NewId(proto::id::MESSAGE, "abcA");
};

TEST(SavePayloadsBackOffTest, DoublesFromTwoSecondsToAMinute) {
  const struct {
    int failures;
    double seconds;
  } kCases[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {40, 60}};
  for (const auto& c : kCases) {
    EXPECT_EQ(SavePayloadsLoop::BackOffSeconds(c.failures), c.seconds) << c.failures;
  }
}

TEST_F(SavePayloadsLoopTest, BacksOffReportsTheUnsavedAfterThreeFailuresAndClearsItOnSuccess) {
  WriteEdits();
  for (int i = 0; i < 3; ++i) service_.InjectFault("save-payloads", Fault::kFail);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(2));
  clock_.Advance(Seconds(2));
  clock_.AwaitWaiterUntil(At(6));
  EXPECT_TRUE(delegate_.unsaved().empty());
  clock_.Advance(Seconds(4));
  clock_.AwaitWaiterUntil(At(14));
  EXPECT_EQ(ErrorMetrics(), 3);
  ASSERT_EQ(delegate_.unsaved().size(), 1u);
  const UnsavedChanges report = delegate_.unsaved()[0];
  EXPECT_EQ(report.most_recent_response_status_code(), 500);
  ASSERT_EQ(report.unsaved_changes_size(), 1);
  EXPECT_EQ(report.unsaved_changes(0).thread_id(), thread_id_);
  EXPECT_EQ(std::vector<std::string>(report.unsaved_changes(0).section_ids().begin(),
                                     report.unsaved_changes(0).section_ids().end()),
            std::vector<std::string>{section_id_});
  // Only the message that the server has not created yet counts as unsent.
  EXPECT_EQ(std::vector<std::string>(report.unsaved_changes(0).message_ids().begin(),
                                     report.unsaved_changes(0).message_ids().end()),
            std::vector<std::string>{new_message_id_});

  // A store write cannot cut the back-off short; the application's ScheduleNow can.
  loop_.Schedule(0);
  clock_.Advance(Seconds(7));
  EXPECT_EQ(service_.CallCount("save-payloads"), 3);
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(13 + 60));  // Saved, then nothing more to claim.
  EXPECT_EQ(service_.CallCount("save-payloads"), 4);
  ASSERT_EQ(delegate_.unsaved().size(), 2u);
  EXPECT_EQ(delegate_.unsaved()[1].unsaved_changes_size(), 0);
  EXPECT_EQ(delegate_.saving(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(store_.database()->IsDirty());
  Thread saved;
  ASSERT_TRUE(store_.database()->LoadObject(thread_id_, &saved, true));
  EXPECT_FALSE(ID::IsTempId(saved.id()));
  EXPECT_NE(service_.Find(saved.id()), nullptr);
}

// After a failure had blocked the store's wake-ups, a retry that found nothing to claim used to
// leave the block, and no later edit was uploaded.
TEST_F(SavePayloadsLoopTest, AnEmptyClaimLiftsTheBackOffBlock) {
  WriteEdits();
  service_.InjectFault("save-payloads", Fault::kFail);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(2));
  ForgetEdits();
  clock_.Advance(Seconds(2));
  clock_.AwaitWaiterUntil(At(62));
  EXPECT_EQ(delegate_.saving(), (std::vector<bool>{true, false}));

  WriteEdits();
  loop_.Schedule(0);  // What the store asks for after an edit.
  delegate_.AwaitApplied(1);
  EXPECT_EQ(service_.CallCount("save-payloads"), 2);
}

// The system's time is set back a day while the loop backs off from a failed upload: the retry
// still comes once the back-off has passed, not once the clock has caught up a day later. The
// store's wake-ups cannot cut a back-off short, so nothing else would upload the edits.
TEST_F(SavePayloadsLoopTest, AClockSetBackDuringTheBackOffDoesNotPutTheRetryOff) {
  constexpr std::chrono::hours kDay(24);
  WriteEdits();
  service_.InjectFault("save-payloads", Fault::kFail);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(2));
  clock_.SetTimeBy(-kDay);
  clock_.Advance(Seconds(2));
  // Saved, then nothing more to claim.
  const int64_t idle = At(2 + 60) - std::chrono::microseconds(kDay).count();
  ASSERT_TRUE(clock_.AwaitWaiterUntil(idle, std::chrono::seconds(10)))
      << "the retry waits for the clock to catch up";
  EXPECT_EQ(service_.CallCount("save-payloads"), 2);
  EXPECT_FALSE(store_.database()->IsDirty());
}

// A claim that a crash cut off before its answer is uploaded when the loop starts again.
TEST_F(SavePayloadsLoopTest, StartingPutsBackWhatACrashedRunHadClaimed) {
  WriteEdits();
  proto::api::SavePayloadsRequest lost;
  Changes claim(Source_Type_CHECKSUM);
  ASSERT_TRUE(store_.database()->SavePayloads(&lost, &claim));
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));
  EXPECT_EQ(service_.CallCount("save-payloads"), 1);
  EXPECT_FALSE(store_.database()->IsDirty());
}

// An answer without payloads that asks for a retry used to be merged as a success, which
// deleted the new objects.
TEST_F(SavePayloadsLoopTest, ARetryAnswerIsAFailedUpload) {
  WriteEdits();
  service_.InjectFault("save-payloads", Fault::kRetryError);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(2));
  EXPECT_EQ(ErrorMetrics(), 1);
  EXPECT_TRUE(store_.database()->IsDirty());
  Thread kept;
  EXPECT_TRUE(store_.database()->LoadObject(thread_id_, &kept, true));
  clock_.Advance(Seconds(2));
  clock_.AwaitWaiterUntil(At(62));
  EXPECT_FALSE(store_.database()->IsDirty());
  EXPECT_TRUE(store_.database()->LoadObject(thread_id_, &kept, true));
  EXPECT_EQ(kept.title(), "Plans");
}

// A 200 whose body holds no payloads at all (empty, cut short before them, or a message of
// another kind) answers nothing; merged, it would delete every object created offline.
class SavePayloadsAnswerTest : public SavePayloadsLoopTest,
                               public ::testing::WithParamInterface<std::string> {};

TEST_P(SavePayloadsAnswerTest, AnAnswerWithoutPayloadsIsAFailedUpload) {
  WriteEdits();
  bool broken = true;
  api_.on_answer = [&](const std::string& call, google::protobuf::Message* answer) {
    if (call == "save-payloads" && broken) ASSERT_TRUE(answer->ParsePartialFromString(GetParam()));
  };
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  // Backing off, not idle: the upload failed.
  ASSERT_TRUE(clock_.AwaitWaiterUntil(At(2), std::chrono::seconds(10)));
  EXPECT_EQ(ErrorMetrics(), 1);
  EXPECT_TRUE(store_.database()->IsDirty());
  Thread thread;
  ASSERT_TRUE(store_.database()->LoadObject(thread_id_, &thread, true));
  EXPECT_FALSE(thread.deleted());
  Message message;
  ASSERT_TRUE(store_.database()->LoadObject(new_message_id_, &message, true));
  EXPECT_FALSE(message.deleted());

  // The service is well again: the same edits go up and come back under server ids.
  broken = false;
  clock_.Advance(Seconds(2));
  clock_.AwaitWaiterUntil(At(62));
  EXPECT_FALSE(store_.database()->IsDirty());
  ASSERT_TRUE(store_.database()->LoadObject(thread_id_, &thread, true));
  EXPECT_FALSE(ID::IsTempId(thread.id()));
  EXPECT_FALSE(thread.deleted());
  EXPECT_NE(service_.Find(thread.id()), nullptr);
  ASSERT_TRUE(store_.database()->LoadObject(new_message_id_, &message, true));
  EXPECT_FALSE(ID::IsTempId(message.id()));
  EXPECT_FALSE(message.deleted());
}

INSTANTIATE_TEST_SUITE_P(Bodies, SavePayloadsAnswerTest,
                         ::testing::Values(std::string(), std::string("\x08\x01", 2)),
                         [](const auto& info) {
                           return info.param.empty() ? "Empty" : "OtherKind";
                         });

TEST_F(SavePayloadsLoopTest, AnAnswerTheDiskRefusesBacksOffLikeAFailedUpload) {
  WriteEdits();
  service_.InjectFault("save-payloads", Fault::kHold);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  service_.AwaitHeld("save-payloads");
  store_.FailWrites(true);
  service_.Release("save-payloads");
  clock_.AwaitWaiterUntil(At(2));
  EXPECT_EQ(ErrorMetrics(), 1);
  ASSERT_FALSE(delegate_.applied().empty());
  EXPECT_TRUE(delegate_.applied().back().write_error);
}

// The application asks the loop to stop, and cancels the upload, before it waits for it.
TEST_F(SavePayloadsLoopTest, AnUploadAnsweredWhileStoppingIsNotApplied) {
  const struct { bool cancel; } kCases[] = {{false}, {true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cancel ? "cancelled" : "answered");
    WriteEdits();
    service_.InjectFault("save-payloads", Fault::kHold);
    ASSERT_TRUE(loop_.Start());
    ASSERT_TRUE(loop_.ScheduleNow());
    service_.AwaitHeld("save-payloads");
    loop_.RequestStop();
    if (c.cancel) {
      api_.StopAcceptingRequests();
    } else {
      service_.Release("save-payloads");
    }
    loop_.Stop();
    api_.ResumeAcceptingRequests();
    EXPECT_TRUE(store_.database()->IsDirty());
    EXPECT_EQ(delegate_.saving().back(), false);
    EXPECT_TRUE(delegate_.applied().empty());
    EXPECT_EQ(ErrorMetrics(), 1);
  }
}

}  // namespace
}  // namespace syncer
