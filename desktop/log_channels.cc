#include "desktop/log_channels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

// Terminal colours of the levels, as escape sequences; null leaves the colour as it is.
const char* LevelColour(int level) {
  switch (level) {
    case static_cast<int>(LogLevel::DATA):
      return "\033[90m";  // Gray.
    case static_cast<int>(LogLevel::INFO):
      return "\033[32m";  // Green.
    case static_cast<int>(LogLevel::WARN):
      return "\033[33m";  // Yellow.
    case static_cast<int>(LogLevel::ERROR):
      return "\033[31m";  // Red.
    default:
      return nullptr;
  }
}

constexpr char kResetColour[] = "\033[0m";

// The local time in sortable form, to the second.
std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string_view LogLevelName(int level) {
  switch (level) {
    case static_cast<int>(LogLevel::DATA):
      return "DATA";
    case static_cast<int>(LogLevel::INFO):
      return "INFO";
    case static_cast<int>(LogLevel::WARN):
      return "WARN";
    case static_cast<int>(LogLevel::ERROR):
      return "ERROR";
    default:
      return "NOCOMMIT";
  }
}

std::string LogLineBody(const LogMessage& message) {
  const std::string& file = message.file();
  const size_t separator = file.find_last_of("\\/:");
  const std::string name = separator == std::string::npos ? file : file.substr(separator + 1);
  std::string line(LogLevelName(static_cast<int>(message.level())));
  line += " [" + name + ":" + std::to_string(message.line()) + "] " + message.message();
  return line;
}

CLRLogChannel::CLRLogChannel(FILE* out) : CLRLogChannel(out, isatty(fileno(out)) != 0) {}

void CLRLogChannel::AddMessage(const LogMessage& message) {
  const char* colour = colour_ ? LevelColour(static_cast<int>(message.level())) : nullptr;
  const std::string body = LogLineBody(message);
  if (colour != nullptr) {
    std::fprintf(out_, "%s%s%s\n", colour, body.c_str(), kResetColour);
  } else {
    std::fprintf(out_, "%s\n", body.c_str());
  }
  std::fflush(out_);
}

std::string FileLogChannel::DefaultPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder =
      error ? std::filesystem::current_path(error) : program.parent_path();
  return (folder / "orva.log").string();
}

namespace {

// The log names the user's records and folders: it is for its owner alone, a file made by an
// earlier version included.
bool PrepareLogFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  const bool private_file = fchmod(descriptor, 0600) == 0;
  close(descriptor);
  return private_file;
}

}  // namespace

FileLogChannel::FileLogChannel(const std::string& path) {
  // A file that others could read stays unwritten.
  if (PrepareLogFile(path)) stream_.open(path, std::ios::out | std::ios::app);
  if (!stream_.is_open()) {
    std::fprintf(stderr, "ERROR Could not open log file for output.\n");
    std::fflush(stderr);
  }
}

void FileLogChannel::AddMessage(const LogMessage& message) {
  if (!stream_) return;
  // The time of writing, not of the message: the file reads in the order it was written.
  stream_ << LocalTimeText() << ' ' << LogLineBody(message) << '\n';
  stream_.flush();
}

}  // namespace syncer
