// A console stand-in for the desktop host: it runs the engine of one user through the bridge
// classes alone, as the real host does, so that the core can be driven from a script.
//
//   ORVA_SESSION_TOKEN=... orva-host --data DIR --user ID [--api URL]
//
// It opens the store, starts one window (and the background sync only with --api) and prints
// "ready"; the sync's first fetch waits for the service on a thread of its own, so the window is
// answered from the store meanwhile. Then each input line is either "CODE PBLITE", a bridge message
// of the window's script, or "push BASE64", an update from the push connection, applied before the
// next line is read. Every callback prints one line: its name and its arguments, call texts decoded
// from base64, with a line break in a text written as "\n" ("\r"). Log lines go to standard error.
// At the end of the input the queued calls finish and the engine shuts down.
//
// When the store meets damage of its files while the engine runs, the bridge says so
// (StoreNeedsRepair); the host then restarts the engine in this process, as a desktop host
// would: the window and the engine are disposed, the engine is started again on the same store,
// which the start repairs, and "ready" is printed once more before the next input line is read.
// A restart whose start fails for a failure of the system (a full disk) is tried again, and one
// that repaired nothing is not repeated at once: each waits longer, up to a minute
// (desktop/restart_pacer.h); each restart that fails prints "not-ready" and its reason. The end
// of the input ends such a wait: one start more is made at once, and the host ends if it fails.
// From the old engine's end to the new one's start, and through the restarts that fail, the host
// holds the store (ApplicationBridge::HoldStore): another program started meanwhile finds it in
// use.
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/application_bridge.h"
#include "desktop/native_bridge.h"
#include "desktop/restart_pacer.h"
#include "platform/base64.h"
#include "syncer/app/net/device_version.h"
#include "syncer/core/base/settings.h"

