#include "syncer/app/sync/updater.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "proto/api.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"

namespace syncer {

namespace {

// A batch that waits for a running update starts at the latest this long after it began, so
// that requests arriving meanwhile share one call without waiting for a slow one to end.
constexpr int64_t kUpdateSpacingMicros = 1'000'000;

}  // namespace

UpdaterImpl::UpdaterImpl(API* api, Database* database, ResponseApplier* applier,
                         MetricsRecorder* metrics, Clock* clock)
    : api_(api), database_(database), applier_(applier), metrics_(metrics), clock_(clock) {}

UpdaterImpl::~UpdaterImpl() {
  {
    Lock lock(&lock_);
    shutting_down_ = true;
  }
  Pause();
  Lock lock(&lock_);
  while (resume_waiters_ != 0 || pausing_) changed_.Wait();
  JoinEndedThreads();
  CHECK(threads_.empty());
}

void UpdaterImpl::Resume() {
  Lock lock(&lock_);
  if (!paused_ && !pausing_ && !shutting_down_) return;
  ++resume_waiters_;
  while (pausing_) changed_.Wait();
  if (!shutting_down_) paused_ = false;
  --resume_waiters_;
  changed_.SignalAll();
}

void UpdaterImpl::Pause() {
  Lock lock(&lock_);
  if (paused_) return;
  pausing_ = true;
  changed_.SignalAll();  // Threads waiting to start give up at once.
  while (live_threads_ != 0) changed_.Wait();
  pausing_ = false;
  paused_ = true;
  changed_.SignalAll();
  JoinEndedThreads();
}

bool UpdaterImpl::RequestUpdate(const std::set<std::string>& /*ids*/, float timeout) {
  Lock lock(&lock_);
  if (pausing_ || paused_) return false;
  JoinEndedThreads();
  const int id = next_request_id_++;
  if (outstanding_.empty()) {
    // No thread is waiting to claim requests: start one.
    const int64_t not_before = active_updates_ != 0 ? last_update_start_ + kUpdateSpacingMicros : 0;
    const int serial = next_thread_serial_++;
    auto thread = std::make_unique<JoinableThread>();
    if (!thread->Start([this, serial, not_before] { RunUpdate(serial, not_before); })) {
      return false;
    }
    ++live_threads_;
    threads_[serial] = std::move(thread);
  }
  outstanding_.insert(id);
  std::optional<bool>& result = results_[id];
  WaitForCondition(clock_, &changed_, WaitTimeFromSeconds(timeout),
                   [&] { return result.has_value(); });
  const bool outcome = result.value_or(false);
  results_.erase(id);
  return outcome;
}

void UpdaterImpl::RunUpdate(int serial, int64_t not_before) {
  Lock lock(&lock_);
  // The spacing is never longer than itself, even when the system's time was set back since the
  // running update began.
  const int64_t spacing =
      std::clamp<int64_t>(not_before - clock_->NowMicros(), 0, kUpdateSpacingMicros);
  WaitForCondition(clock_, &changed_, std::chrono::microseconds(spacing),
                   [&] { return active_updates_ == 0 || pausing_; });
  std::set<int> batch;
  batch.swap(outstanding_);
  bool outcome = false;
  if (!pausing_) {
    ++active_updates_;
    last_update_start_ = clock_->NowMicros();
    lock_.Unlock();
    outcome = FetchPages();
    lock_.Lock();
    --active_updates_;
  }
  for (const int id : batch) {
    const auto waiting = results_.find(id);
    if (waiting != results_.end()) waiting->second = outcome;
  }
  --live_threads_;
  ended_threads_.push_back(serial);
  changed_.SignalAll();
}

bool UpdaterImpl::FetchPages() {
  proto::api::UpdateRequest request;
  if (!database_->FillUpdateRequest(&request)) {
    // Without its checkpoint the request would ask for every update from the beginning.
    metrics_->RecordMetric("update_failure");
    return false;
  }
  for (;;) {
    proto::api::SyncerResponse response;
    const bool answered = request.checkpoint_usec() > 0 ? api_->Update(request, &response)
                                                        : api_->ZeroUpdate(request, &response);
    if (!answered) {
      metrics_->RecordMetric("update_failure");
      return false;
    }
    {
      Lock lock(&lock_);
      if (pausing_) return false;
    }
    Changes changes(Source_Type_PARTIAL);
    changes.set_cache_policy(CachePolicy::kAllButSections);
    const bool applied =
        applier_->UpdateFromNetwork(response, Source_Type_PARTIAL, "", {}, &changes);
    // A page that could not be stored is a failed update, however the server answered.
    if (changes.leveldb_write_error()) {
      LOG(ERROR) << "Could not store an update page";
      metrics_->RecordMetric("update_failure");
      return false;
    }
    if (!response.more_data()) {
      metrics_->RecordMetric("update_complete");
      return applied;
    }
  }
}

void UpdaterImpl::JoinEndedThreads() {
  for (const int serial : ended_threads_) {
    const auto thread = threads_.find(serial);
    thread->second->Join();
    threads_.erase(thread);
  }
  ended_threads_.clear();
}

}  // namespace syncer
