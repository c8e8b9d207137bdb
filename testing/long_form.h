// The seeded stress tests run a short form by default and their long form when the environment
// has ORVA_LONG=1; `./dev test` runs the short one. Two more variables let a run cover new ground
// or replay a seed:
//   ORVA_ROUNDS=N  the number of rounds (kills, seeds) instead of the form's own;
//   ORVA_SEED=S    the seed of the first round instead of the test's fixed one.
// Several processes with distinct ORVA_SEED values search side by side. A malformed value fails
// the test that reads it, so that a typo never passes for a run of the default form.
#ifndef TESTING_LONG_FORM_H_
#define TESTING_LONG_FORM_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace syncer::testing {

inline bool LongForm() {
  const char* value = std::getenv("ORVA_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The value of the variable `name` when it holds a number in [minimum, maximum]; absent when the
// variable is not set, and absent with a test failure when it holds anything else.
inline std::optional<uint64_t> NumberFromEnvironment(const char* name, uint64_t minimum,
                                                     uint64_t maximum) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || value[0] == '-' || number < minimum || number > maximum) {
    ADD_FAILURE() << name << "=" << value << " is no number from " << minimum << " to " << maximum;
    return std::nullopt;
  }
  return number;
}

// How many rounds to run: ORVA_ROUNDS, else the form's count.
inline int Rounds(int short_form, int long_form) {
  constexpr uint64_t kMostRounds = 100'000'000;
  if (const auto rounds = NumberFromEnvironment("ORVA_ROUNDS", 1, kMostRounds)) {
    return static_cast<int>(*rounds);
  }
  return LongForm() ? long_form : short_form;
}

// The seed of the first round: ORVA_SEED, else `fixed`.
inline uint32_t FirstSeed(uint32_t fixed) {
  return static_cast<uint32_t>(NumberFromEnvironment("ORVA_SEED", 0, UINT32_MAX).value_or(fixed));
}

// The command that runs the current test again for `rounds` rounds from `seed`, in the form that
// runs now.
inline std::string RerunCommand(uint32_t seed, int rounds) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ignored;  // Without /proc the program's bare name still says which it is.
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  if (program.empty()) program = "orva_thread_tests";
  return std::string(LongForm() ? "ORVA_LONG=1 " : "") + "ORVA_SEED=" + std::to_string(seed) +
         " ORVA_ROUNDS=" + std::to_string(rounds) + " " + program + " --gtest_filter=" +
         (test == nullptr ? "*" : std::string(test->test_suite_name()) + "." + test->name());
}

}  // namespace syncer::testing

#endif  // TESTING_LONG_FORM_H_
