#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log_hub.h"

namespace syncer::testing {

// Keeps the text of every log message from its creation on. The log hub keeps its channels for
// the life of the process, so a test makes one and clears it rather than making more.
// Thread-safe.
class LogCapture final : public Log::Channel {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    Log::instance().AddChannel(capture);
    return capture;
  }

  void AddMessage(const LogMessage& message) override {
    Lock lock(&mutex_);
    texts_.push_back(message.message());
  }

  std::vector<std::string> texts() {
    Lock lock(&mutex_);
    return texts_;
  }

  bool Contains(const std::string& part) {
    Lock lock(&mutex_);
    for (const std::string& text : texts_) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  void Clear() {
    Lock lock(&mutex_);
    texts_.clear();
  }

 private:
  Mutex mutex_;
  std::vector<std::string> texts_;  // Guarded by mutex_.
};

}  // namespace syncer::testing

#endif  // TESTING_LOG_CAPTURE_H_
