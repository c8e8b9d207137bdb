// The metrics that a recorder buffered, in a form a test can compare.
#ifndef TESTING_RECORDED_METRICS_H_
#define TESTING_RECORDED_METRICS_H_

#include <map>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "proto/metrics.pb.h"
#include "syncer/app/sync/metrics.h"

namespace syncer::testing {

struct RecordedMetric {
  std::string name;
  std::map<std::string, std::string> labels;
};

// Takes what `recorder` buffered, in order.
inline std::vector<RecordedMetric> TakeMetrics(MetricsRecorder* recorder) {
  proto::api::RecordMetricsRequest taken;
  recorder->TakeMetrics(&taken);
  std::vector<RecordedMetric> metrics;
  for (const proto::metrics::Metric& metric : taken.metrics()) {
    RecordedMetric& recorded = metrics.emplace_back();
    recorded.name = metric.name();
    for (const auto& argument : metric.arguments()) {
      recorded.labels[argument.name()] = argument.value();
    }
  }
  return metrics;
}

}  // namespace syncer::testing

#endif  // TESTING_RECORDED_METRICS_H_
