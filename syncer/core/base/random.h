#ifndef SYNCER_CORE_BASE_RANDOM_H_
#define SYNCER_CORE_BASE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Random values for ids and identifiers. Every draw comes from one process-wide Mersenne Twister,
// seeded once from the system's random device and the time, under one lock. Thread-safe.

namespace syncer {

// Replaces every element with a uniform 32-bit value.
void RandomUint32s(std::vector<uint32_t>* values);
uint32_t RandomUint32();
// Uniform in [0, max], both ends included.
uint32_t RandomUint32UpTo(uint32_t max);
// `n` characters of 0-9, A-Z and a-z.
std::string RandomAlphanumericString(size_t n);
char RandomAlphanumericChar();

}  // namespace syncer

#endif  // SYNCER_CORE_BASE_RANDOM_H_
