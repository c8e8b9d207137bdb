// What the host block of README.md ("A host") leaves to the host: the check's data folder,
// user, token, service address, window handle and the web view whose script it plays. The
// block is compiled on its own with this header put before it and its main renamed
// ReadmeHost (tools/package_check/CMakeLists.txt), for the check's own main to run.
#ifndef TOOLS_PACKAGE_CHECK_HOST_NAMES_H_
#define TOOLS_PACKAGE_CHECK_HOST_NAMES_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace proto::bridge {
class FromJs;
class FromJsResponse;
}  // namespace proto::bridge

// The window's script as the check plays it: it loads the service's thread, which only the
// first sync can have stored, sends a message into it, and closes the window once the send is
// answered. Thread-safe: the engine hands texts over from its threads while the host's main
// thread waits for the script.
class CheckScript {
 public:
  explicit CheckScript(std::string thread_id);

  // Takes the engine's base64 call text.
  void Run(const std::string& base64);
  // The script's next message; false once the window closes (or after Interrupt).
  bool NextMessage(std::string* message, int* code);
  void Interrupt();

  // Whether the load found the thread and the send was answered with success.
  bool passed() const { return first_sync_ && sent_; }

 private:
  bool Send(proto::bridge::FromJs* message, std::string* text, int* code);
  // The answer to the last message sent, once the engine gave it.
  std::optional<proto::bridge::FromJsResponse> Answer();

  const std::string thread_id_;
  // Only the host's main thread asks for messages.
  int step_ = 0;
  int request_id_ = 0;
  bool first_sync_ = false;
  bool sent_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;  // Guarded by mutex_.
  bool interrupted_ = false;        // Guarded by mutex_.
};

extern const std::string data_folder;
extern const std::string user_id;
extern const std::string session_token;
extern const std::string api_base_url;
extern const intptr_t window_handle;
extern CheckScript web_view;

// The README's main.
int ReadmeHost();

#endif  // TOOLS_PACKAGE_CHECK_HOST_NAMES_H_
