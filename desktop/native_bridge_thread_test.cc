#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/native_bridge.h"
#include "desktop/native_bridge_test_support.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "syncer/core/base/id.h"
#include "testing/event.h"

namespace syncer::bridge_test {
namespace {

using proto::bridge::FromJs;
using testing::Event;

proto::handlers::SendMessage_Request Send() {
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(ID::NewId(proto::id::THREAD, "abcA"));
  request.mutable_message()->set_text("On my way");
  return request;
}

// ShutDown waits for the calls that run, but lets nothing new in once it has begun: a script (or
// a host thread) that keeps sending would otherwise hold it up for as long as it sends. Once it
// has returned everything is refused. A second ShutDown and a second Dispose do nothing.
TEST_F(NativeBridgeTest, ShutDownWaitsForRunningCallsAndThenRefusesAll) {
  Event first_answering;
  Event release_first;
  host_.OnAnswer([&](const std::string& js) {
    if (js.rfind(std::string(kAnswerPrefix) + "1,", 0) != 0) return;
    first_answering.Notify();
    release_first.Wait();
  });
  bridge_->callbacks().OpenLink = [this](const std::string& url) { host_.Add("OpenLink", url); };
  bridge_->handleMessagePbLiteWithCode(HandlerCall(1, proto::handlers::SEND_MESSAGE, Send()),
                                       FromJs::CALL_HANDLER);
  first_answering.Wait();

  Event shut;
  std::thread shutting([&] {
    bridge_->ShutDown();
    shut.Notify();
  });
  // Messages keep coming while the first call is held, until one is refused: ShutDown has begun.
  FromJs link;
  link.set_op(FromJs::OPEN_LINK);
  link.mutable_open_link()->set_url("https://example.test/");
  const std::string cancelled =
      "NativeBridge has shut down. Cancelling handleMessagePbLiteWithCode call.";
  constexpr int kMostMessages = 1'000'000;
  for (int i = 0; i < kMostMessages && !Logs()->Contains(cancelled); ++i) {
    bridge_->handleMessagePbLiteWithCode(Text(link), FromJs::OPEN_LINK);
  }
  ASSERT_TRUE(Logs()->Contains(cancelled)) << "every message was let in while ShutDown waited";
  EXPECT_FALSE(shut.IsRaised());
  const size_t links = host_.calls().size();
  bridge_->handleMessagePbLiteWithCode(HandlerCall(2, proto::handlers::SEND_MESSAGE, Send()),
                                       FromJs::CALL_HANDLER);
  EXPECT_TRUE(bridge_->InitOptions(std::nullopt, std::nullopt, false, false).empty());
  release_first.Notify();
  shutting.join();
  // The first call's answer (its changes went out before it was held); nothing of the refused
  // messages.
  const std::vector<HostCall> calls = host_.calls();
  ASSERT_EQ(calls.size(), links + 1);
  EXPECT_EQ(calls.back().callback, "ToJsMessage");

  bridge_->handleMessagePbLiteWithCode(HandlerCall(3, proto::handlers::SEND_MESSAGE, Send()),
                                       FromJs::CALL_HANDLER);
  bridge_->ShutDown();
  bridge_->Dispose();
  bridge_->Dispose();
  EXPECT_EQ(host_.calls().size(), links + 1);
}

// A bridge destroyed with calls queued answers every one of them before it goes: a queued call
// may carry a user's edit, so none is dropped, and none runs on the bridge afterwards.
TEST_F(NativeBridgeTest, DestroyingTheBridgeAnswersEveryQueuedCallFirst) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    bridge_->handleMessagePbLiteWithCode(HandlerCall(i, proto::handlers::SEND_MESSAGE, Send()),
                                         FromJs::CALL_HANDLER);
  }
  bridge_.reset();
  int answers = 0;
  for (const HostCall& call : host_.calls()) answers += call.callback == "ToJsMessage";
  EXPECT_EQ(answers, kCalls);
  EXPECT_FALSE(
      Logs()->Contains("NativeBridge has shut down. Cancelling CallHandlerThreadMethod call."));
}

// Several windows' worth of calls at once, beside the start options of another window.
TEST_F(NativeBridgeTest, AnswersConcurrentCallsEachOnce) {
  constexpr size_t kThreads = 4;
  constexpr size_t kCallsEach = 10;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kCallsEach; ++i) {
        bridge_->handleMessagePbLiteWithCode(HandlerCall(static_cast<int>(t * kCallsEach + i),
                                                         proto::handlers::SEND_MESSAGE, Send()),
                                             FromJs::CALL_HANDLER);
      }
    });
  }
  EXPECT_FALSE(bridge_->InitOptions(std::nullopt, std::nullopt, false, false).empty());
  for (std::thread& thread : threads) thread.join();
  std::vector<bool> answered(kThreads * kCallsEach);
  for (const HostCall& call : host_.WaitFor("ToJsMessage", answered.size())) {
    if (call.callback != "ToJsMessage") continue;
    int id = -1;
    proto::bridge::FromJsResponse answer;
    ASSERT_TRUE(ParseAnswer(call.text, &id, &answer));
    ASSERT_TRUE(answer.call_handler().success());
    EXPECT_FALSE(answered[id]) << id;
    answered[id] = true;
  }
}

}  // namespace
}  // namespace syncer::bridge_test
