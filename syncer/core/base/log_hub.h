#ifndef SYNCER_CORE_BASE_LOG_HUB_H_
#define SYNCER_CORE_BASE_LOG_HUB_H_

#include <deque>
#include <memory>
#include <vector>

#include "platform/mutex.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace syncer {

class LogMessage;

// The process-wide log hub. It keeps the most recent messages for the interface to read back and
// hands every message, at once and in order, to each registered channel. Created on first use and
// never destroyed. Thread-safe: one lock serialises everything, channels are called under it, and
// it is the innermost lock of the engine, so a channel must not log or take an engine lock.
class Log {
 public:
  // A sink of messages, such as the console or a file.
  class Channel {
   public:
    virtual ~Channel() = default;
    virtual void AddMessage(const LogMessage& message) = 0;
  };

  // How many messages the hub keeps for GetRecentMessages.
  static constexpr size_t kRecentMessages = 200;

  static Log& instance();

  // Channels are kept for the life of the process. When a message arrives before any channel is
  // registered, the hub registers a standard-error channel first, and it stays.
  void AddChannel(std::shared_ptr<Channel> channel);

  void AddMessage(const LogMessage& message);

  // Appends the recent messages to `out`, newest first, until `out` holds `max_count` messages
  // (counting what it held before) or none are left. A `max_count` of 0 means all of them.
  void GetRecentMessages(google::protobuf::RepeatedPtrField<LogMessage>* out, int max_count);

 private:
  Log() = default;

  Mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;    // Guarded by mutex_.
  std::deque<std::shared_ptr<LogMessage>> messages_;  // Newest first. Guarded by mutex_.
};

// Writes "[file:line] message" and a line end to standard error.
class StderrLogChannel final : public Log::Channel {
 public:
  void AddMessage(const LogMessage& message) override;
};

}  // namespace syncer

#endif  // SYNCER_CORE_BASE_LOG_HUB_H_
