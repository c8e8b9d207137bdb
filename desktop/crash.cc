#include "desktop/crash.h"

#include <cstdlib>

#include "syncer/core/base/log.h"

namespace syncer {

void Crash::Abort() { std::abort(); }

// The store to null is the point: the undefined-behaviour checker must let it through to the
// hardware, which ends the process with SIGSEGV as in a release build.
__attribute__((no_sanitize("undefined"))) void Crash::Segfault() {
  // Written through a volatile pointer, so that the compiler cannot tell the store is to null
  // and turn it into something else.
  int* volatile address = nullptr;
  *address = 1;
  // Only if the platform let the store through.
  std::abort();
}

void Crash::CheckFail() {
  CHECK(false);
  std::abort();
}

}  // namespace syncer
