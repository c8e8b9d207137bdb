// The two channels through which the host sees the engine's log: the console, coloured by level,
// and the file "orva.log" beside the host program, each line stamped with the local time.
// Both write one line a message: the level name, " [", the source file's name, ":", the line,
// "] " and the text.
//
// Thread rules: the log hub calls a channel under its own lock, one message at a time, so the
// channels take no lock of their own.
#ifndef DESKTOP_LOG_CHANNELS_H_
#define DESKTOP_LOG_CHANNELS_H_

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "syncer/core/base/log_hub.h"

namespace syncer {

// "DATA", "INFO", "WARN" or "ERROR"; any other level is "NOCOMMIT".
std::string_view LogLevelName(int level);
// The line of `message` without the time and the line end. Only the last part of the file's path
// is kept, whichever separator it uses.
std::string LogLineBody(const LogMessage& message);

// Writes to the console, the standard error stream: the program's own output stays apart.
class CLRLogChannel final : public Log::Channel {
 public:
  // Colours only a terminal: escape codes would only clutter a redirected stream.
  explicit CLRLogChannel(FILE* out = stderr);
  CLRLogChannel(FILE* out, bool colour) : out_(out), colour_(colour) {}

  void AddMessage(const LogMessage& message) override;

 private:
  FILE* const out_;
  const bool colour_;
};

class FileLogChannel final : public Log::Channel {
 public:
  // The log file of the host program: "orva.log" in the folder of the running executable.
  static std::string DefaultPath();

  // Opens `path` for appending, readable and writable by its owner only (an existing file is
  // made so). When it cannot, says so once on standard error and drops every line; it never
  // retries.
  explicit FileLogChannel(const std::string& path = DefaultPath());

  void AddMessage(const LogMessage& message) override;

 private:
  std::ofstream stream_;
};

}  // namespace syncer

#endif  // DESKTOP_LOG_CHANNELS_H_
