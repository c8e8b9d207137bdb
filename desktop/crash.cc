#include "desktop/crash.h"

#include <cstdlib>

#include "syncer/core/base/log.h"

namespace syncer {

void Crash::Abort() { std::abort(); }

void Crash::Segfault() {
  // Read through a volatile pointer, so that the compiler cannot tell the store is to null and
  // turn it into something else.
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
