// What the tests of the checksum loop, the updater, the partial handler and the object loader
// share: a user's store on disk whose writes can be made to fail, an applier that stores answers
// as the application does, a client that can stretch answers into pages and remembers what it
// sent, and the metrics recorded.
#ifndef SYNCER_APP_SYNC_FETCH_TEST_UTIL_H_
#define SYNCER_APP_SYNC_FETCH_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "proto/api.pb.h"
#include "proto/metrics.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "testing/event.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/recorded_metrics.h"
#include "testing/stand_in_service.h"

namespace syncer::testing {

// A user's store in a folder of its own, removed with it.
class TestStore {
 public:
  explicit TestStore(Clock* clock = Clock::Real())
      : path_(std::filesystem::temp_directory_path() / ("orva-fetch-" + ID::RandomHex128())),
        env_(leveldb::Env::Default()),
        database_(std::make_unique<Database>(std::nullopt, clock)) {
    std::filesystem::create_directories(path_);
    database_->set_env(&env_);
    database_->Open("user1", path_.string(), settings::kProductionApiBaseUrl, false, true, nullptr,
                    nullptr);
  }
  ~TestStore() {
    database_.reset();
    std::filesystem::remove_all(path_);
  }

  Database* database() const { return database_.get(); }
  // From now on every store write fails, or, with false, succeeds again.
  void FailWrites(bool on = true) { env_.SetFault(FaultInjectingEnv::kWrite, on); }

 private:
  const std::filesystem::path path_;
  FaultInjectingEnv env_;
  std::unique_ptr<Database> database_;
};

// Stores answers straight into the database, and counts them. Thread-safe.
class StoreApplier final : public ResponseApplier {
 public:
  explicit StoreApplier(Database* database) : database_(database) {}

  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                         const std::string& object_id, const GroupSequences& shown,
                         Changes* changes) override {
    const bool stored = database_->ApplySyncerResponse(response, changes, source, shown);
    Lock lock(&mutex_);
    ++applied_;
    changed_.SignalAll();
    return stored;
  }

  // Blocks until `count` answers have been stored or refused.
  void AwaitApplied(int count) {
    Lock lock(&mutex_);
    while (applied_ < count) changed_.Wait();
  }

  int applied() {
    Lock lock(&mutex_);
    return applied_;
  }

 private:
  Database* const database_;
  Mutex mutex_;
  CondVar changed_{&mutex_};
  int applied_ = 0;  // Guarded by mutex_.
};

// A client over another that remembers the calls it made, can mark answers as pages with more to
// come, and can reshape answers into what the stand-in service never sends. Thread-safe.
class RecordingApi final : public API {
 public:
  explicit RecordingApi(std::unique_ptr<API> inner)
      : API(nullptr, "", "", ""), inner_(std::move(inner)) {}

  // The next `count` answers of `call` say that the server has more.
  void AddMorePages(const std::string& call, int count) {
    Lock lock(&mutex_);
    more_pages_[call] += count;
  }

  // The next answer of `call` that arrives goes through `reshape` before the caller sees it;
  // reshapes queue up in order.
  void Reshape(const std::string& call,
               std::function<void(proto::api::SyncerResponse* answer)> reshape) {
    Lock lock(&mutex_);
    reshapes_[call].push_back(std::move(reshape));
  }

  // The bodies sent, in order, by call name.
  std::vector<std::string> bodies(const std::string& call) {
    Lock lock(&mutex_);
    return bodies_[call];
  }

