// Every budget of the design is the ratio of two things timed in the same run: ours and a
// reference. RatioTimer times both inside one benchmark loop, in rounds: each iteration of the
// loop is one round, which times each side once (or a fixed set of calls of each), and so what
// the machine is doing meanwhile falls on both sides alike. Each side's time is the median of
// its rounds, so that one round slowed by the machine (a compaction of another process, a
// neighbour's build) moves neither side; the counter "ratio" is their quotient. It also reports
// each side's median round in milliseconds ("ours_ms", "theirs_ms"), which shows how a sized
// benchmark's time grows from one size to the next, and the rounds timed ("rounds").
//
//   bench::RatioTimer timer;
//   for (auto _ : state) {
//     timer.Ours([&] { ... });
//     timer.Theirs([&] { ... });
//     timer.EndRound();
//   }
//   timer.Report(state);
//
// Thread safety: one thread times and reports; Ours and Theirs may be given work that starts
// other threads.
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
    const double ours = ours_.MedianMs();
    const double theirs = theirs_.MedianMs();
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["ours_ms"] = ours;
    state.counters["theirs_ms"] = theirs;
    state.counters["rounds"] = static_cast<double>(ours_.rounds.size());
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Side {
    void EndRound() {
      rounds.push_back(round);
      round = Clock::duration::zero();
    }
    // The middle round, or the mean of the two middle ones.
    double MedianMs() {
      if (rounds.empty()) return 0;
      std::sort(rounds.begin(), rounds.end());
      const size_t middle = rounds.size() / 2;
      const Clock::duration median =
          rounds.size() % 2 == 1 ? rounds[middle] : (rounds[middle - 1] + rounds[middle]) / 2;
      return std::chrono::duration<double, std::milli>(median).count();
    }

    Clock::duration round{};
    std::vector<Clock::duration> rounds;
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
