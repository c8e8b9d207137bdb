/*
 * Keeps a whole disk as a tree of shared nodes, each with two states: what it holds now and what
 * it held at its last sync. Calls resolve a path from the root under one mutex; ordinary changes
 * enter through Step, which runs the test's hook before it takes that mutex, and they touch the
 * current state. Syncs copy the current state over the synced one, bytes and folder names
 * separately. A cut builds a second disk from the synced states alone, so work whose sync was left
 * out is absent there.
 */
#include "testing/power_cut_env.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

namespace syncer::testing {

// A file or a folder. What it holds now, and what the disk holds of it.
struct PowerCutEnv::Node {
  bool folder = false;
  // Append and truncation change data alone; a sync copies it to synced. After Append("ab"), Sync
  // and Append("c"), data is "abc" and synced is "ab", which is what a cut leaves.
  std::string data;
  std::string synced;
  std::map<std::string, std::shared_ptr<Node>> entries;
  // May still name a node that entries has dropped. The pointer keeps that node alive, so a file
  // removed without a folder sync comes back after a cut.
  std::map<std::string, std::shared_ptr<Node>> synced_entries;
};

namespace {

using Node = PowerCutEnv::Node;

// NotFound, unlike the IOError of Fails, lets a caller tell a path that does not exist from other
// errors by the status's IsNotFound().
leveldb::Status Missing(const std::string& path) {
  return leveldb::Status::NotFound(path, std::strerror(ENOENT));
}
leveldb::Status Fails(const std::string& path, int error) {
  return leveldb::Status::IOError(path, std::strerror(error));
}

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives none, which
// stands for the root. "." and ".." are ordinary names here.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin < path.size()) {
    // Without a further slash find gives npos, which the size replaces; begin then passes the end
    // and the loop stops.
    const size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string NameOf(const std::string& path) {
  const std::vector<std::string> parts = Parts(path);
  return parts.empty() ? "" : parts.back();
}

// The disk after a cut: each node as synced, the same node for the same file under two names.
std::shared_ptr<Node> Cut(const std::shared_ptr<Node>& node,
                          std::map<const Node*, std::shared_ptr<Node>>* made) {
  // The copy is entered in the map before its children are visited, so a second name for a node
  // finds the copy already made and the two names still share one file. Separate copies would make
  // SameInode false after the cut.
  if (const auto found = made->find(node.get()); found != made->end()) return found->second;
  auto cut = std::make_shared<Node>();
  (*made)[node.get()] = cut;
  cut->folder = node->folder;
  // On the new disk the surviving bytes are both current and synced: with data "abcdef" and synced
  // "abc", the copy holds "abc" twice, and a second cut changes nothing.
  cut->data = cut->synced = node->synced;
  for (const auto& [name, child] : node->synced_entries) {
    cut->entries[name] = cut->synced_entries[name] = Cut(child, made);
  }
  return cut;
}

// Walks the current names, not the synced ones, so files removed since the last folder sync are
// gone from the synced state too.
void SyncAll(const std::shared_ptr<Node>& node) {
  node->synced = node->data;
  node->synced_entries = node->entries;
  for (const auto& [name, child] : node->entries) SyncAll(child);
}

// Carries the name under which locked_ lists the file, so that UnlockFile can take out the right
// entry. Names are compared as written, not as resolved paths.
class Lock final : public leveldb::FileLock {
 public:
  explicit Lock(std::string file) : file(std::move(file)) {}
  const std::string file;
};

}  // namespace

// An open file of the disk: reads what its node holds at the time, writes append to it.
class PowerCutEnv::File final : public leveldb::SequentialFile,
                                public leveldb::RandomAccessFile,
                                public leveldb::WritableFile {
 public:
  File(PowerCutEnv* env, std::string path, std::shared_ptr<Node> node)
      : env_(env), path_(std::move(path)), node_(std::move(node)) {}

  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    // The file may have been truncated through another handle since the last read. With offset_ 10
    // and 4 bytes left, the read starts at 4 and returns nothing instead of running past the end.
    const size_t offset = std::min(offset_, node_->data.size());
    const size_t length = std::min(n, node_->data.size() - offset);
    // The bytes are copied to the caller's buffer under the lock. A slice into data itself could
    // dangle after a later append or truncation.
    node_->data.copy(scratch, length, offset);
    *result = leveldb::Slice(scratch, length);
    offset_ = offset + length;
    return leveldb::Status::OK();
  }
  leveldb::Status Skip(uint64_t n) override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    // Skipping past the end stops at the end, and the next read returns an empty slice with an OK
    // status.
    offset_ = std::min<uint64_t>(offset_ + n, node_->data.size());
    return leveldb::Status::OK();
  }
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    // An offset equal to the size passes and reads nothing; only one beyond it is an error.
    if (offset > node_->data.size()) return Fails(path_, EINVAL);
    const size_t length = std::min<size_t>(n, node_->data.size() - offset);
    node_->data.copy(scratch, length, offset);
    *result = leveldb::Slice(scratch, length);
    return leveldb::Status::OK();
  }
  // Readers of the same node see the new bytes at once, but synced is untouched, so a cut before
  // the next sync drops them.
  leveldb::Status Append(const leveldb::Slice& data) override {
    const std::unique_lock<std::mutex> lock = env_->Step();
    node_->data.append(data.data(), data.size());
    return leveldb::Status::OK();
  }
  // Closing does not sync: bytes appended since the last sync are still lost in a cut. Neither
  // this nor Flush is a step, so the hook does not run for them.
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override {
    const std::unique_lock<std::mutex> lock = env_->Step();
    ++env_->syncs_;
    node_->synced = node_->data;
    // Every current name of the folder becomes durable here, not just the manifest's, including
    // removals. This happens under the lock that covers the byte sync, so no cut falls between the
    // two, and syncs_ grows by one for both.
    if (std::string_view(NameOf(path_)).starts_with("MANIFEST-")) {
      std::string name;
      if (const std::shared_ptr<Node> folder = env_->Parent(path_, &name)) {
        folder->synced_entries = folder->entries;
      }
    }
    return leveldb::Status::OK();
  }

 private:
  // Not owned: the disk must outlive the files opened on it.
  PowerCutEnv* const env_;
  const std::string path_;
  // Shared ownership lets an open file go on working after its name is removed or renamed, as an
  // open descriptor does on POSIX systems.
  const std::shared_ptr<Node> node_;
  size_t offset_ = 0;
};

