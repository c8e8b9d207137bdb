// Counts the changes that any process makes to the files of one folder and of the folders in it
// (a file made, written, renamed or removed), as the kernel reports them, and runs a callback at
// a chosen one: a test kills a process at a random step of its work on a store without any hook
// in the process, also while it works in a folder of its own inside the store's. A folder made
// inside is watched once the kernel reports it, so the first changes in it may go uncounted. The
// kernel merges a change into the last one not yet read when the two are alike, so a count is a
// measure of the work done, not an exact number of system calls.
//
// Thread safety: the callback runs on the watching thread; count() may be read from any thread.
#ifndef TESTING_FOLDER_CHANGES_H_
#define TESTING_FOLDER_CHANGES_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace syncer::testing {

class FolderChanges {
 public:
  // Watches `folder` and its folders (never through a link) from now until the object goes;
  // `at_change` runs once, as the change numbered `call_at` (from 1) is seen, and never when
  // `call_at` is 0.
  FolderChanges(const std::string& folder, uint64_t call_at, std::function<void()> at_change)
      : folder_(folder), call_at_(call_at), at_change_(std::move(at_change)) {
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(inotify_, 0);
    top_ = inotify_add_watch(inotify_, folder.c_str(), kChanges);
    EXPECT_GE(top_, 0) << folder;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) WatchInside(entry.path());
    }
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    watcher_ = std::thread([this] { Watch(); });
  }
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  ~FolderChanges() {
    const char byte = 0;
    EXPECT_EQ(write(stop_[1], &byte, 1), 1);
    watcher_.join();
    for (const int fd : {inotify_, stop_[0], stop_[1]}) close(fd);
  }

  uint64_t count() const { return count_.load(); }

 private:
  static constexpr uint32_t kChanges =
      IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO;

  // A folder inside the watched one: a link is not followed, and one gone already is skipped.
  void WatchInside(const std::filesystem::path& inside) {
    inotify_add_watch(inotify_, inside.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
  }

  void Watch() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;  // Interrupted by a signal.
      if ((fds[1].revents & POLLIN) != 0) return;
      const ssize_t got = read(inotify_, buffer, sizeof(buffer));
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == top_ && (event->mask & IN_ISDIR) != 0 &&
            (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          WatchInside(std::filesystem::path(folder_) / event->name);
        }
        if ((event->mask & kChanges) != 0 && ++count_ == call_at_ && at_change_) at_change_();
      }
    }
  }

  const std::string folder_;
  const uint64_t call_at_;
  const std::function<void()> at_change_;
  int inotify_ = -1;
  int top_ = -1;  // The watch of the folder itself.
  int stop_[2] = {-1, -1};
  std::atomic<uint64_t> count_{0};
  std::thread watcher_;  // Last: it uses everything above.
};

}  // namespace syncer::testing

#endif  // TESTING_FOLDER_CHANGES_H_
