/*
 * Sorts the entries of a store's folder by name and by kind, and creates, clears, moves aside,
 * closes to other accounts and removes them. Nothing is remembered between calls: each function
 * looks at the folder again through the FolderEnv and hands the first failed look-up or listing to
 * its caller. Names decide what could be a store's file, and KindOf decides what really stands
 * there, so that a link or a folder under an expected name is moved aside, not written through or
 * deleted. Removal and privacy share one bounded walk, WalkBelow, and differ in whether a folder
 * is visited before or after its contents.
 */
#include "syncer/core/db/store_folder.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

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
  // A number too large for 64 bits is refused, not wrapped: "18446744073709551616" gives nothing,
  // so a file with that number does not count as a store's.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// When a walk hands a folder to its visit: before what it holds, or after.
enum class FolderVisit { kBefore, kAfter };
using Visit = std::function<leveldb::Status(const std::string& path, EntryKind kind)>;

// Hands every entry in the folder `path`, at `depth`, and in its folders to `visit`, to a depth
// of kDeepestFolder (a folder deeper than that is handed over, and not listed); never through a
// link. Stops at the first failure, of the walk or of a visit.
leveldb::Status WalkBelow(FolderEnv* env, const std::string& path, int depth, FolderVisit order,
                          const Visit& visit) {
  std::vector<std::string> children;
  leveldb::Status status = env->List(path, &children);
  if (!status.ok()) return status;
  for (const std::string& name : children) {
    const std::string child = path + "/" + name;
    EntryKind kind = EntryKind::kMissing;
    status = KindOf(env, path, name, &kind);
    if (!status.ok()) return status;
    // Gone since the listing, which is no failure.
    if (kind == EntryKind::kMissing) continue;
    // What lies directly in the starting folder has depth 1, so folders at depths 1 and 2 are
    // listed, and one at depth 3 is only handed to the visit.
    const bool walked = depth < kDeepestFolder && kind == EntryKind::kFolder;
    // A folder that is not walked is visited here under either order, so each entry is visited
    // once.
    if (!walked || order == FolderVisit::kBefore) status = visit(child, kind);
    if (status.ok() && walked) status = WalkBelow(env, child, depth + 1, order, visit);
    if (status.ok() && walked && order == FolderVisit::kAfter) status = visit(child, kind);
    if (!status.ok()) return status;
  }
  return status;
}

}  // namespace

leveldb::Status KindOf(FolderEnv* env, const std::string& folder, const std::string& name,
                       EntryKind* kind) {
  return env->LookUp(folder + "/" + name, kind);
}

std::optional<uint64_t> StoreFileNumber(std::string_view name) {
  if (name.starts_with(kManifestPrefix)) {
    // sizeof counts the closing null too, hence the minus one: "MANIFEST-000005" leaves "000005",
    // which gives 5.
    return ParseNumber(name.substr(sizeof(kManifestPrefix) - 1));
  }
  if (!IsTableOrLogName(name)) return std::nullopt;
  // IsTableOrLogName has found only digits before the suffix, so the first dot is where the suffix
  // starts: "000012.ldb" gives 12.
  return ParseNumber(name.substr(0, name.find('.')));
}

bool IsStoreFileName(std::string_view name) {
  return name == "CURRENT" || StoreFileNumber(name).has_value();
}

std::optional<std::string> ManifestNamedBy(std::string_view current) {
  // The newline shows that the text was written to its end: "MANIFEST-000004\n" names a manifest,
  // while the same text without it may be a number cut short.
  if (!current.ends_with('\n')) return std::nullopt;
  current.remove_suffix(1);
  // The prefix is checked as well because StoreFileNumber also accepts tables and logs, such as
  // "000005.ldb".
  if (!current.starts_with(kManifestPrefix) || !StoreFileNumber(current)) return std::nullopt;
  return std::string(current);
}

leveldb::Status StoreFilesIn(FolderEnv* env, const std::string& folder,
                             std::vector<std::string>* files) {
  files->clear();
  std::vector<std::string> children;
  leveldb::Status status = env->List(folder, &children);
  if (!status.ok()) return status;
  for (const std::string& name : children) {
    if (!IsStoreFileName(name)) continue;
    EntryKind kind = EntryKind::kMissing;
    status = KindOf(env, folder, name, &kind);
    if (!status.ok()) {
      // A caller that gets an error finds an empty list, never a part of one.
      files->clear();
      return status;
    }
    if (kind == EntryKind::kFile) files->push_back(name);
  }
  // Byte order of the names, whatever order the Env lists them in.
  std::sort(files->begin(), files->end());
  return leveldb::Status::OK();
}

