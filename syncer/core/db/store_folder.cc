#include "syncer/core/db/store_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "leveldb/env.h"
#include "platform/files.h"
#include "syncer/core/db/store_failure.h"

namespace syncer::db {
namespace {

constexpr char kManifestPrefix[] = "MANIFEST-";
// Folders inside a store's own are one deep (lost/, a repair's work folder and its lost/).
constexpr int kDeepestFolder = 3;

std::optional<uint64_t> ParseNumber(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

leveldb::Status RemoveFolderBelow(leveldb::Env* env, const std::string& path, int depth) {
  std::vector<std::string> children;
  leveldb::Status first = env->GetChildren(path, &children);
  if (!first.ok()) return first;
  for (const std::string& name : children) {
    if (name == "." || name == "..") continue;
    leveldb::Status status;
    if (depth < kDeepestFolder && KindOf(env, path, name) == EntryKind::kFolder) {
      status = RemoveFolderBelow(env, path + "/" + name, depth + 1);
    } else {
      status = env->RemoveFile(path + "/" + name);
    }
    if (first.ok()) first = status;
  }
  const leveldb::Status removed = env->RemoveDir(path);
  return first.ok() ? removed : first;
}

}  // namespace

EntryKind KindOf(leveldb::Env* env, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return EntryKind::kFile;
    if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
    return EntryKind::kOther;
  }
  // Not on the disk under that name: an Env of its own may still hold it.
  if (env->FileExists(path)) return EntryKind::kFile;
  std::vector<std::string> children;
  if (env->GetChildren(folder, &children).ok()) {
    const std::string prefix = name + "/";
    for (const std::string& child : children) {
      if (child.starts_with(prefix)) return EntryKind::kFolder;
    }
  }
  return EntryKind::kMissing;
}

std::optional<uint64_t> StoreFileNumber(std::string_view name) {
  if (name.starts_with(kManifestPrefix)) {
    return ParseNumber(name.substr(sizeof(kManifestPrefix) - 1));
  }
  if (!IsTableOrLogName(name)) return std::nullopt;
  return ParseNumber(name.substr(0, name.find('.')));
}

bool IsStoreFileName(std::string_view name) {
  return name == "CURRENT" || StoreFileNumber(name).has_value();
}

std::vector<std::string> StoreFilesIn(leveldb::Env* env, const std::string& folder) {
  std::vector<std::string> children;
  if (!env->GetChildren(folder, &children).ok()) return {};
  std::erase_if(children, [&](const std::string& name) {
    return !IsStoreFileName(name) || KindOf(env, folder, name) != EntryKind::kFile;
  });
  std::sort(children.begin(), children.end());
  return children;
}

std::string FreeName(leveldb::Env* env, const std::string& folder, const std::string& name) {
  std::string free = name;
  for (int n = 1; KindOf(env, folder, free) != EntryKind::kMissing; ++n) {
    free = name + "." + std::to_string(n);
  }
  return free;
}

leveldb::Status MoveAside(leveldb::Env* env, const std::string& folder, const std::string& name) {
  const std::string aside = FreeName(env, folder, name + ".aside");
  return env->RenameFile(folder + "/" + name, folder + "/" + aside);
}

leveldb::Status EnsurePrivateFolder(leveldb::Env* env, const std::string& folder,
                                    const std::string& name) {
  const EntryKind kind = KindOf(env, folder, name);
  if (kind == EntryKind::kFile || kind == EntryKind::kOther) {
    leveldb::Status status = MoveAside(env, folder, name);
    if (!status.ok()) return status;
  }
  const std::string path = folder + "/" + name;
  if (kind != EntryKind::kFolder) {
    leveldb::Status status = env->CreateDir(path);
    if (!status.ok() && KindOf(env, folder, name) != EntryKind::kFolder) return status;
  }
  // What lies in it is the user's data: no other account may read it.
  KeepExistingDirectoryPrivate(path);
  return leveldb::Status::OK();
}

leveldb::Status RemoveFolder(leveldb::Env* env, const std::string& path) {
  return RemoveFolderBelow(env, path, 1);
}

void SyncFolder(const std::string& path) {
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  fsync(folder);
  close(folder);
}

leveldb::Status WriteFileSynced(leveldb::Env* env, const std::string& file,
                                const std::string& text) {
  // Whatever holds the name goes first: a link would be written through, and a folder would
  // refuse the write on every try.
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  switch (KindOf(env, folder, name)) {
    case EntryKind::kMissing:
      break;
    case EntryKind::kFolder: {
      leveldb::Status status = MoveAside(env, folder, name);
      if (!status.ok()) return status;
      break;
    }
    default:
      env->RemoveFile(file);
      break;
  }
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = env->NewWritableFile(file, &opened);
  if (!status.ok()) return status;
  status = opened->Append(text);
  if (status.ok()) status = opened->Sync();
  const leveldb::Status closed = opened->Close();
  delete opened;
  return status.ok() ? closed : status;
}

}  // namespace syncer::db
