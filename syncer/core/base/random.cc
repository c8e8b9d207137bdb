/*
 * Serves every random draw of the process from one Mersenne Twister engine, seeded on first use.
 * Each function takes the engine's lock, since a draw changes its state.
 */
#include "syncer/core/base/random.h"

#include <chrono>
#include <random>

#include "platform/mutex.h"

namespace syncer {
namespace {

constexpr char kAlphanumerics[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Leaves out the terminating null, giving 62 characters.
constexpr size_t kAlphanumericCount = sizeof(kAlphanumerics) - 1;

// The engine and the lock that guards every draw from it.
struct RandomSource {
  Mutex mutex;
  std::mt19937 engine;

  RandomSource() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The clock is mixed in so that seeds still differ between runs where random_device yields a
    // fixed sequence.
    std::seed_seq seed{static_cast<uint32_t>(std::random_device()()),
                       static_cast<uint32_t>(seconds)};
    engine.seed(seed);
  }
};

RandomSource& Source() {
  // Never deleted, so draws during static destruction still work.
  static RandomSource* const source = new RandomSource();
  return *source;
}

}  // namespace

void RandomUint32s(std::vector<uint32_t>* values) {
  RandomSource& source = Source();
  Lock lock(&source.mutex);
  // Fills the size the caller chose, under one lock, so the values are consecutive outputs of the
  // engine.
  for (uint32_t& value : *values) value = source.engine();
}

uint32_t RandomUint32() {
  RandomSource& source = Source();
  Lock lock(&source.mutex);
  return source.engine();
}

uint32_t RandomUint32UpTo(uint32_t max) {
  RandomSource& source = Source();
  Lock lock(&source.mutex);
  // Both ends are included; a max of 0 gives 0.
  return std::uniform_int_distribution<uint32_t>(0, max)(source.engine);
}

std::string RandomAlphanumericString(size_t n) {
  // Allocated before the lock is taken, which keeps the locked part short.
  std::string text(n, '\0');
  RandomSource& source = Source();
  Lock lock(&source.mutex);
  for (char& c : text) c = kAlphanumerics[source.engine() % kAlphanumericCount];
  return text;
}

char RandomAlphanumericChar() {
  RandomSource& source = Source();
  Lock lock(&source.mutex);
  return kAlphanumerics[source.engine() % kAlphanumericCount];
}

}  // namespace syncer
