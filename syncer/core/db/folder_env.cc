#include "syncer/core/db/folder_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace syncer::db {
namespace {

// The files that the store makes for its own work are the user's data: no other account reads
// them.
constexpr mode_t kOwnFileMode = S_IRUSR | S_IWUSR;

// A file that the system opened for writing, written without a buffer of its own: the store's
// own files are small, and each append is one or a few calls.
class DescriptorFile final : public leveldb::WritableFile {
 public:
  DescriptorFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~DescriptorFile() override {
    if (fd_ >= 0) close(fd_);
  }

  leveldb::Status Append(const leveldb::Slice& data) override {
    const char* next = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t written = write(fd_, next, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return SystemError(path_, errno);
      }
      next += written;
      left -= static_cast<size_t>(written);
    }
    return leveldb::Status::OK();
  }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override {
    return fsync(fd_) == 0 ? leveldb::Status::OK() : SystemError(path_, errno);
  }
  leveldb::Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? leveldb::Status::OK() : SystemError(path_, errno);
  }

 private:
  const std::string path_;
  int fd_;
};

// fsync of the file or folder `path`, opened with `flags` and never through a link. A file
// system that cannot sync a folder says EINVAL: it keeps no order that a sync could force.
leveldb::Status SyncPath(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError(path, errno);
  leveldb::Status status;
  if (fsync(fd) != 0 && !((flags & O_DIRECTORY) != 0 && errno == EINVAL)) {
    status = SystemError(path, errno);
  }
  close(fd);
  return status;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

leveldb::Status SystemError(const std::string& path, int error) {
  return error == ENOENT ? leveldb::Status::NotFound(path, std::strerror(error))
                         : leveldb::Status::IOError(path, std::strerror(error));
}

FolderEnv::FolderEnv(leveldb::Env* target)
    : leveldb::EnvWrapper(target),
      // Whatever the caller's pointer says, a FolderEnv below answers the folder calls: it may be
      // a test's, which fails them.
      below_(dynamic_cast<FolderEnv*>(target)),
      disk_(target == leveldb::Env::Default()) {}

FolderEnv* FolderEnv::Disk() {
  static FolderEnv* const disk = new FolderEnv(leveldb::Env::Default());
  return disk;
}

leveldb::Status FolderEnv::LookUp(const std::string& path, EntryKind* kind) {
  *kind = EntryKind::kMissing;
  if (below_ != nullptr) return below_->LookUp(path, kind);
  if (!disk_) {
    if (target()->FileExists(path)) {
      *kind = EntryKind::kFile;
      return leveldb::Status::OK();
    }
    // A folder of an Env in memory is the beginning of the names of the files in it.
    std::vector<std::string> children;
    if (target()->GetChildren(ParentOf(path), &children).ok()) {
      const std::string prefix = path.substr(path.rfind('/') + 1) + "/";
      for (const std::string& child : children) {
        if (std::string_view(child).starts_with(prefix)) {
          *kind = EntryKind::kFolder;
          break;
        }
      }
    }
    return leveldb::Status::OK();
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    return error == ENOENT ? leveldb::Status::OK() : SystemError(path, error);
  }
  *kind = S_ISREG(info.st_mode)   ? EntryKind::kFile
          : S_ISDIR(info.st_mode) ? EntryKind::kFolder
                                  : EntryKind::kOther;
  return leveldb::Status::OK();
}

leveldb::Status FolderEnv::List(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  if (below_ != nullptr) return below_->List(folder, names);
  if (!disk_) return target()->GetChildren(folder, names);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return SystemError(folder, errno);
  leveldb::Status status;
  for (;;) {
    // readdir gives null both at the end and for a failure; only errno tells them apart.
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = SystemError(folder, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  closedir(dir);
  if (!status.ok()) names->clear();
  return status;
}

leveldb::Status FolderEnv::Link(const std::string& from, const std::string& to) {
  if (below_ != nullptr) return below_->Link(from, to);
  if (!disk_) return leveldb::Status::NotSupported(from, "an Env in memory has no links");
  if (link(from.c_str(), to.c_str()) == 0) return leveldb::Status::OK();
  const int error = errno;
  switch (error) {
    case EXDEV:       // Another disk.
    case EPERM:       // A file system without links, or links to others' files forbidden.
    case EMLINK:      // Too many names already.
    case EOPNOTSUPP:  // A file system without links.
      return leveldb::Status::NotSupported(from, std::strerror(error));
    default:
      return SystemError(from, error);
  }
}

leveldb::Status FolderEnv::NewExclusiveFile(const std::string& path, leveldb::WritableFile** file) {
  *file = nullptr;
  if (below_ != nullptr) return below_->NewExclusiveFile(path, file);
  if (!disk_) {
    EntryKind kind = EntryKind::kMissing;
    leveldb::Status status = LookUp(path, &kind);
    if (!status.ok()) return status;
    if (kind != EntryKind::kMissing) return SystemError(path, EEXIST);
    return target()->NewWritableFile(path, file);
  }
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError(path, errno);
  *file = new DescriptorFile(path, fd);
  return leveldb::Status::OK();
}

leveldb::Status FolderEnv::SyncFile(const std::string& path) {
  if (below_ != nullptr) return below_->SyncFile(path);
  if (!disk_) return leveldb::Status::OK();
  return SyncPath(path, 0);
}

leveldb::Status FolderEnv::SyncFolder(const std::string& path) {
  if (below_ != nullptr) return below_->SyncFolder(path);
  if (!disk_) return leveldb::Status::OK();
  return SyncPath(path, O_DIRECTORY);
}

leveldb::Status FolderEnv::SameInode(const std::string& a, const std::string& b, bool* same) {
  *same = false;
  if (below_ != nullptr) return below_->SameInode(a, b, same);
  if (!disk_) return leveldb::Status::OK();
  struct stat first {
  }, second{};
  if (lstat(a.c_str(), &first) != 0) return SystemError(a, errno);
  if (lstat(b.c_str(), &second) != 0) return SystemError(b, errno);
  *same = first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return leveldb::Status::OK();
}

const void* FolderEnv::FileSystem() const {
  if (below_ != nullptr) return below_->FileSystem();
  return disk_ ? nullptr : target();
}

bool FolderEnv::FileExists(const std::string& path) {
  EntryKind kind = EntryKind::kMissing;
  // A look-up that failed says nothing of the file: the read that follows meets the failure.
  return !LookUp(path, &kind).ok() || kind != EntryKind::kMissing;
}

leveldb::Status FolderEnv::GetChildren(const std::string& folder, std::vector<std::string>* names) {
  return List(folder, names);
}

}  // namespace syncer::db
