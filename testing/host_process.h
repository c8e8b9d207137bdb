// One life of the console host, orva-host, run as a process of its own for the stress tests that
// kill it: its input, and its output lines as they come. orva-host must lie beside the test
// program. A life starts when the object is made and ends when the host exits or is killed.
//
// Thread safety: any thread may send, kill or wait; each output line is taken by one waiter.
#ifndef TESTING_HOST_PROCESS_H_
#define TESTING_HOST_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace syncer::testing {

// Every wait for the host ends on an event; this only bounds one that would never come.
inline constexpr std::chrono::seconds kHostPatience(20);

// The variable that preloads `library`, which lies beside the test program, into orva-host.
inline std::string Preloaded(const std::string& library) {
  return "LD_PRELOAD=" +
         (std::filesystem::read_symlink("/proc/self/exe").parent_path() / library).string();
}

// The environment that makes orva-host fail some writes of its store's files, through the
// library that lies beside it (testing/write_faults_preload.cc, which says what each setting
// does): `files` as ORVA_FAULT_FILES, one write in `every` failing with `error` (every write
// with 0), and, when `switch_path` is given, only while a file is there.
inline std::vector<std::string> WriteFaults(const std::string& files, const std::string& error,
                                            int every, const std::string& switch_path = "",
                                            bool syncs = false) {
  std::vector<std::string> environment = {Preloaded("liborva_write_faults.so"),
                                          "ORVA_FAULT_FILES=" + files, "ORVA_FAULT_ERRNO=" + error,
                                          "ORVA_FAULT_EVERY=" + std::to_string(every),
                                          std::string("ORVA_FAULT_SYNC=") + (syncs ? "1" : "0")};
  if (!switch_path.empty()) environment.push_back("ORVA_FAULT_SWITCH=" + switch_path);
  return environment;
}

// The environment that makes orva-host's own look-ups of the files that `files` names fail with
// `error`, and its listings of the folders that `folders` names fail with it after `after` names,
// through the library that lies beside it (testing/folder_faults_preload.cc, which says what each
// setting does). Empty texts name none.
inline std::vector<std::string> FolderFaults(const std::string& files, const std::string& folders,
                                             int after, const std::string& error) {
  return {Preloaded("liborva_folder_faults.so"),
          "ORVA_LOOKUP_FAULT_FILES=" + files,
          "ORVA_LOOKUP_FAULT_ERRNO=" + error,
          "ORVA_LIST_FAULT_FOLDERS=" + folders,
          "ORVA_LIST_FAULT_AFTER=" + std::to_string(after),
          "ORVA_LIST_FAULT_ERRNO=" + error};
}

// Write faults for one life of the host, picked with `random`: one write in N, or every write,
// of the store's logs, tables or manifests (or all three), with EIO or ENOSPC, their syncs too or
// not, on while the file `switch_path` is there (a test makes it once the host is ready and
// removes it when the disk heals). `*story` says which.
inline std::vector<std::string> PickWriteFaults(std::mt19937* random,
                                                const std::string& switch_path,
                                                std::string* story) {
  static constexpr const char* kFiles[] = {".log", ".ldb", "MANIFEST-", ".log,.ldb,MANIFEST-"};
  const char* files = kFiles[(*random)() % std::size(kFiles)];
  const char* error = (*random)() % 2 == 0 ? "EIO" : "ENOSPC";
  const bool syncs = (*random)() % 2 == 0;
  const int every = (*random)() % 2 == 0 ? 0 : 2 + static_cast<int>((*random)() % 30);
  *story = std::string(every == 0 ? "every write" : "one write in " + std::to_string(every)) +
           (syncs ? " and sync" : "") + " of " + files + " failing with " + error;
  return WriteFaults(files, error, every, switch_path, syncs);
}

class HostProcess {
 public:
  // Starts orva-host on the data folder `data` for `user_id`, its log lines appended to the file
  // `log`. With an `api` address it syncs with the service there, sending `session_token`;
  // without one it works offline. `environment` ("NAME=value") adds to the host's environment:
  // WriteFaults() fails some of its writes.
  HostProcess(const std::string& data, const std::string& user_id, const std::string& api,
              const std::string& session_token, const std::string& log,
              const std::vector<std::string>& environment = {}) {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orva-host").string();
    std::vector<std::string> arguments = {program, "--data", data, "--user", user_id};
    if (!api.empty()) arguments.insert(arguments.end(), {"--api", api});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    const int log_file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setenv("ORVA_SESSION_TOKEN", session_token.c_str(), 1);
    // The given variables replace the test's own of the same names.
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view text = *variable;
      const std::string_view name = text.substr(0, text.find('=') + 1);
      if (std::none_of(environment.begin(), environment.end(),
                       [&](const std::string& given) { return given.starts_with(name); })) {
        variables.emplace_back(text);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      dup2(input[0], 0);
      dup2(output[1], 1);
      dup2(log_file, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    close(log_file);
    to_host_ = input[1];
    from_host_ = output[0];
    reader_ = std::thread([this] { Read(); });
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  ~HostProcess() {
    Kill();
    reader_.join();
    close(from_host_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(process_mutex_);
    // A host that was just killed leaves a broken pipe, which only means the line was lost.
    if (to_host_ < 0 || write(to_host_, text.data(), text.size()) < 0) return;
  }

  // Closes the input, as a window that closes: the host finishes its calls and exits
  // (WaitForEnd sees it).
  void CloseInput() {
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (to_host_ >= 0) close(std::exchange(to_host_, -1));
  }

  // Closes the input and waits for the host to exit. True when it exited with 0.
  bool Finish() {
    CloseInput();
    std::lock_guard<std::mutex> lock(process_mutex_);
    int status = 0;
    const bool waited = pid_ > 0 && waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Any thread may kill the host; only the first call counts.
  void Kill() {
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    if (to_host_ >= 0) close(std::exchange(to_host_, -1));
  }

  // Waits for the first line that starts with `prefix` and takes it; absent when the host's
  // output ended first.
  std::optional<std::string> WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kHostPatience, [&] { return ended_ || Find(prefix) != lines_.end(); });
    return TakeLocked(prefix);
  }

  // Takes the first line that starts with `prefix` when one has come; absent otherwise.
  std::optional<std::string> Take(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeLocked(prefix);
  }

  // Waits until the host's output ends: it exited or was killed.
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHostPatience, [&] { return ended_; });
  }

 private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(from_host_, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::deque<std::string>::iterator Find(const std::string& prefix) {
    return std::find_if(lines_.begin(), lines_.end(),
                        [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
  }

  std::optional<std::string> TakeLocked(const std::string& prefix) {
    const auto found = Find(prefix);
    if (found == lines_.end()) return std::nullopt;
    std::string text = std::move(*found);
    lines_.erase(found);
    return text;
  }

  std::mutex process_mutex_;
  pid_t pid_ = -1;      // Guarded by process_mutex_.
  int to_host_ = -1;    // Guarded by process_mutex_.
  int from_host_ = -1;  // Only the reader reads it; closed once the reader has ended.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // Guarded by mutex_.
  bool ended_ = false;             // Guarded by mutex_.
  std::thread reader_;             // Last: it uses everything above.
};

}  // namespace syncer::testing

#endif  // TESTING_HOST_PROCESS_H_
