// What another process is told when it tries to take the lock of a store's LOCK now: the
// kernel's answer, which no table of this process can give. A child forked for the question opens
// the file itself and asks fcntl for the lock; after the fork it makes only async-signal-safe
// calls. (Closing any descriptor of a file lets go of every fcntl lock that the process holds on
// it, so a test that opened the LOCK in its own process would change the answer it asks for.)
//
//   EXPECT_EQ(testing::LockOfAnotherProcess(store + "/LOCK"), testing::kLockHeld);
//
// Thread safety: any thread; the child shares nothing with the caller's threads.
#ifndef TESTING_LOCK_PROBE_H_
#define TESTING_LOCK_PROBE_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace syncer::testing {

inline constexpr char kLockHeld[] = "held by another process";
inline constexpr char kLockFree[] = "free";

// kLockHeld when a process other than the caller's could not take the lock of `file`, kLockFree
// when it could (and let it go again), and what went wrong otherwise.
inline std::string LockOfAnotherProcess(const std::string& file) {
  enum Exit { kTaken = 10, kRefused, kNoFile, kFailed };
  const char* const path = file.c_str();
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const pid_t child = fork();
  if (child < 0) return "no child could be made";
  if (child == 0) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(kNoFile);
    if (fcntl(fd, F_SETLK, &lock) == 0) _exit(kTaken);
    _exit(errno == EAGAIN || errno == EACCES ? kRefused : kFailed);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "the child was lost";
  }
  if (!WIFEXITED(status)) return "the child did not exit";
  switch (WEXITSTATUS(status)) {
    case kTaken:
      return kLockFree;
    case kRefused:
      return kLockHeld;
    case kNoFile:
      return "the child could not open " + file;
    default:
      return "the child's fcntl failed";
  }
}

}  // namespace syncer::testing

#endif  // TESTING_LOCK_PROBE_H_
