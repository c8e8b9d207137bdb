/*
 * Runs each fetch on its own thread and lets callers with the same key share it. A caller joins
 * through the registry, waits on the request for a stage, and must then leave, since stopping
 * waits until the count of callers is zero. Run reports progress with Reach, and its return sets
 * the done flag that ends the remaining waits and lets the registry join the thread.
 */
#include "syncer/app/sync/request_registry.h"

#include <chrono>
#include <utility>

#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/log.h"

namespace syncer {

FetchRequest::FetchRequest(const FetchContext& context) : context_(context) {}

FetchRequest::~FetchRequest() = default;

bool FetchRequest::Wait(int32_t stage, double timeout) {
  Lock lock(&mutex_);
  WaitForCondition(clock(), &cv_, WaitTimeFromSeconds(timeout),
                   [&] { return stage_ >= stage || done_; });
  // Also taken when Run ended early: a caller waiting for stage 3 on a request that finished at
  // stage 2 fails without using up its time-out. The flag is shared and never reset, so later
  // waits on this request return false too.
  if (stage_ < stage) {
    failed_ = true;
    RecordTimeout();
  }
  return !failed_;
}

bool FetchRequest::done() {
  Lock lock(&mutex_);
  return done_;
}

void FetchRequest::MarkFailed() {
  Lock lock(&mutex_);
  failed_ = true;
}

bool FetchRequest::DropIfStopRequested() {
  Lock lock(&mutex_);
  if (!stop_requested_) return false;
  failed_ = true;
  return true;
}

void FetchRequest::Reach(int32_t stage) {
  Lock lock(&mutex_);
  // Stages never go back: reaching 2 after 3 changes nothing.
  if (stage_ >= stage) return;
  stage_ = stage;
  cv_.SignalAll();
}

void FetchRequest::Start() {
  const bool started = thread_.Start([this] {
    Run();
    Lock lock(&mutex_);
    done_ = true;
    cv_.SignalAll();
  });
  // No thread will set the done flag, so it is set here; otherwise AwaitDoneAndJoin would block
  // forever.
  if (started) return;
  Lock lock(&mutex_);
  failed_ = true;
  done_ = true;
  cv_.SignalAll();
}

void FetchRequest::RequestStop() {
  Lock lock(&mutex_);
  // Wait does not test this flag, so callers stay until Run returns or their time-out passes.
  stop_requested_ = true;
  cv_.SignalAll();
}

void FetchRequest::AwaitDoneAndJoin() {
  {
    Lock lock(&mutex_);
    while (!done_) cv_.Wait();
  }
  thread_.Join();
}

RequestRegistry::RequestRegistry(MetricsRecorder* metrics, std::string startup_metric)
    : metrics_(metrics), startup_metric_(std::move(startup_metric)) {}

RequestRegistry::~RequestRegistry() { Stop(); }

std::shared_ptr<FetchRequest> RequestRegistry::Join(const std::string& key, const Factory& make) {
  Lock lock(&mutex_);
  if (stopped_) return nullptr;
  ++waiters_;
  std::shared_ptr<FetchRequest>& request = requests_[key];
  if (request == nullptr) {
    request = make();
    request->Start();
  }
  return request;
}

void RequestRegistry::Leave() {
  Lock lock(&mutex_);
  --waiters_;
  cv_.SignalAll();
  RemoveFinishedRequests();
}

void RequestRegistry::Stop() {
  Lock lock(&mutex_);
  stopped_ = true;
  for (const auto& [key, request] : requests_) request->RequestStop();
  // The callers leave once their requests end; while this waits, they can take the lock.
  while (waiters_ != 0) cv_.Wait();
  // No caller is left and none can come, so only this thread touches the registry now.
  for (const auto& [key, request] : requests_) request->AwaitDoneAndJoin();
  requests_.clear();
}

void RequestRegistry::RecordStartupMetric() {
  Lock lock(&mutex_);
  if (!stopped_) return;
  stopped_ = false;
  if (!requests_.empty()) {
    metrics_->RecordMetric(startup_metric_, {{"size", std::to_string(requests_.size())}});
  }
}

void RequestRegistry::RemoveFinishedRequests() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second->done()) {
      it->second->AwaitDoneAndJoin();
      // Other callers may still hold this request; their shared pointers keep it alive, while a
      // new caller with the key starts a fresh one.
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace syncer