// The root is marked as a folder because path lookups start from it, and "/" must itself resolve
// to a folder.
PowerCutEnv::PowerCutEnv() : db::FolderEnv(leveldb::Env::Default()), root_(new Node) {
  root_->folder = true;
}

PowerCutEnv::~PowerCutEnv() = default;

// Not a step: the hook does not run and syncs() does not grow.
void PowerCutEnv::SyncEverything() {
  std::lock_guard<std::mutex> lock(mutex_);
  SyncAll(root_);
}

// The new disk starts with no held locks, no hook and a sync count of zero, like a machine just
// restarted. Its nodes are copies, so work on either disk leaves the other alone. It takes mutex_,
// which a hook may do because Step calls the hook before locking.
std::unique_ptr<PowerCutEnv> PowerCutEnv::AfterACut() const {
  auto cut = std::make_unique<PowerCutEnv>();
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<const Node*, std::shared_ptr<Node>> made;
  cut->root_ = Cut(root_, &made);
  return cut;
}

// Step reads the hook without the lock, so set it before other threads start changing the disk.
void PowerCutEnv::SetOnStep(std::function<void()> hook) { on_step_ = std::move(hook); }

int PowerCutEnv::syncs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncs_;
}

std::string PowerCutEnv::Read(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(path);
  return node == nullptr ? "" : node->data;
}

// Sets both states so that the damage survives a cut. A missing file is left missing, and neither
// the hook nor the sync count is involved.
void PowerCutEnv::Overwrite(const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const std::shared_ptr<Node> node = Find(path)) node->data = node->synced = data;
}

