// The host of README.md ("A host"), built against the installed package alone and run by
// ./dev package-check, once a run (ORVA_CHECK_RUN, host_names.h says what each plays). Only the
// names that the README's block leaves to the host come from here (host_names.h): a data folder
// inside the check's folder (ORVA_CHECK_FOLDER) that the first run finds missing, the user, token
// and service address that orva-stand-in printed (ORVA_CHECK_USER, ORVA_CHECK_TOKEN,
// ORVA_CHECK_API; the other runs talk to a service of their own that never answers), a window
// handle, and a web view whose script works on the service's thread (ORVA_CHECK_THREAD). The
// restart and closing runs are started with the preloaded write faults, switched on while the
// file ORVA_FAULT_SWITCH is there. It prints "ok" when the block ended as its run expects and its
// script saw what it expects.
#include "host_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/restart_pacer.h"
#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// No step takes more than a moment against a service on loopback; this only ends a wait that
// would never end.
constexpr std::chrono::seconds kPatience(60);
constexpr char kSentText[] = "Hello from the README's host.";
// What the README's host prints when a start fails for a failure of the system (IO_ERROR), and
// what the engine says to do about a full disk.
constexpr std::string_view kRefusedStart = "the engine did not start (status 2): ";
constexpr std::string_view kFullDiskAdvice = "free some space";

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "package_check: %s is not set\n", name);
    std::exit(2);
  }
  return value;
}

CheckRun RunSetting() {
  const std::string run = Setting("ORVA_CHECK_RUN");
  if (run == "sync") return CheckRun::kSync;
  if (run == "silent") return CheckRun::kSilent;
  if (run == "restart") return CheckRun::kRestart;
  if (run == "closing") return CheckRun::kClosing;
  std::fprintf(stderr,
               "package_check: ORVA_CHECK_RUN is sync, silent, restart or closing, not %s\n",
               run.c_str());
  std::exit(2);
}

bool Failed(const char* what) {
  std::fprintf(stderr, "package_check: %s\n", what);
  return false;
}

// A service that takes requests and never answers: a port on loopback that reads what each
// connection sends and sends nothing back, until the check ends.
class SilentService {
 public:
  SilentService() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || pipe(stop_) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("package_check: a silent service");
      std::exit(2);
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    server_ = std::thread([this] { Serve(); });
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  ~SilentService() {
    [[maybe_unused]] const ssize_t written = write(stop_[1], "x", 1);
    server_.join();
    for (const int fd : {listener_, stop_[0], stop_[1]}) close(fd);
  }

  const std::string& url() const { return url_; }

  // Waits until a request has come in, or `deadline`; whether one came.
  bool AwaitRequest(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return requested_; });
  }

 private:
  void Serve() {
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    char buffer[4096];
    while (poll(fds.data(), fds.size(), -1) >= 0 && (fds[0].revents & POLLIN) == 0) {
      for (size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        if (read(fds[i].fd, buffer, sizeof(buffer)) > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          requested_ = true;
          changed_.notify_all();
        } else {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection >= 0) fds.push_back({connection, POLLIN, 0});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;  // Guarded by mutex_.
  std::thread server_;
};

const CheckRun check_run = RunSetting();
const std::string check_folder = Setting("ORVA_CHECK_FOLDER");
const bool damage_run = check_run == CheckRun::kRestart || check_run == CheckRun::kClosing;
const std::string fault_switch = damage_run ? Setting("ORVA_FAULT_SWITCH") : std::string();
// The service of every run but the first: in the runs that damage the store, so that nothing but
// the window reads the store while the script damages it, and the damage is met by the window's
// load.
std::unique_ptr<SilentService> silent_service =
    check_run != CheckRun::kSync ? std::make_unique<SilentService>() : nullptr;

// Whether the store that the README's host keeps in `folder` set aside files in its lost folder.
bool SetAsideFiles(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory() && it->path().filename() == "lost" &&
        !std::filesystem::is_empty(it->path(), error)) {
      return true;
    }
  }
  return false;
}