namespace {

using syncer::ApplicationBridge;
using syncer::NativeBridge;

constexpr char kUsage[] = "usage: orva-host --data DIR --user ID [--api URL]";
// The window's handle as the host would pass it; only one window is opened.
constexpr intptr_t kWindowHandle = 1;
// How often the host's end repeats its stop while the start has not returned: short beside a
// person waiting for the host to quit, long beside a stop, which only flags and cancels.
constexpr std::chrono::milliseconds kStopRepeat(100);

// One output line a callback; callbacks come from several threads. The texts come from the
// script, so a line break in one is written as "\n" or "\r": it must not start a line that a
// reader of the output would take for one of the host's own.
class Printer {
 public:
  void Line(const std::string& name, const std::vector<std::string>& arguments) {
    std::string line = name;
    for (const std::string& argument : arguments) {
      line += ' ';
      for (const char c : argument) {
        if (c == '\n') {
          line += "\\n";
        } else if (c == '\r') {
          line += "\\r";
        } else {
          line += c;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  static std::string Decoded(const std::string& base64) {
    std::string text;
    return syncer::Base64Decode(base64, &text) ? text : "<not base64: " + base64 + ">";
  }
  static std::string Bool(bool value) { return value ? "true" : "false"; }
  static std::string Optional(const std::optional<std::string>& text) {
    return text ? *text : "null";
  }

 private:
  std::mutex mutex_;
};

// The input lines, read on a thread of their own so that the main thread can restart the engine
// while no line comes; and the request of such a restart.
class Input {
 public:
  // `on_end` runs on the reader's thread once the input has ended.
  explicit Input(std::function<void()> on_end) : on_end_(std::move(on_end)) {
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    reader_ = std::thread([this] { Read(); });
  }
  // Ends the reader, at the end of the input or before it.
  ~Input() {
    if (stop_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t written = write(stop_[1], &byte, 1);
    }
    reader_.join();
    for (const int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }

  // The next line, or none at the end of the input or when a restart is asked for first; then
  // `restart` says which.
  std::optional<std::string> Next(bool* restart) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return restart_ || !lines_.empty() || ended_; });
    *restart = restart_;
    if (restart_) {
      restart_ = false;
      return std::nullopt;
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Whether a restart was asked for, which no longer is.
  bool TakeRestart() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(restart_, false);
  }

  void RequestRestart() {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_ = true;
    changed_.notify_all();
  }

 private:
  // Reads standard input until it ends or the stop pipe speaks.
  void Read() {
    std::string pending;
    char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, stop_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending.empty()) lines_.push_back(std::move(pending));
      ended_ = true;
      changed_.notify_all();
    }
    on_end_();
  }

  const std::function<void()> on_end_;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // Guarded by mutex_.
  bool ended_ = false;             // Guarded by mutex_.
  bool restart_ = false;           // Guarded by mutex_.
  std::thread reader_;
};

void AttachApplication(ApplicationBridge::Callbacks* c, Printer* out, Input* input) {
  c->ToJsMessage = [out](const std::string& text, const std::string& user_id) {
    out->Line("ToJsMessage", {Printer::Decoded(text), user_id});
  };
  c->SignOut = [out](bool delete_database) {
    out->Line("SignOut", {Printer::Bool(delete_database)});
  };
  c->Notification = [out](const std::string& object_id, const std::string& message_id,
                          const std::string& title, const std::string& text, const std::string& img,
                          const std::string& recipient_id, int32_t timeout_ms) {
    out->Line("Notification",
              {Printer::Decoded(object_id), Printer::Decoded(message_id), Printer::Decoded(title),
               Printer::Decoded(text), Printer::Decoded(img), Printer::Decoded(recipient_id),
               std::to_string(timeout_ms)});
  };
  c->UpdateLinkedAccount = [out](const std::string& text, const std::string& user_id) {
    out->Line("UpdateLinkedAccount", {Printer::Decoded(text), user_id});
  };
  c->UpdateUnsavedChanges = [out](const std::string& text, const std::string& user_id) {
    out->Line("UpdateUnsavedChanges", {Printer::Decoded(text), user_id});
  };
  c->WarnDatabaseWriteError = [out] { out->Line("WarnDatabaseWriteError", {}); };
  c->StoreNeedsRepair = [out, input](const std::string& damage) {
    out->Line("StoreNeedsRepair", {damage});
    input->RequestRestart();
  };
}

void AttachWindow(NativeBridge::Callbacks* c, Printer* out) {
  c->ToJsMessage = [out](const std::string& text, bool blocking) {
    out->Line("ToJsMessage", {Printer::Decoded(text), Printer::Bool(blocking)});
  };
  c->SignOut = [out](bool delete_database) {
    out->Line("SignOut", {Printer::Bool(delete_database)});
  };
  c->SetForegroundObject = [out](const std::string& id, const std::optional<std::string>& title,
                                 bool can_go_back, bool can_go_forward) {
    out->Line("SetForegroundObject", {id, Printer::Optional(title), Printer::Bool(can_go_back),
                                      Printer::Bool(can_go_forward)});
  };
  c->SetOpenMoleObjectIds = [out](const std::vector<std::string>& ids) {
    out->Line("SetOpenMoleObjectIds", ids);
  };
  c->SetEditorDocument = [out](const std::optional<std::string>& document_id) {
    out->Line("SetEditorDocument", {Printer::Optional(document_id)});
  };
  c->LocalHistoryStateChange = [out](bool can_undo, bool can_redo) {
    out->Line("LocalHistoryStateChange", {Printer::Bool(can_undo), Printer::Bool(can_redo)});
  };
  c->AlwaysShowSidebarChange = [out](bool always) {
    out->Line("AlwaysShowSidebarChange", {Printer::Bool(always)});
  };
  c->OpenLink = [out](const std::string& url) { out->Line("OpenLink", {url}); };
  c->UpdateWithHandlerChanges = [out](const std::string& text) {
    out->Line("UpdateWithHandlerChanges", {Printer::Decoded(text)});
  };
  c->Paste = [out] { out->Line("Paste", {}); };
  c->UpdateLinkedAccount = [out](const std::string& text, const std::string& user_id) {
    out->Line("UpdateLinkedAccount", {Printer::Decoded(text), user_id});
  };
  c->WarnDatabaseWriteError = [out] { out->Line("WarnDatabaseWriteError", {}); };
}

// Runs `body` on a thread of its own and waits for it: for the bridge's calls that must not run
// on the host's main thread but ask nothing of the service (a push is applied from what it
// carries, and a stop cancels the requests under way), so that the next input line waits for
// them and for nothing else.
template <typename Body>
void OffMainThread(Body body) {
  std::thread(body).join();
}

std::string SystemVersion() {
  utsname name{};
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

const char* StatusName(ApplicationBridge::InitStatus status) {
  switch (status) {
    case ApplicationBridge::InitStatus::OK:
      return "ok";
    case ApplicationBridge::InitStatus::CORRUPT:
      return "the store is corrupt";
    case ApplicationBridge::InitStatus::IO_ERROR:
      return "a failure of the system stopped the start of the store";
    case ApplicationBridge::InitStatus::LOAD_ERROR:
      return "the store's records could not be loaded";
    case ApplicationBridge::InitStatus::HOST_READ_ERROR:
      return "the host data could not be read";
    case ApplicationBridge::InitStatus::OTHER:
    default:
      return "the store could not be opened";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, user, api;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc || (flag != "--data" && flag != "--user" && flag != "--api")) {
      std::fprintf(stderr, "orva-host: unexpected argument '%s'\n%s\n", flag.c_str(), kUsage);
      return 2;
    }
    (flag == "--data" ? data : flag == "--user" ? user : api) = argv[++i];
  }
  if (data.empty() || user.empty()) {
    std::fprintf(stderr, "orva-host: --data and --user are required\n%s\n", kUsage);
    return 2;
  }
  const char* token = std::getenv("ORVA_SESSION_TOKEN");
  if (!api.empty() && (token == nullptr || *token == '\0')) {
    std::fprintf(stderr, "orva-host: --api needs the session token in ORVA_SESSION_TOKEN\n");
    return 2;
  }

  // The host owns its data folder; the engine makes its own folders inside it.
  std::error_code error;
  std::filesystem::create_directories(data, error);
  if (error) {
    std::fprintf(stderr,
                 "orva-host: the data folder %s cannot be made (%s): move away a file that lies "
                 "in its path, or choose a folder where this user may write, on a disk with room\n",
                 data.c_str(), error.message().c_str());
    return 1;
  }

  // The host's start-up, in the order the bridge expects.
  ApplicationBridge::SetMainThread();
  ApplicationBridge::InitializeLogging();
  constexpr int32_t kBuildNumber = 1;
  syncer::DeviceVersion::Init("0.1.0", kBuildNumber, SystemVersion(), "orva-host");

  Printer out;
  syncer::RestartPacer pacer;
  Input input([&pacer] { pacer.Stop(); });
  std::unique_ptr<ApplicationBridge> application;
  std::unique_ptr<NativeBridge> window;
  // The engine's StartUpdating, whose first fetch waits for the service while the main thread
  // hands the window's input on; ended and joined when the engine shuts down.
  std::future<void> updating;
  // Starts the engine and its window; false, with the reason printed, when it cannot, and then
  // `*retry` says whether a start after a while may succeed.
  const auto start = [&](bool* retry = nullptr) {
    application = std::make_unique<ApplicationBridge>();
    AttachApplication(&application->callbacks(), &out, &input);
    const ApplicationBridge::InitStatus status = application->Initialize(
        data, user, token == nullptr ? "" : token, "orva-host/0.1.0", SystemVersion(), kBuildNumber,
        std::nullopt, api.empty() ? syncer::settings::kProductionApiBaseUrl : api, "", "", "");
    if (const auto& repair = application->store_repair()) {
      std::string set_aside;
      for (const std::string& name : repair->set_aside) set_aside += " " + name;
      if (!set_aside.empty()) set_aside = "; set aside in its lost folder:" + set_aside;
      std::fprintf(stderr, "orva-host: the store met damage (%s); its repair: %s%s\n",
                   repair->damage.c_str(), repair->status.c_str(), set_aside.c_str());
    }
    if (status != ApplicationBridge::InitStatus::OK) {
      const std::string why = application->start_failure();
      std::fprintf(stderr, "orva-host: cannot start for user %s in %s: %s\n", user.c_str(),
                   data.c_str(), why.empty() ? StatusName(status) : why.c_str());
      if (retry != nullptr) *retry = status == ApplicationBridge::InitStatus::IO_ERROR;
      return false;
    }
    if (!application->InitializeIndexes()) {
      std::fprintf(stderr, "orva-host: the indexes of the store could not be built\n");
      return false;
    }
    window = application->CreateNativeBridge(kWindowHandle);
    AttachWindow(&window->callbacks(), &out);
    if (!api.empty()) {
      updating = std::async(std::launch::async, [&] { application->StartUpdating(true); });
    }
    out.Line("ready", {});
    return true;
  };
  // Shuts the engine down in the host's order: the sync, then the window, then the engine. The
  // window's ShutDown lets every call already given to it finish, queued ones included, so every
  // request id, whichever the script chose, is the script's own and answered.
  const auto shut_down = [&] {
    if (!api.empty()) {
      // A stop ends the start's fetch only once the start has begun it, and a start that begins
      // after the stop starts again: the stop repeats until the start has returned, and comes
      // once more for the loops that a start returning meanwhile began.
      OffMainThread([&] {
        do {
          application->StopUpdating(false, false);
        } while (updating.wait_for(kStopRepeat) != std::future_status::ready);
        application->StopUpdating(false, false);
      });
      updating.get();
    }
    window->ShutDown();
    window->Dispose();
    window.reset();
    application->Dispose();
    application.reset();
  };
  // The engine that asked for it may ask again as its last calls finish: one restart answers all.
  // The store stays this process's until the new engine has it, or the host gives up. False when
  // the engine could not be started again.
  const auto restart = [&] {
    const std::unique_ptr<ApplicationBridge::StoreHold> hold =
        ApplicationBridge::HoldStore(user, data);
    shut_down();
    input.TakeRestart();
    for (;;) {
      // Once the input has ended, one start more, at once, as at the end of the input.
      const bool ending = !pacer.WaitForNext();
      std::fprintf(stderr, "orva-host: restarting the engine to repair its store\n");
      bool retry = false;
      const bool started = start(&retry);
      const auto& repair = application->store_repair();
      pacer.Restarted(repair.has_value() && repair->status == "OK");
      if (started) return true;
      out.Line("not-ready", {application->start_failure()});
      application.reset();
      if (!retry || ending) return false;
    }
  };
  if (!start()) return 1;

  for (;;) {
    bool restart_asked = false;
    const std::optional<std::string> next = input.Next(&restart_asked);
    if (restart_asked) {
      if (!restart()) return 1;
      continue;
    }
    if (!next) break;
    const std::string& line = *next;
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string head = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (head == "push") {
      std::string message;
      if (!syncer::Base64Decode(rest, &message)) {
        std::fprintf(stderr, "orva-host: a push must be base64 text\n");
        continue;
      }
      bool applied = false;
      OffMainThread([&] { applied = application->UpdateFromWebsocket(message, true); });
      if (!applied) std::fprintf(stderr, "orva-host: the push was not applied\n");
      continue;
    }
    int code = 0;
    std::istringstream number(head);
    if (!(number >> code) || !number.eof()) {
      std::fprintf(stderr, "orva-host: a line is 'CODE PBLITE' or 'push BASE64'\n");
      continue;
    }
    window->handleMessagePbLiteWithCode(rest, code);
  }
  // A call of the last lines may meet damage as the engine shuts down: the store is repaired
  // before the host ends, and stays the host's until then.
  const std::unique_ptr<ApplicationBridge::StoreHold> hold =
      ApplicationBridge::HoldStore(user, data);
  shut_down();
  if (input.TakeRestart()) {
    std::fprintf(stderr, "orva-host: restarting the engine to repair its store\n");
    if (!start()) return 1;
    shut_down();
  }
  return 0;
}
