// Local edits from many threads at once, beside the loop that uploads them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/handlers/messages.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/save_payloads_loop.h"
#include "syncer/core/base/id.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "testing/fake_clock.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

constexpr int kEditors = 8;
constexpr int kLikesPerEditor = 12;

template <typename Request>
bool CallHandler(Handlers* handlers, proto::handlers::Handler handler, const Request& request) {
  std::string text;
  if (!request.SerializePartialToPbLiteString(&text)) return false;
  Changes changes(Source_Type_LOCAL);
  std::string response;
  return handlers->Call(handler, text, &response, &changes, true);
}

// Each like and edit reads the whole message and writes it back, while the save loop claims
// the message for upload and merges the server's answer into it. Every like given must survive
// all of that, here and on the server, and both must end with the same edited text.
TEST(HandlersThreadTest, EditorsOfOneMessageBesideTheSaveLoopLoseNoLikeNorEdit) {
  testing::FakeClock clock(loop_test::kStart);
  testing::StandInService service;
  loop_test::TestAPI api(&service);
  loop_test::TestStore store;
  loop_test::RecordingDelegate delegate;
  MetricsRecorder metrics(&clock);
  SavePayloadsLoop loop(&api, store.database(), &delegate, &metrics, &clock);
  Handlers handlers(store.database(), &api, nullptr, nullptr, &metrics, nullptr, &clock);

  Message message;
  message.set_id(ID::NewId(proto::id::MESSAGE, "abcA"));
  message.set_thread_id(ID::NewId(proto::id::THREAD, "abcA"));
  message.set_root_id(message.thread_id());
  message.set_type(proto::threads::MessageEnum::MESSAGE);
  message.set_author_id("user2");
  message.set_text("Who is in for Friday?");
  service.Put(message);
  {
    Changes changes(Source_Type_PARTIAL);
    ASSERT_TRUE(store.database()->Write(*service.Find(message.id()), &changes));
  }

  ASSERT_TRUE(loop.Start());
  std::vector<std::thread> editors;
  for (int e = 0; e < kEditors; ++e) {
    editors.emplace_back([&, e] {
      for (int i = 0; i < kLikesPerEditor; ++i) {
        proto::handlers::ToggleMessageLike_Request like;
        like.set_message_id(message.id());
        like.set_emoji_name("emoji_" + std::to_string(e) + "_" + std::to_string(i));
        EXPECT_TRUE(CallHandler(&handlers, proto::handlers::TOGGLE_MESSAGE_LIKE, like));
        proto::handlers::UpdateMessage_Request update;
        update.set_message_id(message.id());
        update.mutable_message()->set_text("Count me in, says " + std::to_string(e));
        EXPECT_TRUE(CallHandler(&handlers, proto::handlers::UPDATE_MESSAGE, update));
        loop.ScheduleNow();
      }
    });
  }
  for (std::thread& editor : editors) editor.join();

  // Whatever the runs during the edits left dirty, one more start uploads it, ending on a run
  // that finds nothing to claim: that run reports that saving stopped.
  loop.Stop();
  const std::vector<bool> reported = delegate.saving();
  const bool was_saving = !reported.empty() && reported.back();
  const bool dirty = store.database()->IsDirty();
  ASSERT_TRUE(loop.Start());
  loop.ScheduleNow();  // Refused only while a run that was due already goes.
  delegate.AwaitSaving(reported.size() + (was_saving ? 1 : dirty ? 2 : 0));
  loop.Stop();

  std::set<std::string> expected;
  for (int e = 0; e < kEditors; ++e) {
    for (int i = 0; i < kLikesPerEditor; ++i) {
      expected.insert("emoji_" + std::to_string(e) + "_" + std::to_string(i));
    }
  }
  Message local;
  ASSERT_TRUE(store.database()->LoadObject(message.id(), &local, false));
  const std::unique_ptr<google::protobuf::Message> found = service.Find(message.id());
  ASSERT_NE(found, nullptr);
  const Message& uploaded = static_cast<const Message&>(*found);
  for (const Message* copy : {static_cast<const Message*>(&local), &uploaded}) {
    std::set<std::string> liked;
    for (const proto::feedback::LikeState& like : copy->like_bundle().likes()) {
      EXPECT_TRUE(like.liked());
      EXPECT_EQ(like.user_id(), "user1");
      liked.insert(like.emoji_name());
    }
    EXPECT_EQ(liked, expected) << (copy == &local ? "here" : "on the server");
    EXPECT_EQ(copy->like_bundle().likes_size(), kEditors * kLikesPerEditor);
  }
  EXPECT_EQ(local.text().rfind("Count me in, says ", 0), 0u) << local.text();
  EXPECT_EQ(uploaded.text(), local.text());
  EXPECT_FALSE(store.database()->IsDirty());
}

// Marking every thread read walks the store without its lock; a thread retitled meanwhile must
// keep its new title when the walk's selection is written.
TEST(HandlersThreadTest, MarkingAllThreadsReadUndoesNoEditMadeDuringItsWalk) {
  constexpr int kThreads = 40;
  constexpr int kRounds = 10;
  constexpr int kTitles = 20;
  testing::FakeClock clock(loop_test::kStart);
  loop_test::TestStore store;
  MetricsRecorder metrics(&clock);
  Handlers handlers(store.database(), nullptr, nullptr, nullptr, &metrics, nullptr, &clock);
  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; ++t) ids.push_back(ID::NewId(proto::id::THREAD, "abcA"));

  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& id : ids) {
      Thread thread;
      thread.set_id(id);
      thread.set_unread_count(1);
      thread.set_seen_message_sequence(round);
      thread.mutable_inbox_record()->mutable_snippet_message()->set_sequence(round + 1);
      Changes changes(Source_Type_PARTIAL);
      ASSERT_TRUE(store.database()->Write(thread, &changes));
    }
    std::vector<std::thread> editors;
    for (int t = 0; t < kThreads; ++t) {
      editors.emplace_back([&, t] {
        for (int i = 0; i < kTitles; ++i) {
          proto::handlers::UpdateThread_Request retitle;
          retitle.set_thread_id(ids[t]);
          retitle.set_title("Title " + std::to_string(i));
          EXPECT_TRUE(CallHandler(&handlers, proto::handlers::UPDATE_THREAD, retitle));
        }
      });
    }
    EXPECT_TRUE(CallHandler(&handlers, proto::handlers::MARK_ALL_THREADS_READ,
                            proto::handlers::MarkAllThreadsRead_Request()));
    for (std::thread& editor : editors) editor.join();
    for (const std::string& id : ids) {
      Thread thread;
      ASSERT_TRUE(store.database()->LoadObject(id, &thread, false));
      EXPECT_EQ(thread.title(), "Title " + std::to_string(kTitles - 1)) << round;
      EXPECT_EQ(thread.seen_message_sequence(), round + 1) << round;
    }
  }
}

}  // namespace
}  // namespace syncer
