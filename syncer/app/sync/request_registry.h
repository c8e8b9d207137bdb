// What the on-demand fetchers (the partial handler and the object loader) share: a request that
// runs on a thread of its own and moves through stages as its pages are stored, callers that wait
// for a stage with a time-out, and a registry of the requests in progress by key, so that a second
// caller with the same key waits on the running request instead of starting another. The registry
// can be stopped (it refuses new callers, asks every request to end, and joins their threads) and
// started again.
//
// Threads: every request thread is joined by the registry that started it, when its request is
// removed or at Stop; none outlives the registry.
#ifndef SYNCER_APP_SYNC_REQUEST_REGISTRY_H_
#define SYNCER_APP_SYNC_REQUEST_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "syncer/app/sync/joinable_thread.h"

namespace syncer {

class API;
class Database;
class MetricsRecorder;
class ResponseApplier;

// What a fetcher's requests call the server with, store into, record to and time by. None is
// owned; all must outlive the fetcher.
struct FetchContext {
  API* api;
  Database* database;
  ResponseApplier* applier;
  MetricsRecorder* metrics;
  Clock* clock;
};

// One request of a RequestRegistry. The subclass's Run fetches and stores the pages; the base
// keeps the stage, the failure and stop flags, and the waiting.
//
// Thread safety: Wait, done and the registry's calls may come from any thread; Run runs on the
// request's own thread. mutex_ guards the state below and whatever the subclass adds to it.
class FetchRequest {
 public:
  // The stages, as the interface numbers them.
  static constexpr int32_t kStarted = 1;
  static constexpr int32_t kFirstPageStored = 2;  // More pages follow.
  static constexpr int32_t kComplete = 3;

  // The context's clock times the waits.
  explicit FetchRequest(const FetchContext& context);
  virtual ~FetchRequest();
  FetchRequest(const FetchRequest&) = delete;
  FetchRequest& operator=(const FetchRequest&) = delete;

  // Waits until the request reaches `stage`, ends, or `timeout` seconds pass (no wait at all for
  // 0 or less). A caller that leaves before its stage marks the request failed and records the
  // subclass's time-out metric. True unless the request failed.
  bool Wait(int32_t stage, double timeout);
  bool done();

 protected:
  // The body: fetches and stores pages until the last one, a failure or a stop.
  virtual void Run() = 0;
  // Records that a caller left before its stage. Called with mutex_ held.
  virtual void RecordTimeout() = 0;

  API* api() const { return context_.api; }
  Database* database() const { return context_.database; }
  ResponseApplier* applier() const { return context_.applier; }
  MetricsRecorder* metrics() const { return context_.metrics; }
  Clock* clock() const { return context_.clock; }

  // For Run, each taking mutex_.
  void MarkFailed();
  // When a stop was asked for, marks the request failed and returns true: the answer in hand is
  // to be dropped.
  bool DropIfStopRequested();
  // Moves the stage forward to `stage` and wakes the callers.
  void Reach(int32_t stage);

  Mutex mutex_;
  CondVar cv_{&mutex_};  // Signalled on every change of the state below.

 private:
  friend class RequestRegistry;

  // Starts Run on the request's thread; when that fails, the request ends at once, failed.
  void Start();
  // Asks Run to drop its next answer and end; does not wait.
  void RequestStop();
  // Waits for Run to end, then joins its thread. Only the registry calls it, under its lock.
  void AwaitDoneAndJoin();

  const FetchContext context_;
  JoinableThread thread_;  // Started and joined by the registry.

  // Guarded by mutex_.
  bool done_ = false;            // Run has returned.
  bool failed_ = false;          // The call failed, the request was stopped, or a caller gave up.
  bool stop_requested_ = false;  // RequestStop has been called.
  int32_t stage_ = kStarted;
};

// The requests in progress by key, the callers waiting on them, and the stopped state.
// Thread-safe. Lock order: the registry's lock before a request's; a request's thread never takes
// the registry's lock.
class RequestRegistry {
 public:
  using Factory = std::function<std::shared_ptr<FetchRequest>()>;

  // `startup_metric` is recorded by RecordStartupMetric. `metrics` must outlive the registry.
  RequestRegistry(MetricsRecorder* metrics, std::string startup_metric);
  // Stops, so that no request thread outlives the registry.
  ~RequestRegistry();
  RequestRegistry(const RequestRegistry&) = delete;
  RequestRegistry& operator=(const RequestRegistry&) = delete;

  // Joins the request registered under `key`, or registers and starts the one that `make`
  // creates, and counts the caller as waiting. Null, with nothing done, while stopped. A caller
  // that got a request calls Leave when it is done with it.
  std::shared_ptr<FetchRequest> Join(const std::string& key, const Factory& make);
  // The caller is no longer waiting; requests that are done are removed and their threads joined.
  void Leave();

  // Refuses new callers, asks every request to end (each notices after its server call in
  // flight returns), waits for the waiting callers to leave, and joins every request thread.
  // The registry is empty afterwards.
  void Stop();
  // Accepts callers again after Stop, recording the start-up metric with the number of requests
  // still registered when there are any.
  void RecordStartupMetric();

 private:
  // Removes the requests that are done, joining their threads. Called with mutex_ held.
  void RemoveFinishedRequests();

  MetricsRecorder* const metrics_;
  const std::string startup_metric_;

  Mutex mutex_;
  CondVar cv_{&mutex_};  // Signalled whenever a caller leaves.
  // Guarded by mutex_.
  std::map<std::string, std::shared_ptr<FetchRequest>> requests_;
  int32_t waiters_ = 0;
  bool stopped_ = false;
};

// What the partial handler and the object loader are built on: the context their requests use and
// the registry of those requests. Thread-safe.
class OnDemandFetcher {
 public:
  OnDemandFetcher(const OnDemandFetcher&) = delete;
  OnDemandFetcher& operator=(const OnDemandFetcher&) = delete;

  // Drops the answers still to come, waits for the requests and their callers, and refuses
  // callers until RecordStartupMetric.
  void Stop() { registry_.Stop(); }
  void RecordStartupMetric() { registry_.RecordStartupMetric(); }

 protected:
  OnDemandFetcher(const FetchContext& context, std::string startup_metric)
      : context_(context), registry_(context.metrics, std::move(startup_metric)) {}
  ~OnDemandFetcher() = default;

  const FetchContext context_;
  // Last, so that it stops the request threads before anything they use goes.
  RequestRegistry registry_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_REQUEST_REGISTRY_H_
