// What the loop tests share: a recording host delegate, a client of the stand-in service whose
// answers and downloads a test can shape, a store on the real leveldb over files in memory, a
// fake clock that shows when a loop reads it, and the time points of a test.
#ifndef SYNCER_APP_SYNC_LOOP_TEST_SUPPORT_H_
#define SYNCER_APP_SYNC_LOOP_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/stand_in_service.h"

namespace syncer::loop_test {

constexpr int64_t kStart = 1'700'000'000'000'000;  // Some day in 2023.

inline int64_t At(double seconds) { return kStart + static_cast<int64_t>(seconds * 1e6); }

inline std::chrono::microseconds Seconds(double seconds) {
  return std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// Records what the engine tells the host, and lets a test wait for it.
class RecordingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override {
    Lock lock(&mutex_);
    applied_.push_back({changes.data(), changes.leveldb_write_error()});
    changed_.SignalAll();
  }
  void ClientShouldSignOut(proto::api::SignOutReason_Code) override {}
  void SavingPayloadsChanged(bool saving) override {
    Lock lock(&mutex_);
    saving_.push_back(saving);
    changed_.SignalAll();
  }
  void UpdateUnsavedChanges(const UnsavedChanges& status) override {
    Lock lock(&mutex_);
    unsaved_.push_back(status);
    changed_.SignalAll();
  }

  struct Applied {
    Payload data;  // The changed objects.
    bool write_error = false;
  };
  std::vector<Applied> applied() {
    Lock lock(&mutex_);
    return applied_;
  }
  std::vector<bool> saving() {
    Lock lock(&mutex_);
    return saving_;
  }
  std::vector<UnsavedChanges> unsaved() {
    Lock lock(&mutex_);
    return unsaved_;
  }
  void AwaitApplied(size_t count) {
    Lock lock(&mutex_);
    while (applied_.size() < count) changed_.Wait();
  }
  void AwaitSaving(size_t count) {
    Lock lock(&mutex_);
    while (saving_.size() < count) changed_.Wait();
  }

 private:
  Mutex mutex_;
  CondVar changed_{&mutex_};
  std::vector<Applied> applied_;         // Guarded by mutex_.
  std::vector<bool> saving_;             // Guarded by mutex_.
  std::vector<UnsavedChanges> unsaved_;  // Guarded by mutex_.
};

// A client of the stand-in service. `on_answer` may change an answer before the caller sees
// it; the downloads, which the stand-in does not serve, go to `download_bulk` and `download_cdn`.
// Set the hooks before a loop runs.
class TestAPI final : public API {
 public:
  explicit TestAPI(testing::StandInService* service)
      : API(nullptr, "stand-in", "", ""), inner_(service->NewClient()) {}

  std::function<void(const std::string& call, google::protobuf::Message* answer)> on_answer;
  std::function<bool(const std::string& url, Payload* payload)> download_bulk;
  std::function<bool(const std::string& hash, const std::string& path)> download_cdn;

  std::unique_ptr<API> Copy() const override { return inner_->Copy(); }
  void StopAcceptingRequests() override { inner_->StopAcceptingRequests(); }
  void ResumeAcceptingRequests() override { inner_->ResumeAcceptingRequests(); }
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    inner_->FillDeviceVersion(device_version);
  }
  bool ApiCall(const std::string& name, const std::string& body,
               google::protobuf::Message* response, bool compress, int* status_code) override {
    if (!inner_->ApiCall(name, body, response, compress, status_code)) return false;
    if (on_answer) on_answer(name, response);
    return true;
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override {
    return download_bulk && download_bulk(url, payload);
  }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    return download_cdn && download_cdn(hash, path);
  }

 private:
  const std::unique_ptr<API> inner_;
};

// A user's store on the real leveldb, over files in memory whose writes a test can fail.
class TestStore {
 public:
  // `user_id` is the signed-in user; handlers that read the user's record need a real user id.
  explicit TestStore(const std::string& user_id = "user1") {
    database_.set_env(env_.get());
    EXPECT_TRUE(database_.Open(user_id, "/mem", settings::kProductionApiBaseUrl, false, true,
                               nullptr, nullptr));
  }
  Database* database() { return &database_; }
  void FailWrites(bool on) { env_->SetFault(testing::FaultInjectingEnv::kWrite, on); }
  // Moves what the store's log holds into tables, which is where reads can fail; what is written
  // after it stays in the log, whose reads never fail.
  void FlushToTables() { database_.db()->CompactAll(); }
  // Fails every read of the block of a table that holds `key`, until called with `on` false.
  void FailReadsOf(const std::string& key, bool on = true) {
    env_->SetReadFaultAtKey(key, on ? kEveryRead : 0);
  }

 private:
  static constexpr int kEveryRead = 1 << 20;

  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  Database database_;
};

// A fake clock that shows a test when another thread reads it, and which timed waits it began.
// A loop reads the time just before each pass and holds its state lock from then until the pass
// begins, so what `on_read` does there lands before the pass, and an operation of the test that
// waits for the reading reaches the loop once the pass has begun.
// Thread-safe; readings by the thread that made the clock are not counted.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(testing::FakeClock* inner) : inner_(inner) {}

  // Runs on the reading thread, at every counted reading. Set it before a loop runs.
  std::function<void()> on_read;

  int64_t NowMicros() override {
    if (std::this_thread::get_id() != owner_) {
      if (on_read) on_read();
      Lock lock(&mutex_);
      ++reads_;
      changed_.SignalAll();
    }
    return inner_->NowMicros();
  }
  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override {
    const int64_t deadline = inner_->NowMicros() + timeout.count();
    {
      Lock lock(&mutex_);
      deadlines_.push_back(deadline);
    }
    return inner_->WaitFor(cv, timeout);
  }

  // Blocks until other threads have read the time `count` times.
  void AwaitReads(int count) {
    Lock lock(&mutex_);
    while (reads_ < count) changed_.Wait();
  }
  // The deadlines of the timed waits begun so far, in order.
  std::vector<int64_t> deadlines() {
    Lock lock(&mutex_);
    return deadlines_;
  }

 private:
  testing::FakeClock* const inner_;
  const std::thread::id owner_ = std::this_thread::get_id();
  Mutex mutex_;
  CondVar changed_{&mutex_};
  int reads_ = 0;                   // Guarded by mutex_.
  std::vector<int64_t> deadlines_;  // Guarded by mutex_.
};

}  // namespace syncer::loop_test

#endif  // SYNCER_APP_SYNC_LOOP_TEST_SUPPORT_H_