// Tries the name itself, then numbered ones: "LOCK.aside", "LOCK.aside.1", "LOCK.aside.2". A link
// or a folder counts as taken too. The name is free only as of the look-up, so the caller must
// keep other writers out until it uses it.
leveldb::Status FreeName(FolderEnv* env, const std::string& folder, const std::string& name,
                         std::string* free) {
  *free = name;
  for (int n = 1;; ++n) {
    EntryKind kind = EntryKind::kMissing;
    leveldb::Status status = KindOf(env, folder, *free, &kind);
    if (!status.ok()) return status;
    if (kind == EntryKind::kMissing) return status;
    *free = name + "." + std::to_string(n);
  }
}

leveldb::Status MoveAside(FolderEnv* env, const std::string& folder, const std::string& name) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, folder, name, &kind);
  if (!status.ok()) return status;
  // Private before it moves: a kill after the move leaves nothing open to other accounts.
  if (kind == EntryKind::kFolder) status = KeepFolderPrivate(env, folder + "/" + name);
  if (kind == EntryKind::kFile) KeepExistingFilePrivate(folder + "/" + name);
  std::string aside;
  if (status.ok()) status = FreeName(env, folder, name + ".aside", &aside);
  // A folder that could not be walked to its end stays where it is, under its old name.
  if (!status.ok()) return status;
  return env->RenameFile(folder + "/" + name, folder + "/" + aside);
}

// After OK the name is free. Only a plain file is deleted, so call this just for names whose plain
// file may be lost.
leveldb::Status ClearOwnName(FolderEnv* env, const std::string& folder, const std::string& name) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, folder, name, &kind);
  if (!status.ok()) return status;
  switch (kind) {
    case EntryKind::kMissing:
      return status;
    case EntryKind::kFile:
      return env->RemoveFile(folder + "/" + name);
    default:
      return MoveAside(env, folder, name);
  }
}

leveldb::Status MakeStoreFolder(FolderEnv* env, const std::string& path) {
  if (env->FileSystem() == nullptr) {
    int error = 0;
    return MakePrivateDirectory(path, &error) ? leveldb::Status::OK() : SystemError(path, error);
  }
  // A disk of another kind: its folders may be only names, which its CreateDir answers.
  leveldb::Status status = env->CreateDir(path);
  if (status.ok()) return status;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status looked = env->LookUp(path, &kind);
  if (!looked.ok()) return looked;
  // A folder that exists already is as good as one just made; otherwise the caller gets
  // CreateDir's own failure, which says more than the look-up does.
  return kind == EntryKind::kFolder ? leveldb::Status::OK() : status;
}

leveldb::Status EnsurePrivateFolder(FolderEnv* env, const std::string& folder,
                                    const std::string& name) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, folder, name, &kind);
  if (!status.ok()) return status;
  if (kind == EntryKind::kFile || kind == EntryKind::kOther) {
    status = MoveAside(env, folder, name);
    if (!status.ok()) return status;
  }
  const std::string path = folder + "/" + name;
  // What was moved aside still has its old kind here, so its place is filled by a new folder.
  if (kind != EntryKind::kFolder) {
    status = env->CreateDir(path);
    if (!status.ok()) {
      // Made meanwhile, or an Env whose folders are only names.
      EntryKind made = EntryKind::kMissing;
      leveldb::Status looked = KindOf(env, folder, name, &made);
      if (!looked.ok()) return looked;
      if (made != EntryKind::kFolder) return status;
    }
  }
  // What lies in it is the user's data: no other account may read it.
  KeepExistingDirectoryPrivate(path);
  return leveldb::Status::OK();
}

// Removes the folder with all it holds, and the entry `last`, if given, after everything else: a
// removal cut short by a kill or a failure leaves that file in place for as long as other entries
// remain. `last` is a name directly in `path`.
leveldb::Status RemoveFolder(FolderEnv* env, const std::string& path, const std::string& last) {
  const std::string kept = last.empty() ? std::string() : path + "/" + last;
  bool holds_last = false;
  leveldb::Status status =
      WalkBelow(env, path, 1, FolderVisit::kAfter, [&](const std::string& entry, EntryKind kind) {
        if (entry == kept) {
          holds_last = true;
          return leveldb::Status::OK();
        }
        return kind == EntryKind::kFolder ? env->RemoveDir(entry) : env->RemoveFile(entry);
      });
  // Removed only if the walk met it; a folder without it is no error.
  if (status.ok() && holds_last) status = env->RemoveFile(kept);
  if (status.ok()) status = env->RemoveDir(path);
  return status;
}

