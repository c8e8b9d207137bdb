// Three ways for the host to end the process on purpose, so that it can check that its crash
// reporting sees each: an abnormal termination, an invalid memory access and a failed check.
#ifndef DESKTOP_CRASH_H_
#define DESKTOP_CRASH_H_

namespace syncer {

class Crash {
 public:
  Crash() = delete;

  [[noreturn]] static void Abort();
  // Writes to address zero.
  [[noreturn]] static void Segfault();
  // Logs "CHECK failed: false" at ERROR, then aborts.
  [[noreturn]] static void CheckFail();
};

}  // namespace syncer

#endif  // DESKTOP_CRASH_H_
