// Every budget of the design is the ratio of two things timed in the same run: ours and a
// reference. RatioTimer times both inside one benchmark loop, in rounds: each iteration of the
// loop is one round, which times each side once (or a fixed set of calls of each), so that what
// the machine is doing meanwhile falls on both sides alike. The counter "ratio" is the median of
// the rounds' ratios: the two sides of a round run seconds apart, on a machine in the same state,
// while from one round to the next this shared machine ran the same work up to half again as
// fast or as slow, and a side's median alone still moved with that. It also reports each side's
// median round in milliseconds ("ours_ms", "theirs_ms"), which shows how a sized benchmark's time
// grows from one size to the next, and the rounds timed ("rounds").
//
//   bench::RatioTimer timer;
//   for (auto _ : state) {
//     timer.Ours([&] { ... });
//     timer.Theirs([&] { ... });
//     timer.EndRound();
//   }
//   timer.Report(state);
//
// Thread safety: one thread times and reports; the work given to Ours and Theirs may start
// threads of its own.
#ifndef BENCH_RATIO_H_
#define BENCH_RATIO_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace bench {

class RatioTimer {
 public:
  // Runs `work` and adds its time to our side's round; returns what `work` returns.
  template <typename Work>
  auto Ours(Work&& work) {
    return Time(&ours_.round, std::forward<Work>(work));
  }
  // Runs `work` and adds its time to the reference side's round.
  template <typename Work>
  auto Theirs(Work&& work) {
    return Time(&theirs_.round, std::forward<Work>(work));
  }

  // Ends the round in progress: what each side spent in it becomes one of its samples.
  void EndRound() {
    ours_.EndRound();
    theirs_.EndRound();
  }

  // Reports the medians of the rounds; a round still in progress counts as ended.
  void Report(benchmark::State& state) {
    if (ours_.round != Clock::duration::zero() || theirs_.round != Clock::duration::zero()) {
      EndRound();
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < ours_.rounds.size(); ++i) {
      if (theirs_.rounds[i] > Clock::duration::zero()) {
        ratios.push_back(Ms(ours_.rounds[i]) / Ms(theirs_.rounds[i]));
      }
    }
    state.counters["ratio"] = Median(std::move(ratios));
    state.counters["ours_ms"] = ours_.MedianMs();
    state.counters["theirs_ms"] = theirs_.MedianMs();
    state.counters["rounds"] = static_cast<double>(ours_.rounds.size());
  }

 private:
  using Clock = std::chrono::steady_clock;

  static double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
  }

  // The middle value, or the mean of the two middle ones; 0 for none.
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  struct Side {
    void EndRound() {
      rounds.push_back(round);
      round = Clock::duration::zero();
    }
    double MedianMs() const {
      std::vector<double> ms;
      ms.reserve(rounds.size());
      for (const Clock::duration duration : rounds) ms.push_back(Ms(duration));
      return Median(std::move(ms));
    }

    Clock::duration round{};
    std::vector<Clock::duration> rounds;  // Each ended round's time, in order.
  };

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

  Side ours_;
  Side theirs_;
};

}  // namespace bench

#endif  // BENCH_RATIO_H_