// The damage runs' view of the host's standard error: every line goes on to the log as before,
// and the starts that a full disk refused are counted; after kRefusedRestarts of them the disk
// heals (the fault switch goes), or in the closing run the window closes.
class RefusedStarts {
 public:
  RefusedStarts() {
    int ends[2];
    log_ = dup(STDERR_FILENO);
    if (log_ < 0 || pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) {
      std::perror("package_check: standard error");
      std::exit(2);
    }
    close(ends[1]);
    reader_ = std::thread([this, from = ends[0]] { Read(from); });
  }
  RefusedStarts(const RefusedStarts&) = delete;
  RefusedStarts& operator=(const RefusedStarts&) = delete;

  // Once the host has ended: the log takes standard error back, and the counts are final.
  void Finish() {
    std::fflush(stderr);
    dup2(log_, STDERR_FILENO);
    reader_.join();
    close(log_);
  }

  // After Finish.
  int count() const { return count_; }
  // Between the first and the second refused start; after Finish.
  Clock::duration pace() const { return second_ - first_; }

 private:
  void Read(int from) {
    std::string pending;
    char buffer[4096];
    for (ssize_t got; (got = read(from, buffer, sizeof(buffer))) > 0;) {
      [[maybe_unused]] const ssize_t written = write(log_, buffer, static_cast<size_t>(got));
      pending.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string_view line(pending.data(), end);
        if (line.starts_with(kRefusedStart) && line.find(kFullDiskAdvice) != line.npos) Refused();
      }
    }
    close(from);
  }

  void Refused() {
    const Clock::time_point now = Clock::now();
    if (++count_ == 1) first_ = now;
    if (count_ == 2) second_ = now;
    if (count_ == kRefusedRestarts && check_run == CheckRun::kClosing) web_view.CloseWindow();
    if (count_ == kRefusedRestarts && check_run == CheckRun::kRestart) {
      std::error_code error;
      std::filesystem::remove(fault_switch, error);
    }
  }

  int log_ = -1;
  std::thread reader_;
  // Written by the reader, read once it has ended.
  int count_ = 0;
  Clock::time_point first_, second_;
};

}  // namespace

// The sync run's, which the restart run goes on with; the closing run takes a copy of it.
const std::string sync_data_folder = check_folder + "/data/Orva";
const std::string data_folder = check_run == CheckRun::kSilent    ? check_folder + "/silent/Orva"
                                : check_run == CheckRun::kClosing ? check_folder + "/closing/Orva"
                                                                  : sync_data_folder;
const std::string user_id = Setting("ORVA_CHECK_USER");
const std::string session_token = Setting("ORVA_CHECK_TOKEN");
const std::string api_base_url =
    silent_service != nullptr ? silent_service->url() : Setting("ORVA_CHECK_API");
const intptr_t window_handle = 1;
CheckScript web_view(check_run, Setting("ORVA_CHECK_THREAD"));

struct CheckScript::Outcome {
  std::optional<proto::bridge::FromJsResponse> answer;
  bool interrupted = false;
};

CheckScript::CheckScript(CheckRun run, std::string thread_id)
    : run_(run), thread_id_(std::move(thread_id)), started_(Clock::now()) {}

void CheckScript::Run(const std::string& base64) {
  std::string text;
  if (!syncer::Base64Decode(base64, &text)) text = "(not base64) " + base64;
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(std::move(text));
  changed_.notify_all();
}

bool CheckScript::NextMessage(std::string* message, int* code) {
  if (TakeInterrupt(Clock::now())) return false;
  return Step(message, code);
}

