/*
 * Reports failed checks as ordinary ERROR messages of the log hub.
 */
#include "syncer/core/base/log.h"

#include <cstdlib>

namespace syncer::internal {

void LogCheckFailure(const char* file, int line, const char* function, const char* condition) {
  // Built by hand instead of with LOG, which would stamp this function's own file and line rather
  // than the caller's.
  LogStreamLine() = LogStream(static_cast<int>(LogLevel::ERROR), file, line, function)
                    << "CHECK failed: " << condition;
}

void CheckFailed(const char* file, int line, const char* function, const char* condition) {
  LogCheckFailure(file, line, function, condition);
  std::abort();
}

}  // namespace syncer::internal
