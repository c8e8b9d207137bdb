/*
 * Named events reach the buffer through AddMetric, which checks the name and stamps a copy;
 * performance timings are appended unchecked and keep the data they came with. An uploader empties
 * the buffer with TakeMetrics and, if the upload fails, passes the same request to RestoreMetrics.
 * That goes back through the two add methods, so restored events join the end of the buffer.
 */
#include "syncer/app/sync/metrics.h"

#include <utility>

#include "proto/api.pb.h"
#include "proto/metrics.pb.h"
#include "re2/re2.h"
#include "syncer/core/base/log.h"

namespace syncer {

bool IsValidName(const std::string& name) {
  // Looks for one character outside the set, so an empty name, which has none, passes.
  static const RE2 kIllegal("[^a-zA-Z0-9_]");
  if (RE2::PartialMatch(name, kIllegal)) {
    LOG(ERROR) << "Illegal character in metric name: " << name;
    return false;
  }
  return true;
}

MetricsRecorder::MetricsRecorder(Clock* clock)
    : clock_(clock), buffer_(std::make_unique<proto::api::RecordMetricsRequest>()) {}

MetricsRecorder::~MetricsRecorder() = default;

void MetricsRecorder::RecordMetric(const std::string& name) {
  static const std::map<std::string, std::string> kNoArguments;
  RecordMetric(name, kNoArguments);
}

void MetricsRecorder::RecordMetric(const std::string& name,
                                   const std::map<std::string, std::string>& arguments) {
  proto::metrics::Metric metric;
  metric.set_name(name);
  for (const auto& [key, value] : arguments) {
    proto::metrics::Metric_Argument* argument = metric.add_arguments();
    argument->set_name(key);
    argument->set_value(value);
  }
  AddMetric(metric);
}

void MetricsRecorder::AddMetric(const proto::metrics::Metric& metric) {
  if (!IsValidName(metric.name())) return;
  Lock lock(&lock_);
  proto::metrics::Metric* buffered = buffer_->add_metrics();
  buffered->CopyFrom(metric);
  // Must follow the copy, which brings along any stamp the caller had set.
  buffered->set_client_usec(clock_->NowMicros());
}

void MetricsRecorder::AddClientperfMetric(const proto::metrics::ClientperfMetric& metric) {
  Lock lock(&lock_);
  buffer_->add_clientperf_metrics()->CopyFrom(metric);
}

bool MetricsRecorder::TakeMetrics(proto::api::RecordMetricsRequest* out) {
  Lock lock(&lock_);
  out->Swap(buffer_.get());
  // The swap left the old contents of `out` in the buffer; uncleared, they would go out with the
  // next take.
  buffer_->Clear();
  return out->metrics_size() > 0 || out->clientperf_metrics_size() > 0;
}

void MetricsRecorder::RestoreMetrics(const proto::api::RecordMetricsRequest& request) {
  // Each add takes the lock by itself, so events from other threads can land between the restored
  // ones.
  for (const proto::metrics::Metric& metric : request.metrics()) AddMetric(metric);
  for (const proto::metrics::ClientperfMetric& metric : request.clientperf_metrics()) {
    AddClientperfMetric(metric);
  }
}

}  // namespace syncer