bool CheckScript::Step(std::string* message, int* code) {
  switch (run_) {
    case CheckRun::kSync:
      switch (step_++) {
        case 0:
          return Load(message, code);
        case 1: {
          // The first sync runs beside the window: until the engine pushes what it stored, the
          // store may not hold the thread yet.
          const Outcome loaded = Await(Clock::now() + kPatience);
          const bool found = loaded.answer &&
                             loaded.answer->load_data().objects().threads_size() == 1 &&
                             loaded.answer->load_data().objects().threads(0).id() == thread_id_;
          if (!found && loaded.answer && AwaitPush(started_ + kPatience)) {
            --step_;
            return Load(message, code);
          }
          if (!found) return Failed("the window does not find the service's thread");
          proto::handlers::SendMessage_Request send;
          send.mutable_message()->set_thread_id(thread_id_);
          send.mutable_message()->set_text(kSentText);
          proto::bridge::FromJs call;
          call.set_op(proto::bridge::FromJs::CALL_HANDLER);
          call.mutable_call_handler()->set_handler(proto::handlers::SEND_MESSAGE);
          send.SerializePartialToPbLiteString(
              call.mutable_call_handler()->mutable_request_pblite());
          return Send(&call, message, code);
        }
        case 2: {
          const Outcome sent = Await(Clock::now() + kPatience);
          proto::handlers::SendMessage_Response response;
          passed_ = sent.answer && sent.answer->call_handler().success() &&
                    response.ParsePartialFromPbLiteString(
                        sent.answer->call_handler().response_pblite()) &&
                    !response.message_id().empty();
          if (!passed_) return Failed("the send was not answered with success");
          return Close();
        }
        default:
          return false;
      }
    case CheckRun::kSilent:
      switch (step_++) {
        case 0:
          return Load(message, code);
        case 1:
          // The first sync still waits for the service: the store answers.
          passed_ = Await(started_ + kPromptAnswer).answer.has_value();
          if (!passed_) Failed("the window's first call was not answered within a few seconds");
          // The window closes while the service holds the first sync's request.
          if (passed_ && !silent_service->AwaitRequest(Clock::now() + kPatience)) {
            passed_ = Failed("the engine sent the service no request");
          }
          return Close();
        default:
          return false;
      }
    case CheckRun::kRestart:
    case CheckRun::kClosing:
      if (step_ < 2) return MeetDamage(step_++, message, code);
      if (run_ == CheckRun::kClosing) {
        // The host waits to restart the engine, and asks for the window's messages meanwhile.
        passed_ = AwaitClose();
        return false;
      }
      switch (step_++) {
        case 2:
          return Load(message, code);
        case 3: {
          // Sent while the host waited to restart: the next engine answers it.
          const Outcome loaded = Await(Clock::now() + kPatience);
          if (loaded.interrupted) {
            --step_;
            return false;
          }
          passed_ = loaded.answer.has_value();
          if (!passed_) Failed("the restarted engine did not answer the window");
          return Close();
        }
        default:
          return false;
      }
  }
  return false;
}

bool CheckScript::MeetDamage(int step, std::string* message, int* code) {
  if (step == 0) return DamageStore() && LoadThread(message, code);
  // The load met the damage: the engine asks for a restart, whether or not it answered.
  if (Await(Clock::now() + kPatience).interrupted || TakeInterrupt(Clock::now() + kPatience)) {
    return false;
  }
  return Failed("the engine did not ask for a restart when it met the damage");
}

bool CheckScript::Load(std::string* message, int* code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_when_sent_ = texts_.size();
  }
  proto::bridge::FromJs load;
  load.set_op(proto::bridge::FromJs::LOAD_DATA);
  load.mutable_load_data()->add_object_ids(thread_id_);
  return Send(&load, message, code);
}

void CheckScript::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

bool CheckScript::LoadThread(std::string* message, int* code) {
  proto::bridge::FromJs load;
  load.set_op(proto::bridge::FromJs::LOAD_DATA);
  syncer::LoadData_Request_BulkLoad* thread = load.mutable_load_data()->add_bulk_loads();
  thread->set_type(syncer::LoadData_Request_BulkLoad::THREAD);
  thread->set_arg0(thread_id_);
  return Send(&load, message, code);
}

bool CheckScript::Send(proto::bridge::FromJs* message, std::string* text, int* code) {
  message->set_request_id(++request_id_);
  *code = message->op();
  return message->SerializePartialToPbLiteString(text) || Failed("a message was not written");
}

