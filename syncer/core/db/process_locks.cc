#include "syncer/core/db/process_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include "platform/mutex.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::db {

struct ProcessLocks::Held {
  const void* file_system = nullptr;  // FolderEnv::FileSystem(): null for the system's disk.
  std::string path;                   // As its first user spelled it.
  // On the system's disk: the file, and the descriptor that holds its lock.
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
  // Descriptors of the file opened after it was held (see TakeOnDisk), closed with `fd`.
  std::vector<int> strays;
  // Elsewhere: the Env that took the lock, and its lock.
  leveldb::Env* locked_through = nullptr;
  leveldb::FileLock* lock = nullptr;

  const void* holder = nullptr;       // The Env that holds it for a start, if any.
  leveldb::FileLock* lent = nullptr;  // The lock that Lend handed out, while it is out.
  int keeps = 0;

  bool Unused() const { return holder == nullptr && lent == nullptr && keeps == 0; }
};

namespace {

using Held = ProcessLocks::Held;

// Nothing reads a LOCK, and the store's folder is its owner's alone.
constexpr mode_t kLockFileMode = S_IRUSR | S_IWUSR;

// What Lend hands out: giving it back leaves the held lock as it is.
class LentLock final : public leveldb::FileLock {};

struct Record {
  Mutex mutex;
  std::list<Held> held;  // Guarded by mutex; the addresses stay while the entries do.
};

Record& TheRecord() {
  static Record* const record = new Record;
  return *record;
}

leveldb::Status InUse(const std::string& file) {
  return leveldb::Status::IOError("lock " + file, "already held by process");
}

bool SameFile(const Held& held, const struct stat& info) {
  return held.fd >= 0 && held.device == info.st_dev && held.inode == info.st_ino;
}

// The held LOCK that `file` names on `file_system`: the same path, or on the system's disk the
// same file as `info` says (null when the name holds nothing). Under the record's mutex.
Held* Find(const void* file_system, const std::string& file, const struct stat* info) {
  for (Held& held : TheRecord().held) {
    if (held.file_system != file_system) continue;
    if (held.path == file || (info != nullptr && SameFile(held, *info))) return &held;
  }
  return nullptr;
}

// Takes the system's lock of `file` for `made`. The file is opened without following a link, and
// a descriptor of a file that the record holds already (one more name of it made since the name
// was looked up) is kept with that one instead of closed. Under the record's mutex.
leveldb::Status TakeOnDisk(const std::string& file, Held* made) {
  int fd;
  do {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError(file, errno);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return SystemError(file, error);
  }
  for (Held& held : TheRecord().held) {
    if (held.file_system == nullptr && SameFile(held, info)) {
      held.strays.push_back(fd);
      return InUse(file);
    }
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    // No lock of this process is on the file: closing lets nothing go.
    const int error = errno;
    close(fd);
    return leveldb::Status::IOError("lock " + file, std::strerror(error));
  }
  made->fd = fd;
  made->device = info.st_dev;
  made->inode = info.st_ino;
  return leveldb::Status::OK();
}

// The entry of the LOCK `file` reached through `env`, made (its lock taken) when the process holds
// none. Under the record's mutex.
leveldb::Status Enter(FolderEnv* env, const std::string& file, Held** entry) {
  *entry = nullptr;
  const void* file_system = env->FileSystem();
  struct stat info {};
  const bool named = file_system == nullptr && lstat(file.c_str(), &info) == 0;
  if (Held* held = Find(file_system, file, named ? &info : nullptr)) {
    *entry = held;
    return leveldb::Status::OK();
  }
  std::list<Held>& all = TheRecord().held;
  Held& made = all.emplace_back();
  made.file_system = file_system;
  made.path = file;
  leveldb::Status status;
  if (file_system == nullptr) {
    status = TakeOnDisk(file, &made);
  } else {
    made.locked_through = env->target();
    status = made.locked_through->LockFile(file, &made.lock);
  }
  if (!status.ok()) {
    all.pop_back();
    return status;
  }
  *entry = &made;
  return status;
}

// Lets the lock of `held` go once nothing uses or keeps it. Under the record's mutex.
void LeaveIfUnused(Held* held) {
  if (!held->Unused()) return;
  if (held->fd >= 0) {
    close(held->fd);
    for (const int stray : held->strays) close(stray);
  } else if (held->lock != nullptr) {
    held->locked_through->UnlockFile(held->lock);
  }
  TheRecord().held.remove_if([held](const Held& entry) { return &entry == held; });
}

}  // namespace

leveldb::Status ProcessLocks::Hold(FolderEnv* env, const std::string& file, Held** held) {
  *held = nullptr;
  Lock lock(&TheRecord().mutex);
  Held* entry = nullptr;
  leveldb::Status status = Enter(env, file, &entry);
  if (!status.ok()) return status;
  if (entry->holder != nullptr || entry->lent != nullptr) return InUse(file);
  entry->holder = env;
  *held = entry;
  return status;
}

void ProcessLocks::Release(Held* held) {
  Lock lock(&TheRecord().mutex);
  held->holder = nullptr;
  LeaveIfUnused(held);
}

leveldb::Status ProcessLocks::Lend(FolderEnv* env, const std::string& file,
                                   leveldb::FileLock** lock) {
  *lock = nullptr;
  Lock guard(&TheRecord().mutex);
  Held* entry = nullptr;
  leveldb::Status status = Enter(env, file, &entry);
  if (!status.ok()) return status;
  if (entry->lent != nullptr || (entry->holder != nullptr && entry->holder != env)) {
    return InUse(file);
  }
  entry->lent = new LentLock;
  *lock = entry->lent;
  return status;
}

bool ProcessLocks::Return(leveldb::FileLock* lock) {
  Lock guard(&TheRecord().mutex);
  for (Held& held : TheRecord().held) {
    if (held.lent != lock) continue;
    delete held.lent;
    held.lent = nullptr;
    LeaveIfUnused(&held);
    return true;
  }
  return false;
}

leveldb::Status ProcessLocks::Keep(FolderEnv* env, const std::string& file, Held** kept) {
  *kept = nullptr;
  Lock lock(&TheRecord().mutex);
  Held* entry = nullptr;
  leveldb::Status status = Enter(env, file, &entry);
  if (!status.ok()) return status;
  ++entry->keeps;
  *kept = entry;
  return status;
}

void ProcessLocks::Unkeep(Held* kept) {
  Lock lock(&TheRecord().mutex);
  --kept->keeps;
  LeaveIfUnused(kept);
}

}  // namespace syncer::db