bool PowerCutEnv::CopyIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder and its parents.
  std::shared_ptr<Node> node = root_;
  // A folder that already exists on this disk is kept: names copied in replace equal ones and the
  // others stay. Each part is also entered in synced_entries, or a cut would drop the path to the
  // copied store.
  for (const std::string& part : Parts(folder)) {
    std::shared_ptr<Node>& child = node->entries[part];
    if (child == nullptr) {
      child = std::make_shared<Node>();
      child->folder = true;
    }
    node->synced_entries[part] = child;
    node = child;
  }
  // A std::function, since the lambda calls itself for subfolders. Files are read one name at a
  // time, so two hard links on the system's disk become two separate nodes here.
  const std::function<bool(const fs::path&, const std::shared_ptr<Node>&)> copy =
      [&](const fs::path& from, const std::shared_ptr<Node>& into) {
        for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
          const std::string name = entry.path().filename().string();
          auto made = std::make_shared<Node>();
          // Does not follow links, so a symbolic link is neither a folder nor a regular file here
          // and makes the copy fail instead of bringing in its target. A failed status query ends
          // the same way.
          const fs::file_status status = entry.symlink_status(error);
          if (fs::is_directory(status)) {
            made->folder = true;
            if (!copy(entry.path(), made)) return false;
          } else if (fs::is_regular_file(status)) {
            // A LOCK holds nothing and is never opened: closing a descriptor of it would let go
            // of this process's lock of the store.
            if (name != "LOCK") {
              std::ifstream in(entry.path(), std::ios::binary);
              made->data.assign(std::istreambuf_iterator<char>(in), {});
              made->synced = made->data;
            }
          } else {
            return false;
          }
          // Attached only once its content is complete. When a later entry fails, the entries
          // attached before it remain.
          into->entries[name] = into->synced_entries[name] = made;
        }
        // Catches a folder that could not be opened: the loop then runs zero times and error is
        // set.
        return !error;
      };
  return copy(folder, node);
}

bool PowerCutEnv::CopyOut(const std::string& folder) const {
  namespace fs = std::filesystem;
  std::error_code error;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(folder);
  // Checked before remove_all, so a path this disk does not hold never costs the system's disk its
  // folder.
  if (node == nullptr || !node->folder) return false;
  fs::remove_all(folder, error);
  if (error) return false;
  const std::function<bool(const fs::path&, const std::shared_ptr<Node>&)> copy =
      [&](const fs::path& to, const std::shared_ptr<Node>& from) {
        // Makes one level only, so the parent of the copied folder must already exist on the
        // system's disk.
        fs::create_directory(to, error);
        if (error) return false;
        // Writes the current state, synced or not. To put what a cut leaves on the system's disk,
        // call this on the disk from AfterACut.
        for (const auto& [name, child] : from->entries) {
          if (child->folder) {
            if (!copy(to / name, child)) return false;
            continue;
          }
          std::ofstream out(to / name, std::ios::binary);
          out.write(child->data.data(), static_cast<std::streamsize>(child->data.size()));
          if (!out) return false;
        }
        return true;
      };
  return copy(folder, node);
}

// The hook runs first because mutex_ is not recursive: a hook that calls AfterACut under the lock
// would deadlock. The caller keeps the returned lock for the whole change. The hook also runs
// before calls that then fail, since paths are checked after it.
std::unique_lock<std::mutex> PowerCutEnv::Step() {
  if (on_step_) on_step_();
  return std::unique_lock<std::mutex>(mutex_);
}

// A path that goes on below a file gives null, as a missing one does. The node found may be a file
// or a folder; callers check which.
std::shared_ptr<Node> PowerCutEnv::Find(const std::string& path) const {
  std::shared_ptr<Node> node = root_;
  for (const std::string& part : Parts(path)) {
    if (!node->folder) return nullptr;
    const auto found = node->entries.find(part);
    if (found == node->entries.end()) return nullptr;
    node = found->second;
  }
  return node;
}

// The name itself need not exist, which is what calls that create something rely on. The root has
// no parent and gives null, so creating or removing "/" ends as not found. Call it with mutex_
// held.
std::shared_ptr<Node> PowerCutEnv::Parent(const std::string& path, std::string* name) const {
  std::vector<std::string> parts = Parts(path);
  if (parts.empty()) return nullptr;
  *name = parts.back();
  parts.pop_back();
  std::shared_ptr<Node> node = root_;
  for (const std::string& part : parts) {
    const auto found = node->entries.find(part);
    if (found == node->entries.end() || !found->second->folder) return nullptr;
    node = found->second;
  }
  return node;
}