CheckScript::Outcome CheckScript::Await(Clock::time_point deadline) {
  const std::string prefix =
      "platform.native.bridge.invokeResponseCallback(" + std::to_string(request_id_) + ",";
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (const std::string& text : texts_) {
      if (text.rfind(prefix, 0) != 0 || text.back() != ')') continue;
      proto::bridge::FromJsResponse answer;
      if (!answer.ParsePartialFromPbLiteString(
              text.substr(prefix.size(), text.size() - prefix.size() - 1))) {
        return {};
      }
      return {std::move(answer), false};
    }
    if (std::exchange(interrupted_, false)) return {std::nullopt, true};
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
  }
}

bool CheckScript::AwaitPush(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The load's answer is one of the texts that came since it was sent.
  return changed_.wait_until(lock, deadline,
                             [this] { return texts_.size() > texts_when_sent_ + 1; });
}

bool CheckScript::TakeInterrupt(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return interrupted_; });
  return std::exchange(interrupted_, false);
}

bool CheckScript::AwaitClose() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return interrupted_ || window_closed_; });
  interrupted_ = false;
  return window_closed_;
}

void CheckScript::CloseWindow() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_closed_ = true;
  closed_ = Clock::now();
  changed_.notify_all();
}

void CheckScript::HostEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ended_ = true;
  changed_.notify_all();
}

bool CheckScript::AwaitHostEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return host_ended_ || window_closed_; });
  return changed_.wait_until(lock, closed_ + kPromptAnswer, [this] { return host_ended_; });
}

Clock::time_point CheckScript::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool CheckScript::DamageStore() {
  std::ofstream(fault_switch) << "the disk is full";
  std::error_code error;
  int cut = 0;
  for (std::filesystem::recursive_directory_iterator it(data_folder, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".ldb") {
      std::filesystem::resize_file(it->path(), 0, error);
      if (!error) ++cut;
    }
  }
  return (!error && cut > 0) || Failed("the store's tables could not be cut short");
}

bool CheckScript::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_closed_ = true;
  closed_ = Clock::now();
  return false;
}

// The closing run's copy of the sync run's store, made before the host starts; false when it could
// not be made.
bool CopySyncStore() {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(data_folder).parent_path(), error);
  if (!error)
    std::filesystem::copy(sync_data_folder, data_folder, std::filesystem::copy_options::recursive,
                          error);
  return !error || Failed("the sync run's store could not be copied");
}

int main() {
  bool ok = false;
  if (check_run == CheckRun::kClosing) {
    if (!CopySyncStore()) return 1;
    RefusedStarts watch;
    // A host that goes on restarting after its window closed would never end: the check ends it.
    std::thread watchdog([&watch] {
      if (web_view.AwaitHostEnd()) return;
      watch.Finish();
      Failed("the host did not end when its window closed, while its restarts were refused");
      std::puts("failed");
      std::fflush(stdout);
      std::_Exit(1);
    });
    ReadmeHost();
    web_view.HostEnded();
    watchdog.join();
    watch.Finish();
    const Clock::duration ending = Clock::now() - web_view.closed();
    ok = web_view.passed() && watch.count() >= kRefusedRestarts && ending <= kPromptAnswer;
    std::fprintf(stderr,
                 "package_check: %d starts refused; the host ended %lld ms after its window "
                 "closed\n",
                 watch.count(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(ending).count()));
    std::filesystem::remove(fault_switch);
  } else if (check_run == CheckRun::kRestart) {
    RefusedStarts watch;
    const int status = ReadmeHost();
    watch.Finish();
    const bool repaired = SetAsideFiles(data_folder);
    // A host that did not pace its restarts made them a few milliseconds apart.
    ok = status == 0 && web_view.passed() && watch.count() >= kRefusedRestarts &&
         watch.pace() >= syncer::kFirstRestartWait / 2 && repaired;
    std::fprintf(stderr,
                 "package_check: %d starts refused, the first two %lld ms apart; the store %s\n",
                 watch.count(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(watch.pace()).count()),
                 repaired ? "set its damaged tables aside" : "set nothing aside");
  } else {
    const int status = ReadmeHost();
    ok = status == 0 && web_view.passed();
    if (check_run == CheckRun::kSilent && Clock::now() - web_view.closed() > kPromptAnswer) {
      ok = Failed("the host waited for the service before it ended");
    }
  }
  silent_service.reset();
  std::puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
