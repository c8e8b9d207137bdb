/*
 * Runs the real logging and check macros against the process-wide hub and reads the results back
 * through a capturing channel or the hub's recent messages. The hub outlives each test, so a test
 * registers its own channel and sees only what is logged afterwards. Cases that need a hub without
 * channels, or that end the process, run in a child process.
 */
#include "syncer/core/base/log.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log_hub.h"

namespace syncer {
namespace {

using ::testing::HasSubstr;

// Keeps what the hub hands it. Channels stay registered for the life of the process.
class CaptureChannel final : public Log::Channel {
 public:
  // Called under the hub's lock, so nothing in here may log.
  void AddMessage(const LogMessage& message) override {
    Lock lock(&mutex_);
    messages_.push_back(message);
  }
  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<LogMessage> messages() {
    Lock lock(&mutex_);
    return messages_;
  }

 private:
  Mutex mutex_;
  std::vector<LogMessage> messages_;
};

std::shared_ptr<CaptureChannel> AddCaptureChannel() {
  auto channel = std::make_shared<CaptureChannel>();
  Log::instance().AddChannel(channel);
  return channel;
}

// Equals the logged file only when the build maps the repository's path away.
constexpr char kThisFile[] = "syncer/core/base/log_test.cc";

TEST(LogTest, FirstMessageInstallsTheStandardErrorChannelForGood) {
  // A fresh process, so that no channel is registered yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code shows that the late channel saw only "second"; the standard-error pattern shows
  // both lines, so the automatic channel stayed after another was added.
  EXPECT_EXIT(
      {
        LOG(INFO) << "first";
        const auto channel = AddCaptureChannel();
        LOG(INFO) << "second";
        const std::vector<LogMessage> seen = channel->messages();
        std::exit(seen.size() == 1 && seen[0].message() == "second" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^\\[syncer/core/base/log_test\\.cc:[0-9]+\\] first\n"
      "\\[syncer/core/base/log_test\\.cc:[0-9]+\\] second\n$");
}

TEST(LogTest, MessagesCarryTheirLevelSourceAndTime) {
  const auto channel = AddCaptureChannel();
  const int64_t before = timestamp();
  // Must stay directly above the WARN statement, whose line it predicts.
  const int line = __LINE__ + 1;
  LOG(WARN) << "count " << 42 << ' ' << std::string("items");
  LOG(DATA) << "data";
  LOG(LOCAL_DEBUG) << "debug";
  const int64_t after = timestamp();

  const std::vector<LogMessage> seen = channel->messages();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].level(), LogMessage::WARN);
  EXPECT_EQ(seen[0].file(), kThisFile);
  EXPECT_EQ(seen[0].line(), line);
  EXPECT_THAT(seen[0].function(), HasSubstr("MessagesCarryTheirLevelSourceAndTime"));
  EXPECT_EQ(seen[0].message(), "count 42 items");
  // Both bounds are inclusive because consecutive clock readings may be equal.
  EXPECT_GE(seen[0].time(), before);
  EXPECT_LE(seen[0].time(), after);
  EXPECT_EQ(seen[1].level(), LogMessage::DATA);
  EXPECT_EQ(seen[2].level(), LogMessage::LOCAL_DEBUG);
}

TEST(LogTest, KeepsTheNewestMessagesForReadingBack) {
  // 201 messages, one more than the hub keeps: "m0" falls out along with anything earlier tests
  // logged, so the list is exactly "m200" down to "m1".
  for (int i = 0; i <= 200; ++i) LOG(INFO) << "m" << i;

  google::protobuf::RepeatedPtrField<LogMessage> all;
  Log::instance().GetRecentMessages(&all, 0);
  ASSERT_EQ(all.size(), 200);
  EXPECT_EQ(all[0].message(), "m200");
  EXPECT_EQ(all[199].message(), "m1");

  google::protobuf::RepeatedPtrField<LogMessage> two;
  Log::instance().GetRecentMessages(&two, 2);
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[1].message(), "m199");

  // What the output already holds counts toward the limit; a negative limit asks for nothing.
  Log::instance().GetRecentMessages(&two, 2);
  EXPECT_EQ(two.size(), 2);
  google::protobuf::RepeatedPtrField<LogMessage> none;
  Log::instance().GetRecentMessages(&none, -1);
  EXPECT_EQ(none.size(), 0);
}

TEST(LogTest, CheckLogsItsConditionThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the child may print this one line and nothing else.
  EXPECT_DEATH(CHECK(1 + 1 == 3),
               "^\\[syncer/core/base/log_test\\.cc:[0-9]+\\] CHECK failed: 1 \\+ 1 == 3\n$");

  const auto channel = AddCaptureChannel();
  CHECK(1 + 1 == 2);
  EXPECT_TRUE(channel->messages().empty());
}

// The macro returns false from the function around it, which a test body, returning void, cannot
// do.
bool AcceptPositive(int value) {
  CHECK_OR_RETURN_FALSE(value > 0);
  return true;
}

TEST(LogTest, ReturningCheckLogsTheSameLineAndReturnsFalse) {
  const auto channel = AddCaptureChannel();
  EXPECT_TRUE(AcceptPositive(1));
  EXPECT_TRUE(channel->messages().empty());

  EXPECT_FALSE(AcceptPositive(0));
  const std::vector<LogMessage> seen = channel->messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level(), LogMessage::ERROR);
  EXPECT_EQ(seen[0].message(), "CHECK failed: value > 0");
  EXPECT_EQ(seen[0].file(), kThisFile);
  // The parameter list appears because the macro records the full signature, not just the name.
  EXPECT_THAT(seen[0].function(), HasSubstr("AcceptPositive(int)"));
}

}  // namespace
}  // namespace syncer
