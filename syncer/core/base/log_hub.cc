/*
 * Turns each finished log statement into a LogMessage, puts it at the front of a bounded list and
 * passes it to every channel before the statement returns. Storing, delivery and reading back
 * share one lock, so all channels see the same order.
 */
#include "syncer/core/base/log_hub.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"

namespace syncer {

// Levels are converted by number when a message is built, so enums that drift apart must stop the
// build.
static_assert(static_cast<int>(LogLevel::DATA) == LogMessage::DATA);
static_assert(static_cast<int>(LogLevel::INFO) == LogMessage::INFO);
static_assert(static_cast<int>(LogLevel::WARN) == LogMessage::WARN);
static_assert(static_cast<int>(LogLevel::ERROR) == LogMessage::ERROR);
static_assert(static_cast<int>(LogLevel::LOCAL_DEBUG) == LogMessage::LOCAL_DEBUG);

Log& Log::instance() {
  // Never deleted, so code that logs during static destruction still finds a hub.
  static Log* const log = new Log();
  return *log;
}

void Log::AddChannel(std::shared_ptr<Channel> channel) {
  Lock lock(&mutex_);
  channels_.push_back(std::move(channel));
}

void Log::AddMessage(const LogMessage& message) {
  Lock lock(&mutex_);
  if (channels_.empty()) channels_.push_back(std::make_shared<StderrLogChannel>());
  messages_.push_front(std::make_shared<LogMessage>(message));
  while (messages_.size() > kRecentMessages) messages_.pop_back();
  for (const std::shared_ptr<Channel>& channel : channels_) channel->AddMessage(message);
}

void Log::GetRecentMessages(google::protobuf::RepeatedPtrField<LogMessage>* out, int max_count) {
  if (max_count < 0) return;  // The count comes from the interface; a negative one asks for none.
  Lock lock(&mutex_);
  // Negative counts have returned already, so the cast cannot wrap into a huge limit.
  const size_t limit = max_count == 0 ? messages_.size() : static_cast<size_t>(max_count);
  for (const std::shared_ptr<LogMessage>& message : messages_) {
    if (static_cast<size_t>(out->size()) >= limit) break;
    *out->Add() = *message;
  }
}

void StderrLogChannel::AddMessage(const LogMessage& message) {
  const std::string line =
      "[" + message.file() + ":" + std::to_string(message.line()) + "] " + message.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // A failed CHECK aborts right after logging, and abort need not flush stdio buffers.
  std::fflush(stderr);
}

namespace internal {

void LogStreamLine::operator=(const LogStream& stream) {
  LogMessage message;
  message.set_level(static_cast<LogMessage::Level>(stream.level()));
  message.set_file(stream.file());
  message.set_line(stream.line());
  message.set_function(stream.function());
  message.set_message(stream.text());
  // Taken before the hub's lock, so messages from two threads may be stored slightly out of time
  // order.
  message.set_time(timestamp());
  Log::instance().AddMessage(message);
}

}  // namespace internal
}  // namespace syncer
