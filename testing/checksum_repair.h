// Lets a started engine's checksum loop repair its replica on the fake clock, for the stress tests
// whose replicas may lack what an interrupted answer or a refused write left out: a group whose
// tombstones were stored without the records resent after them comes back only through a
// checksum pass, never through an inbox update.
#ifndef TESTING_CHECKSUM_REPAIR_H_
#define TESTING_CHECKSUM_REPAIR_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "testing/fake_clock.h"

namespace syncer::testing {

// What the checksum loop waits between its passes while a mismatch persists, and after each
// match; every pass ends by asking for the next one this far ahead.
inline constexpr std::chrono::seconds kChecksumPace(20);
// The fake time that a repair may take: several rounds at the loop's slowest pace. A replica
// still out of step after it has a real fault.
inline constexpr std::chrono::seconds kRepairTime(180);

enum class Repair {
  kInStep,     // `in_step` held.
  kOutOfStep,  // kRepairTime passed first.
  kNoPass,     // The loop asked for no pass a pace ahead within the real-time patience.
};

// Steps `clock` a checksum pace at a time, each step once a timed wait ends a pace ahead, as the
// checksum loop's does after every pass, till `in_step` holds or kRepairTime has passed. The
// engine must be updating; `patience` bounds, in real time, each wait for the loop to sleep.
inline Repair StepChecksumLoop(FakeClock* clock, const std::function<bool()>& in_step,
                               std::chrono::seconds patience) {
  constexpr int64_t kPaceMicros = std::chrono::microseconds(kChecksumPace).count();
  for (std::chrono::seconds waited(0);; waited += kChecksumPace) {
    if (!clock->AwaitWaiterUntil(clock->NowMicros() + kPaceMicros, patience)) {
      return Repair::kNoPass;
    }
    if (in_step()) return Repair::kInStep;
    if (waited >= kRepairTime) return Repair::kOutOfStep;
    clock->Advance(kChecksumPace);
  }
}

}  // namespace syncer::testing

#endif  // TESTING_CHECKSUM_REPAIR_H_
