// What the host block of README.md ("A host") leaves to the host: the check's data folder,
// user, token, service address, window handle and the web view whose script it plays. The
// block is compiled on its own with this header put before it and its main renamed
// ReadmeHost (tools/package_check/CMakeLists.txt), for the check's own main to run.
#ifndef TOOLS_PACKAGE_CHECK_HOST_NAMES_H_
#define TOOLS_PACKAGE_CHECK_HOST_NAMES_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace proto::bridge {
class FromJs;
class FromJsResponse;
}  // namespace proto::bridge

// How a run of the check plays the window's script (ORVA_CHECK_RUN).
enum class CheckRun {
  // "sync": the script loads the service's thread, which only the first sync can have stored,
  // sends a message into it, and closes the window once the send is answered.
  kSync,
  // "silent": the service takes requests and never answers; the script's first load must be
  // answered within kPromptAnswer of the start, and the host must end as promptly once the window
  // closes.
  kSilent,
  // "restart", on the store of a "sync" run and against a service that never answers: the script
  // cuts the store's tables short while the disk refuses the store's repair mark (the switch of
  // the preloaded write faults) and opens the thread, whose messages only the tables hold, so the
  // engine meets the damage; the host restarts the engine, the disk refuses the first restarts and
  // then heals, and the script loads the thread once more from the repaired store and closes the
  // window. A message that the script sends while no engine runs waits for the next engine.
  kRestart,
  // "closing", on a copy of the store of the "sync" run and against a service that never answers:
  // as "restart", but the disk never heals, and the window closes once the disk has refused
  // kRefusedRestarts restarts; the host must end within kPromptAnswer of that.
  kClosing,
};

// The restarts that the disk refuses before it heals (restart) or the window closes (closing):
// two show the pace between them.
constexpr int kRefusedRestarts = 2;

// The store answers from disk in milliseconds; a service that never answers holds a request for
// a minute. Anything between tells the two apart on a busy machine.
constexpr std::chrono::seconds kPromptAnswer(5);

// The window's script as the check plays it. Thread-safe: the engine hands texts over from its
// threads while the host's main thread waits for the script.
class CheckScript {
 public:
  CheckScript(CheckRun run, std::string thread_id);

  // Takes the engine's base64 call text.
  void Run(const std::string& base64);
  // The script's next message; false once the window closes, and once after each Interrupt.
  bool NextMessage(std::string* message, int* code);
  void Interrupt();

  // The user closes the window (closing): a NextMessage that waits returns false.
  void CloseWindow();
  // The host has ended.
  void HostEnded();
  // Waits until the host has ended, and false when it has not within kPromptAnswer of the window
  // closing.
  bool AwaitHostEnd();

  // Whether the script saw what its run expects.
  bool passed() const { return passed_; }
  // When the window closed.
  std::chrono::steady_clock::time_point closed();

 private:
  // What came of the last message sent: its answer, or an Interrupt before it.
  struct Outcome;

  bool Step(std::string* message, int* code);
  // The first two steps of the runs that damage the store (`step` 0 and 1): the script damages
  // the store and opens the thread, and the engine, which met the damage, asks for a restart.
  bool MeetDamage(int step, std::string* message, int* code);
  // A load of the thread's record alone, and one of the thread as a window opens it, with its
  // newest messages.
  bool Load(std::string* message, int* code);
  bool LoadThread(std::string* message, int* code);
  bool Send(proto::bridge::FromJs* message, std::string* text, int* code);
  // Waits for the answer to the last message sent, or an Interrupt, until `deadline`.
  Outcome Await(std::chrono::steady_clock::time_point deadline);
  // Waits until the engine pushed a text since the last load's answer; false when none came
  // before `deadline`.
  bool AwaitPush(std::chrono::steady_clock::time_point deadline);
  // Takes back an Interrupt that came, or comes before `deadline`; false when none did.
  bool TakeInterrupt(std::chrono::steady_clock::time_point deadline);
  // Waits until the window closes (CloseWindow) or an Interrupt comes, which it takes back.
  bool AwaitClose();
  // Cuts every table of the store short while the disk refuses the store's repair mark.
  bool DamageStore();
  bool Close();

  const CheckRun run_;
  const std::string thread_id_;
  const std::chrono::steady_clock::time_point started_;
  // Only the host's main thread asks for messages.
  int step_ = 0;
  int request_id_ = 0;
  bool passed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;                // Guarded by mutex_.
  size_t texts_when_sent_ = 0;                    // Of the last load; guarded by mutex_.
  bool interrupted_ = false;                      // Guarded by mutex_.
  bool window_closed_ = false;                    // Guarded by mutex_.
  std::chrono::steady_clock::time_point closed_;  // Guarded by mutex_.
  bool host_ended_ = false;                       // Guarded by mutex_.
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
