#ifndef SYNCER_CORE_BASE_LOG_H_
#define SYNCER_CORE_BASE_LOG_H_

#include <sstream>

// Log statements and invariant checks.
//
//   LOG(WARN) << "Failed to find separator index: " << text;
//   CHECK(type < 62);                 // ends the process when false
//   CHECK_OR_RETURN_FALSE(!id.empty());  // in a function returning bool: logs and returns false
//
// Every statement becomes one message of the process-wide log hub (log_hub.h), stamped with the
// time, the source file relative to the repository, the line and the enclosing function. Any
// thread may log, also while holding other locks: the hub's lock is the innermost of the engine.

namespace syncer {

// The levels of a log message; the numbers are those of the stored and displayed messages.
enum class LogLevel : int { DATA = 0, INFO = 1, WARN = 2, ERROR = 3, LOCAL_DEBUG = 4 };

namespace internal {

// Collects the text of one log statement. The file and function texts are static strings.
class LogStream {
 public:
  LogStream(int level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function) {}
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  template <typename T>
  LogStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  int level() const { return level_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* function() const { return function_; }
  std::string text() const { return stream_.str(); }

 private:
  const int level_;
  const char* const file_;
  const int line_;
  const char* const function_;
  std::stringstream stream_;
};

// Assigning a finished LogStream hands its message to the log hub. The assignment binds more
// loosely than <<, so a whole chain of values is collected first.
struct LogStreamLine {
  void operator=(const LogStream& stream);
};

// Logs "CHECK failed: " and the condition's text at level ERROR.
void LogCheckFailure(const char* file, int line, const char* function, const char* condition);
// The same, then ends the process: no clean-up runs, nothing is thrown.
[[noreturn]] void CheckFailed(const char* file, int line, const char* function,
                              const char* condition);

}  // namespace internal
}  // namespace syncer

// The build maps the repository's own path away (-ffile-prefix-map), so that a log line names
// the file as the repository does wherever it was built; files outside it keep their path.
#define ORVA_LOG_FILE __FILE__

#define LOG(level)                                                     \
  ::syncer::internal::LogStreamLine() = ::syncer::internal::LogStream( \
      static_cast<int>(::syncer::LogLevel::level), ORVA_LOG_FILE, __LINE__, __PRETTY_FUNCTION__)

// Ends the process when `condition` is false, once its line has reached every log channel. For
// invariants of the engine's own making, never for input from the interface or the server.
#define CHECK(condition)                                                                         \
  do {                                                                                           \
    if (!(condition)) [[unlikely]] {                                                             \
      ::syncer::internal::CheckFailed(ORVA_LOG_FILE, __LINE__, __PRETTY_FUNCTION__, #condition); \
    }                                                                                            \
  } while (false)

// Logs the same line as CHECK when `condition` is false, then returns false from the enclosing
// function. For handlers, which refuse bad input and go on.
#define CHECK_OR_RETURN_FALSE(condition)                                                \
  do {                                                                                  \
    if (!(condition)) [[unlikely]] {                                                    \
      ::syncer::internal::LogCheckFailure(ORVA_LOG_FILE, __LINE__, __PRETTY_FUNCTION__, \
                                          #condition);                                  \
      return false;                                                                     \
    }                                                                                   \
  } while (false)

#endif  // SYNCER_CORE_BASE_LOG_H_
