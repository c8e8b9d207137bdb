// The buffer of client metric events until the metrics loop uploads them: named events with
// string labels, recorded by the engine, and the interface's performance timings. Recording
// never waits on the network and never fails visibly: a metric with a bad name is logged and
// dropped. The buffer has no bound; it grows while the service is unreachable.
//
// Thread safety: any thread may record. One lock guards the buffer, held only to append or to
// swap the buffer out.
#ifndef SYNCER_APP_SYNC_METRICS_H_
#define SYNCER_APP_SYNC_METRICS_H_

#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace proto::api {
class RecordMetricsRequest;
}  // namespace proto::api

namespace proto::metrics {
class ClientperfMetric;
class Metric;
}  // namespace proto::metrics

namespace syncer {

// Metric names are ASCII letters, digits and underscores; anything else is logged at ERROR.
bool IsValidName(const std::string& name);

class MetricsRecorder {
 public:
  // `clock` stamps the events and must outlive this object.
  explicit MetricsRecorder(Clock* clock = Clock::Real());
  MetricsRecorder(const MetricsRecorder&) = delete;
  MetricsRecorder& operator=(const MetricsRecorder&) = delete;
  ~MetricsRecorder();

  void RecordMetric(const std::string& name);
  // The arguments travel in the map's key order.
  void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments);
  // Buffers a copy stamped with the time of this call, unless its name is not valid.
  void AddMetric(const proto::metrics::Metric& metric);
  void AddClientperfMetric(const proto::metrics::ClientperfMetric& metric);

  // Moves everything buffered into `out` (replacing what it held); true when that is anything.
  bool TakeMetrics(proto::api::RecordMetricsRequest* out);
  // Puts back an upload that failed, after what was recorded meanwhile; the events are stamped
  // again.
  void RestoreMetrics(const proto::api::RecordMetricsRequest& request);

 private:
  Clock* const clock_;

  Mutex lock_;
  std::unique_ptr<proto::api::RecordMetricsRequest> buffer_;  // Guarded by lock_.
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_METRICS_H_