leveldb::Status PowerCutEnv::OpenForReading(const std::string& path, File** result) {
  *result = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(path);
  if (node == nullptr) return Missing(path);
  if (node->folder) return Fails(path, EISDIR);
  *result = new File(this, path, node);
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::NewSequentialFile(const std::string& file,
                                               leveldb::SequentialFile** result) {
  // A File** does not convert to a pointer to a base pointer, so the file is opened into a local
  // first. The assignment then adjusts the address to the right base of File, and null stays null
  // when opening fails.
  File* opened = nullptr;
  leveldb::Status status = OpenForReading(file, &opened);
  *result = opened;
  return status;
}

leveldb::Status PowerCutEnv::NewRandomAccessFile(const std::string& file,
                                                 leveldb::RandomAccessFile** result) {
  File* opened = nullptr;
  leveldb::Status status = OpenForReading(file, &opened);
  *result = opened;
  return status;
}

leveldb::Status PowerCutEnv::OpenForWriting(const std::string& path, bool truncate, bool exclusive,
                                            leveldb::WritableFile** result) {
  *result = nullptr;
  const std::unique_lock<std::mutex> lock = Step();
  std::string name;
  const std::shared_ptr<Node> folder = Parent(path, &name);
  if (folder == nullptr) return Missing(path);
  // Indexing inserts a null entry for a new name. The checks below return only for a node that
  // exists, so the null is always replaced before the lock is released.
  std::shared_ptr<Node>& node = folder->entries[name];
  if (node != nullptr && (exclusive || node->folder)) {
    return Fails(path, node->folder ? EISDIR : EEXIST);
  }
  if (node == nullptr) node = std::make_shared<Node>();
  // Only the current bytes go. A file synced as "old" and reopened for writing holds "" now but
  // "old" after a cut, until its next sync.
  if (truncate) node->data.clear();
  *result = new File(this, path, node);
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::NewWritableFile(const std::string& file,
                                             leveldb::WritableFile** result) {
  return OpenForWriting(file, /*truncate=*/true, /*exclusive=*/false, result);
}

leveldb::Status PowerCutEnv::NewAppendableFile(const std::string& file,
                                               leveldb::WritableFile** result) {
  return OpenForWriting(file, /*truncate=*/false, /*exclusive=*/false, result);
}

leveldb::Status PowerCutEnv::NewExclusiveFile(const std::string& path,
                                              leveldb::WritableFile** file) {
  // With exclusive set an existing name fails with EEXIST or EISDIR, so the file opened is always
  // a new, empty one.
  return OpenForWriting(path, /*truncate=*/true, /*exclusive=*/true, file);
}

leveldb::Status PowerCutEnv::RemoveFile(const std::string& file) {
  const std::unique_lock<std::mutex> lock = Step();
  std::string name;
  const std::shared_ptr<Node> folder = Parent(file, &name);
  if (folder == nullptr || !folder->entries.contains(name)) return Missing(file);
  if (folder->entries[name]->folder) return Fails(file, EISDIR);
  // Removes one name, not the node: other links, open files and the folder's synced names may
  // still hold it.
  folder->entries.erase(name);
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::CreateDir(const std::string& dir) {
  const std::unique_lock<std::mutex> lock = Step();
  std::string name;
  const std::shared_ptr<Node> folder = Parent(dir, &name);
  if (folder == nullptr) return Missing(dir);
  if (folder->entries.contains(name)) return Fails(dir, EEXIST);
  auto made = std::make_shared<Node>();
  made->folder = true;
  // The new folder is in the parent's current names only. It survives a cut once the parent is
  // synced, and its own contents need a sync of their own.
  folder->entries[name] = made;
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::RemoveDir(const std::string& dir) {
  const std::unique_lock<std::mutex> lock = Step();
  std::string name;
  const std::shared_ptr<Node> folder = Parent(dir, &name);
  const std::shared_ptr<Node> node = Find(dir);
  if (folder == nullptr || node == nullptr) return Missing(dir);
  if (!node->folder) return Fails(dir, ENOTDIR);
  // The current names decide, so a folder whose files were removed but not yet synced counts as
  // empty.
  if (!node->entries.empty()) return Fails(dir, ENOTEMPTY);
  folder->entries.erase(name);
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::GetFileSize(const std::string& file, uint64_t* size) {
  *size = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(file);
  if (node == nullptr) return Missing(file);
  *size = node->data.size();
  return leveldb::Status::OK();
}

// Happens under one lock, so a cut never sees it half done, but each folder becomes durable by its
// own sync. After moving a synced /a/f to /b/f, syncing only /b leaves both names after a cut, and
// syncing only /a leaves neither.
leveldb::Status PowerCutEnv::RenameFile(const std::string& from, const std::string& to) {
  const std::unique_lock<std::mutex> lock = Step();
  std::string from_name, to_name;
  const std::shared_ptr<Node> from_folder = Parent(from, &from_name);
  const std::shared_ptr<Node> to_folder = Parent(to, &to_name);
  if (from_folder == nullptr || !from_folder->entries.contains(from_name)) return Missing(from);
  if (to_folder == nullptr) return Missing(to);
  const std::shared_ptr<Node> node = from_folder->entries[from_name];
  const auto target = to_folder->entries.find(to_name);
  // An existing file is replaced by a file, while a folder on either side is refused. A target
  // that is the same node passes.
  if (target != to_folder->entries.end() && target->second != node &&
      (target->second->folder || node->folder)) {
    return Fails(to, target->second->folder ? EISDIR : ENOTDIR);
  }
  // The old name is erased before the new one is set. In the other order, renaming a file to its
  // own name would delete it.
  from_folder->entries.erase(from_name);
  to_folder->entries[to_name] = node;
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::LockFile(const std::string& file, leveldb::FileLock** lock) {
  *lock = nullptr;
  bool exists = false;
  {
    // This lock ends with the block because NewAppendableFile takes mutex_ again in Step. Creating
    // the file is therefore a step of its own, and the hook runs for it.
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::find(locked_.begin(), locked_.end(), file) != locked_.end()) {
      return leveldb::Status::IOError("lock " + file, "already held by process");
    }
    exists = Find(file) != nullptr;
  }
  // The lock's file is made as leveldb's own Env makes it.
  if (!exists) {
    leveldb::WritableFile* made = nullptr;
    leveldb::Status status = NewAppendableFile(file, &made);
    if (!status.ok()) return status;
    // Closes the handle; the file stays on the disk under its name.
    delete made;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  locked_.push_back(file);
  *lock = new Lock(file);
  return leveldb::Status::OK();
}

// `lock` must come from LockFile of this disk: the cast is unchecked and the object is deleted
// here. The file itself stays, and only the entry in locked_ goes.
leveldb::Status PowerCutEnv::UnlockFile(leveldb::FileLock* lock) {
  const Lock* held = static_cast<const Lock*>(lock);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    locked_.erase(std::remove(locked_.begin(), locked_.end(), held->file), locked_.end());
  }
  delete held;
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::NewLogger(const std::string& file, leveldb::Logger** logger) {
  // leveldb then keeps no info log, which tells the store nothing.
  *logger = nullptr;
  return leveldb::Status::NotSupported(file, "no info log on a disk in memory");
}

// A missing path is an answer, not an error: the status is OK and the kind says kMissing.
leveldb::Status PowerCutEnv::LookUp(const std::string& path, db::EntryKind* kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(path);
  *kind = node == nullptr ? db::EntryKind::kMissing
          : node->folder  ? db::EntryKind::kFolder
                          : db::EntryKind::kFile;
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::List(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> node = Find(folder);
  if (node == nullptr) return Missing(folder);
  if (!node->folder) return Fails(folder, ENOTDIR);
  // The map yields the names in sorted order, without "." or "..".
  for (const auto& [name, child] : node->entries) names->push_back(name);
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::Link(const std::string& from, const std::string& to) {
  const std::unique_lock<std::mutex> lock = Step();
  const std::shared_ptr<Node> node = Find(from);
  std::string name;
  const std::shared_ptr<Node> folder = Parent(to, &name);
  if (node == nullptr) return Missing(from);
  if (folder == nullptr) return Missing(to);
  if (folder->entries.contains(name)) return Fails(to, EEXIST);
  // Both names now share one node, so bytes written through either are seen through both. A cut
  // keeps the new name only after its folder is synced.
  folder->entries[name] = node;
  return leveldb::Status::OK();
}

// Makes the bytes durable, not the name: a new file synced here is still gone after a cut if its
// folder was never synced.
leveldb::Status PowerCutEnv::SyncFile(const std::string& path) {
  const std::unique_lock<std::mutex> lock = Step();
  const std::shared_ptr<Node> node = Find(path);
  if (node == nullptr) return Missing(path);
  ++syncs_;
  node->synced = node->data;
  return leveldb::Status::OK();
}

// Makes the names durable, one level deep, not the bytes behind them: a new file that was never
// synced itself is there but empty after a cut.
leveldb::Status PowerCutEnv::SyncFolder(const std::string& path) {
  const std::unique_lock<std::mutex> lock = Step();
  const std::shared_ptr<Node> node = Find(path);
  if (node == nullptr) return Missing(path);
  if (!node->folder) return Fails(path, ENOTDIR);
  ++syncs_;
  node->synced_entries = node->entries;
  return leveldb::Status::OK();
}

leveldb::Status PowerCutEnv::SameInode(const std::string& a, const std::string& b, bool* same) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Node> first = Find(a);
  const std::shared_ptr<Node> second = Find(b);
  if (first == nullptr) return Missing(a);
  // Both paths must exist; otherwise `same` is left as it was.
  if (second == nullptr) return Missing(b);
  *same = first == second;
  return leveldb::Status::OK();
}

}  // namespace syncer::testing