leveldb::Status KeepFolderPrivate(FolderEnv* env, const std::string& path) {
  KeepExistingDirectoryPrivate(path);
  // Each folder is closed before the walk goes into it. Links and other special entries are left
  // as they are.
  return WalkBelow(env, path, 1, FolderVisit::kBefore,
                   [](const std::string& entry, EntryKind kind) {
                     if (kind == EntryKind::kFolder) KeepExistingDirectoryPrivate(entry);
                     if (kind == EntryKind::kFile) KeepExistingFilePrivate(entry);
                     return leveldb::Status::OK();
                   });
}

// The old file goes before the new one is written, so a kill can leave no file or only part of the
// text. A caller that must keep the old text until the new is whole writes under another name and
// renames. The folder itself is not synced here.
leveldb::Status WriteFileSynced(FolderEnv* env, const std::string& file, const std::string& text) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  leveldb::Status status = ClearOwnName(env, folder, name);
  if (!status.ok()) return status;
  leveldb::WritableFile* opened = nullptr;
  // Exclusive, so that something put under the name since it was cleared makes this fail and is
  // not written to.
  status = env->NewExclusiveFile(file, &opened);
  if (!status.ok()) return status;
  const std::unique_ptr<leveldb::WritableFile> writing(opened);
  status = writing->Append(text);
  if (status.ok()) status = writing->Sync();
  // Closed even after a failed append or sync, but the earlier failure is the one reported.
  const leveldb::Status closed = writing->Close();
  return status.ok() ? closed : status;
}

// leveldb opens LOCK by its name and would follow a link to a file elsewhere. A plain or missing
// LOCK is left alone.
leveldb::Status SetAsideForeignLock(FolderEnv* env, const std::string& path) {
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, "LOCK", &kind);
  if (!status.ok()) return status;
  return kind == EntryKind::kOther || kind == EntryKind::kFolder ? MoveAside(env, path, "LOCK")
                                                                 : status;
}

leveldb::Status HoldsStoreData(FolderEnv* env, const std::string& path, bool* holds) {
  *holds = false;
  std::vector<std::string> children;
  leveldb::Status status = env->List(path, &children);
  // A folder that does not exist holds nothing.
  if (status.IsNotFound()) return leveldb::Status::OK();
  if (!status.ok()) return status;
  *holds = std::any_of(children.begin(), children.end(), [](const std::string& name) {
    // CURRENT only points to a manifest and holds no records: a folder with just CURRENT and LOCK
    // holds no data, one with "000007.ldb" does. Names alone count here, not kinds.
    return IsStoreFileName(name) && name != "CURRENT";
  });
  return status;
}

leveldb::Status HoldsForeignEntries(FolderEnv* env, const std::string& path, bool* holds) {
  *holds = false;
  std::vector<std::string> children;
  leveldb::Status status = env->List(path, &children);
  if (status.IsNotFound()) return leveldb::Status::OK();
  if (!status.ok()) return status;
  for (const std::string& name : children) {
    if (!IsStoreFileName(name)) continue;
    EntryKind kind = EntryKind::kMissing;
    status = KindOf(env, path, name, &kind);
    if (!status.ok()) return status;
    // StoreFilesIn silently passes over such an entry; this is how a caller learns of it.
    if (kind != EntryKind::kFile && kind != EntryKind::kMissing) {
      *holds = true;
      return status;
    }
  }
  return status;
}

// With CURRENT missing, leveldb takes the folder for one without a store and, if allowed to
// create, starts an empty one there. Data files beside the gap show that a store was there.
leveldb::Status LostCurrentFile(FolderEnv* env, const std::string& path, bool* lost) {
  *lost = false;
  EntryKind current = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, "CURRENT", &current);
  // Anything under the name, even a link or a folder, counts as not lost; HoldsForeignEntries
  // tells of those.
  if (!status.ok() || current != EntryKind::kMissing) return status;
  return HoldsStoreData(env, path, lost);
}

}  // namespace syncer::db
