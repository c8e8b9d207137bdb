// Every budget of the design is the ratio of two things timed in the same run: ours and a
// reference. RatioTimer times both inside one benchmark loop, so that what the machine is doing
// meanwhile falls on both sides alike, and reports their quotient as the counter "ratio". It
// also reports each side's time an iteration, in milliseconds ("ours_ms", "theirs_ms"), which
// shows how a sized benchmark's time grows from one size to the next.
#ifndef BENCH_RATIO_H_
#define BENCH_RATIO_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace bench {

class RatioTimer {
 public:
  // Runs `work` and adds its time to our side; returns what `work` returns.
  template <typename Work>
  auto Ours(Work&& work) {
    return Time(&ours_, std::forward<Work>(work));
  }
  // Runs `work` and adds its time to the reference side.
  template <typename Work>
  auto Theirs(Work&& work) {
    return Time(&theirs_, std::forward<Work>(work));
  }

  void Report(benchmark::State& state) const {
    const double ours = std::chrono::duration<double, std::milli>(ours_).count();
    const double theirs = std::chrono::duration<double, std::milli>(theirs_).count();
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ratio"] = ours / theirs;
    state.counters["ours_ms"] = ours / iterations;
    state.counters["theirs_ms"] = theirs / iterations;
  }

 private:
  using Clock = std::chrono::steady_clock;

  template <typename Work>
  static auto Time(Clock::duration* total, Work&& work) {
    const auto start = Clock::now();
    struct AddOnExit {
      Clock::duration* total;
      Clock::time_point start;
      ~AddOnExit() { *total += Clock::now() - start; }
    } add{total, start};
    return work();
  }

  Clock::duration ours_{};
  Clock::duration theirs_{};
};

}  // namespace bench

#endif  // BENCH_RATIO_H_
