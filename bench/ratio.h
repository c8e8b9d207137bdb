// Every budget of the design is the ratio of two things timed in the same run: ours and a
// reference. RatioTimer times both inside one benchmark loop, so that what the machine is doing
// meanwhile falls on both sides alike, and reports their quotient as the counter "ratio".
#ifndef BENCH_RATIO_H_
#define BENCH_RATIO_H_

#include <benchmark/benchmark.h>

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
    state.counters["ratio"] = std::chrono::duration<double>(ours_).count() /
                              std::chrono::duration<double>(theirs_).count();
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