  std::unique_ptr<API> Copy() const override { return inner_->Copy(); }
  void StopAcceptingRequests() override { inner_->StopAcceptingRequests(); }
  void ResumeAcceptingRequests() override { inner_->ResumeAcceptingRequests(); }
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    inner_->FillDeviceVersion(device_version);
  }
  bool ApiCall(const std::string& name, const std::string& body,
               google::protobuf::Message* response, bool compress, int* status_code) override {
    {
      Lock lock(&mutex_);
      bodies_[name].push_back(body);
    }
    if (!inner_->ApiCall(name, body, response, compress, status_code)) return false;
    if (auto reshape = TakeReshape(name)) {
      if (auto* syncer_response = dynamic_cast<proto::api::SyncerResponse*>(response))
        reshape(syncer_response);
    }
    if (!TakeMorePage(name)) return true;
    if (auto* syncer_response = dynamic_cast<proto::api::SyncerResponse*>(response)) {
      syncer_response->set_more_data(true);
    } else if (auto* object = dynamic_cast<proto::api::ObjectResponse*>(response)) {
      object->mutable_syncer_response()->set_more_data(true);
    }
    return true;
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override { return false; }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    return false;
  }

 private:
  bool TakeMorePage(const std::string& call) {
    Lock lock(&mutex_);
    int& left = more_pages_[call];
    if (left == 0) return false;
    --left;
    return true;
  }

  std::function<void(proto::api::SyncerResponse*)> TakeReshape(const std::string& call) {
    Lock lock(&mutex_);
    auto& queued = reshapes_[call];
    if (queued.empty()) return nullptr;
    auto reshape = std::move(queued.front());
    queued.pop_front();
    return reshape;
  }

  const std::unique_ptr<API> inner_;
  Mutex mutex_;
  std::map<std::string, int> more_pages_;                   // Guarded by mutex_.
  std::map<std::string, std::vector<std::string>> bodies_;  // Guarded by mutex_.
  // Guarded by mutex_.
  std::map<std::string, std::deque<std::function<void(proto::api::SyncerResponse*)>>> reshapes_;
};

// A clock that asks `probe` once, on the reading's thread, at its reading numbered `stamp`, and
// keeps the answer. Given to a metrics recorder, it asks at the moment a given metric is stamped:
// whether a caller released by that moment would find the metric recorded.
class ProbeAtStamp final : public Clock {
 public:
  ProbeAtStamp(Clock* inner, int stamp, std::function<bool()> probe)
      : inner_(inner), stamp_(stamp), probe_(std::move(probe)) {}

  int64_t NowMicros() override {
    if (++readings_ == stamp_) {
      answer_ = probe_();
      asked_.Notify();
    }
    return inner_->NowMicros();
  }
  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override {
    return inner_->WaitFor(cv, timeout);
  }

  // Blocks until the probe has been asked; then returns its answer.
  bool AwaitAnswer() {
    asked_.Wait();
    return answer_;
  }

 private:
  Clock* const inner_;
  const int stamp_;
  const std::function<bool()> probe_;
  std::atomic<int> readings_{0};
  bool answer_ = false;  // Written before asked_ is raised, read after.
  Event asked_;
};

inline std::vector<std::string> TakeMetricNames(MetricsRecorder* recorder) {
  std::vector<std::string> names;
  for (const RecordedMetric& metric : TakeMetrics(recorder)) names.push_back(metric.name);
  return names;
}

// The start time of the fetchers' tests.
// A call made on a thread of its own while the test steps the fake clock. Await takes its result,
// waiting up to a minute of real time; a call still asleep then (it went back to sleep on the fake
// clock when its wait should have ended) is freed by moving that clock a day on, so that the test
// fails instead of hanging.
class CallOnThread {
 public:
  CallOnThread(FakeClock* clock, std::function<bool()> call)
      : clock_(clock), result_(std::async(std::launch::async, std::move(call))) {}
  ~CallOnThread() { Await(); }

  // The call's result; nullopt when it had not returned within the minute.
  std::optional<bool> Await() {
    if (!result_.valid()) return taken_;
    if (result_.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      clock_->Advance(std::chrono::hours(24));
      result_.get();
      return std::nullopt;
    }
    taken_ = result_.get();
    return taken_;
  }

 private:
  FakeClock* const clock_;
  std::future<bool> result_;
  std::optional<bool> taken_;
};

constexpr int64_t kFetchTestStart = 1'700'000'000'000'000;

// What the tests of the updater, the partial handler and the object loader share: a fake clock,
// the stand-in service behind a recording client, a store that applies answers, and a recorder.
// A test declares the component it tests after these.
class FetchTest : public ::testing::Test {
 protected:
  bool Stored(const std::string& id) {
    Thread thread;
    return store_.database()->LoadObject(id, &thread, false);
  }

  FakeClock clock_{kFetchTestStart};
  StandInService service_;
  TestStore store_{&clock_};
  std::unique_ptr<RecordingApi> client_ = std::make_unique<RecordingApi>(service_.NewClient());
  StoreApplier applier_{store_.database()};
  MetricsRecorder metrics_{&clock_};
};

}  // namespace syncer::testing

#endif  // SYNCER_APP_SYNC_FETCH_TEST_UTIL_H_
