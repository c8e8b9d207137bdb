// Helpers of the records tests: a real leveldb store in memory, and the log lines of one test.
#ifndef SYNCER_CORE_RECORDS_TEST_UTIL_H_
#define SYNCER_CORE_RECORDS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/write_batch.h"
#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/log_hub.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "testing/fault_env.h"

namespace syncer::records_test {

// Collects the messages logged while it is registered. Channels stay registered for the life
// of the process, so a finished capture only stops collecting.
class LogCapture {
 public:
  LogCapture() : channel_(std::make_shared<Channel>()) {
    // The hub adds its standard-error channel only when it has none at the first message; log
    // once before the first capture, so that other tests still find their lines there.
    static const bool kStderrKept = [] {
      LOG(INFO) << "Capturing log messages";
      return true;
    }();
    (void)kStderrKept;
    Log::instance().AddChannel(channel_);
  }
  ~LogCapture() { channel_->Stop(); }

  std::vector<std::string> Lines(LogMessage::Level level) const {
    std::vector<std::string> lines;
    for (const LogMessage& message : channel_->messages()) {
      if (message.level() == level) lines.push_back(message.message());
    }
    return lines;
  }
  std::vector<LogMessage> Messages() const { return channel_->messages(); }

 private:
  class Channel final : public Log::Channel {
   public:
    void AddMessage(const LogMessage& message) override {
      Lock lock(&mutex_);
      if (active_) messages_.push_back(message);
    }
    std::vector<LogMessage> messages() {
      Lock lock(&mutex_);
      return messages_;
    }
    void Stop() {
      Lock lock(&mutex_);
      active_ = false;
    }

   private:
    Mutex mutex_;
    bool active_ = true;
    std::vector<LogMessage> messages_;
  };

  std::shared_ptr<Channel> channel_;
};

// A store over an in-memory file system that can be made to fail.
class TestStore {
 public:
  TestStore() : env_(testing::FaultInjectingEnv::InMemory()) {
    db::Options options;
    options.set_create_if_missing(true);
    options.set_env(env_.get());
    // As the engine counts them: every test of a store's writes then also tries the reads that
    // the count skips.
    options.set_counted_spaces({std::begin(kCountedSpaces), std::end(kCountedSpaces)});
    const leveldb::Status status = db::DB::Open(options, "/store", &db_);
    EXPECT_TRUE(status.ok()) << status.ToString();
  }

  db::DB* db() const { return db_.get(); }
  testing::FaultInjectingEnv* env() const { return env_.get(); }

  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_->Put(db::WriteOptions(), key, value).ok());
  }
  void Commit(leveldb::WriteBatch* batch) {
    ASSERT_TRUE(db_->Write(db::WriteOptions(), batch).ok());
  }
  // Moves what was written from the memory table into table files, where reads fail under an
  // injected read fault.
  void Flush() {
    // Reopening writes the log into a table.
    db_.reset();
    db::Options options;
    options.set_env(env_.get());
    options.set_counted_spaces({std::begin(kCountedSpaces), std::end(kCountedSpaces)});
    ASSERT_TRUE(db::DB::Open(options, "/store", &db_).ok());
  }

 private:
  std::unique_ptr<testing::FaultInjectingEnv> env_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace syncer::records_test

#endif  // SYNCER_CORE_RECORDS_TEST_UTIL_H_
