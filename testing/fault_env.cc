/*
 * Wraps a leveldb Env so that chosen file operations fail or return altered data while the others
 * go through to the target. Each intercepted call names a fault kind and a path to Meets, which
 * runs the hook, filters by name, counts the operation and asks Fails whether this one is hit.
 * Files opened for writing or reading are wrapped too, and report back to the env that opened
 * them, so they share its counters and must not outlive it. Reads of one key's block take a
 * separate path, through FailsAtKey and BlockOf, with its own lock and its own failure count.
 */
#include "testing/fault_env.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "leveldb/helpers/memenv.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/table.h"
#include "syncer/core/db/store_env.h"

namespace syncer::testing {
namespace {

class FaultyWritableFile : public leveldb::WritableFile {
 public:
  FaultyWritableFile(const FaultInjectingEnv* env, std::string name,
                     std::unique_ptr<leveldb::WritableFile> file)
      : env_(env), name_(std::move(name)), file_(std::move(file)) {}

  // A refused append hands nothing to the real file. Appends and flushes draw on the same kWrite
  // count, so an Append followed by a Flush counts as two operations when a fault is set some way
  // ahead.
  leveldb::Status Append(const leveldb::Slice& data) override {
    if (env_->Meets(FaultInjectingEnv::kWrite, name_)) return env_->FaultStatus(name_);
    return file_->Append(data);
  }
  leveldb::Status Close() override { return file_->Close(); }
  leveldb::Status Flush() override {
    if (env_->Meets(FaultInjectingEnv::kWrite, name_)) return env_->FaultStatus(name_);
    return file_->Flush();
  }
  leveldb::Status Sync() override {
    if (env_->Meets(FaultInjectingEnv::kSync, name_)) return env_->FaultStatus(name_);
    return file_->Sync();
  }

 private:
  const FaultInjectingEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::WritableFile> file_;
};

class FaultyRandomAccessFile : public leveldb::RandomAccessFile {
 public:
  FaultyRandomAccessFile(const FaultInjectingEnv* env, std::string name,
                         std::unique_ptr<leveldb::RandomAccessFile> file)
      : env_(env), name_(std::move(name)), file_(std::move(file)) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    // The key's fault is asked first, so a read that fails for its key is not counted as a kRead
    // operation. The inner file is passed on, so that the look for the block reads past this
    // wrapper; through it, the look would come back to FailsAtKey and lock key_mutex_ a second
    // time.
    if (env_->FailsAtKey(name_, file_.get(), offset)) return env_->FaultStatus(name_);
    if (env_->Meets(FaultInjectingEnv::kRead, name_)) return env_->FaultStatus(name_);
    leveldb::Status status = file_->Read(offset, n, result, scratch);
    // Asked last, so that only reads that succeeded and brought bytes count towards kCorruptRead.
    // The status stays ok: the change shows only to a reader that checks the data.
    if (status.ok() && !result->empty() && env_->Meets(FaultInjectingEnv::kCorruptRead, name_)) {
      // The middle byte of what was read, changed in a copy: a mapped table must stay as it is.
      if (result->data() != scratch) std::memcpy(scratch, result->data(), result->size());
      // One bit flips, so the length stays the same. For a read of 4101 bytes, the byte at index
      // 2050 changes, for instance from 'a' (0x61) to 'A' (0x41).
      scratch[result->size() / 2] ^= 0x20;
      *result = leveldb::Slice(scratch, result->size());
    }
    return status;
  }

 private:
  const FaultInjectingEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::RandomAccessFile> file_;
};

// A table file read for a look at its blocks, which notes where each read begins.
class NotingFile : public leveldb::RandomAccessFile {
 public:
  explicit NotingFile(leveldb::RandomAccessFile* file) : file_(file) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    last_offset_ = offset;
    return file_->Read(offset, n, result, scratch);
  }
  uint64_t last_offset() const { return last_offset_; }

 private:
  leveldb::RandomAccessFile* const file_;
  // Mutable because leveldb declares Read const. It has no lock, which is enough for a file that
  // lives within one call of BlockOf.
  mutable uint64_t last_offset_ = 0;
};

class FaultySequentialFile : public leveldb::SequentialFile {
 public:
  FaultySequentialFile(const FaultInjectingEnv* env, std::string name,
                       std::unique_ptr<leveldb::SequentialFile> file)
      : env_(env), name_(std::move(name)), file_(std::move(file)) {}

  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override {
    // Covers every sequential read, so leveldb's reads of CURRENT and of the manifest count here
    // as well as those of its logs, unless a name filter narrows them.
    if (env_->Meets(FaultInjectingEnv::kReadLog, name_)) return env_->FaultStatus(name_);
    return file_->Read(n, result, scratch);
  }
  leveldb::Status Skip(uint64_t n) override { return file_->Skip(n); }

 private:
  const FaultInjectingEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::SequentialFile> file_;
};

}  // namespace

std::unique_ptr<FaultInjectingEnv> FaultInjectingEnv::InMemory() {
  return std::unique_ptr<FaultInjectingEnv>(new FaultInjectingEnv(
      std::unique_ptr<leveldb::Env>(leveldb::NewMemEnv(leveldb::Env::Default()))));
}

namespace {

// Over the system's disk, tables are read as the store reads them there: with pread, so that a
// table cut short under a test's store is damage, as it is under the program's.
leveldb::Env* AsTheStoreReads(leveldb::Env* target) {
  // Any other target, such as an env in memory, opens its tables itself.
  if (target != leveldb::Env::Default()) return target;
  // Built at the first use and never deleted, so it is shared by all envs over the system's disk
  // and outlives them.
  static db::StoreEnv* const system = new db::StoreEnv(leveldb::Env::Default());
  return system;
}

}  // namespace

FaultInjectingEnv::FaultInjectingEnv(leveldb::Env* target)
    : db::FolderEnv(target), tables_(AsTheStoreReads(target)) {}

// The base is built before the members, so it takes the pointer while the parameter still holds
// it. After the move the parameter is null, which is why tables_ reads the member instead;
// owned_target_ has to be declared before tables_ for that.
FaultInjectingEnv::FaultInjectingEnv(std::unique_ptr<leveldb::Env> owned_target)
    : db::FolderEnv(owned_target.get()),
      owned_target_(std::move(owned_target)),
      tables_(owned_target_.get()) {}

FaultInjectingEnv::~FaultInjectingEnv() = default;

// The operation hook runs for every file, even one that the name filter leaves out. The count
// rises for each named file whether or not a fault is armed, while the countdown in Fails moves
// only when one is. The fault hook runs after Fails has released state_mutex_.
bool FaultInjectingEnv::Meets(Fault fault, const std::string& file) const {
  on_operation_.Run(fault, file);
  if (!Named(file)) return false;
  operations_[fault].fetch_add(1);
  if (!armed_[fault].load() || !Fails(fault)) return false;
  on_fault_.Run(fault, file);
  return true;
}

bool FaultInjectingEnv::Fails(Fault fault) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  State& state = state_[fault];
  // The periodic mode takes precedence over countdown and window, and never disarms itself: with
  // every = 3, operations 3, 6, 9 and so on fail.
  if (state.every > 0) return ++state.seen % state.every == 0;
  if (!state.on) {
    // The operation that brings the countdown to zero is itself the first to fail: with a
    // countdown of 3, two operations pass and the third goes on to the window below.
    if (state.countdown <= 0 || --state.countdown > 0) return false;
    state.on = true;
  }
  // On: the failure counts against its window.
  if (state.window == kForever) return true;
  // With a window of 2, this operation and the next fail, and the second of them switches the
  // fault off and disarms it. A window of 0 disarms it without failing anything.
  const bool fails = state.window > 0;
  if (!fails || --state.window == 0) {
    state.on = false;
    armed_[fault].store(false);
  }
  return fails;
}

bool FaultInjectingEnv::Named(const std::string& file) const {
  std::lock_guard<std::mutex> lock(suffix_mutex_);
  // The filter matches the end of the path or the start of its last component: ".ldb" finds
  // "/s/000005.ldb", and "MANIFEST" finds "/s/MANIFEST-000002". An empty filter matches every
  // file.
  if (suffix_.empty() || file.ends_with(suffix_)) return true;
  const size_t slash = file.rfind('/');
  return file.compare(slash == std::string::npos ? 0 : slash + 1, suffix_.size(), suffix_) == 0;
}

void FaultInjectingEnv::SetReadFaultAtKey(std::string key, int failures, std::thread::id thread) {
  std::lock_guard<std::mutex> lock(key_mutex_);
  // Replaces the whole record, so the block offsets remembered for an earlier key go with it.
  key_fault_ = {.key = std::move(key), .left = failures, .failed = 0, .thread = thread};
  key_armed_.store(failures > 0);
}

bool FaultInjectingEnv::FailsAtKey(const std::string& file, leveldb::RandomAccessFile* opened,
                                   uint64_t offset) const {
  // Checked without the lock, so that reads cost little while no key is set.
  if (!key_armed_.load()) return false;
  std::lock_guard<std::mutex> lock(key_mutex_);
  if (key_fault_.left <= 0) return false;
  // A default-constructed id stands for any thread.
  if (key_fault_.thread != std::thread::id() && key_fault_.thread != std::this_thread::get_id()) {
    return false;
  }
  // Each file is searched once, at its first read while the key is armed. A file without the key
  // is remembered as nullopt, which differs from every offset, so its reads pass.
  auto [known, unseen] = key_fault_.blocks.try_emplace(file);
  if (unseen) known->second = BlockOf(key_fault_.key, file, opened);
  if (known->second != offset) return false;
  if (--key_fault_.left == 0) key_armed_.store(false);
  ++key_fault_.failed;
  return true;
}

std::optional<uint64_t> FaultInjectingEnv::BlockOf(const std::string& key, const std::string& file,
                                                   leveldb::RandomAccessFile* opened) const {
  if (!file.ends_with(".ldb") && !file.ends_with(".sst")) return std::nullopt;
  uint64_t size = 0;
  // Asks the target directly, so that this look is not counted as a kLookUp operation or failed by
  // one.
  if (!target()->GetFileSize(file, &size).ok()) return std::nullopt;
  // Declared before the table and the iterator, which read through it, so that it is destroyed
  // after them.
  NotingFile noting(opened);
  leveldb::Table* table = nullptr;
  if (!leveldb::Table::Open(leveldb::Options(), &noting, size, &table).ok()) return std::nullopt;
  const std::unique_ptr<leveldb::Table> owned(table);
  // The table's keys are the store's followed by leveldb's 8 bytes of sequence and kind; in bytes
  // order, the store's key alone comes right before them. The seek reads the one block it lands
  // in, and the last read is of that block.
  const std::unique_ptr<leveldb::Iterator> records(table->NewIterator(leveldb::ReadOptions()));
  records->Seek(key);
  // The seek stops at the first record not before the key, which may belong to another one. For
  // "k1" a match has 10 bytes; a record of "k10" also starts with "k1" but has 11, and is turned
  // down.
  if (!records->Valid() || records->key().size() != key.size() + 8 ||
      !records->key().starts_with(key)) {
    return std::nullopt;
  }
  return noting.last_offset();
}

leveldb::Status FaultInjectingEnv::FaultStatus(const std::string& file) const {
  // Zero means that no system error was chosen; otherwise the message is the system's text for
  // that number, as a real failure would give.
  const int error_number = error_number_.load();
  return leveldb::Status::IOError(
      file, error_number == 0 ? "injected fault" : std::generic_category().message(error_number));
}

leveldb::Status FaultInjectingEnv::NewWritableFile(const std::string& file,
                                                   leveldb::WritableFile** result) {
  *result = nullptr;
  // Fails before the target is called, so a file already there under this name is not truncated.
  if (Meets(kFileCreation, file)) return FaultStatus(file);
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = target()->NewWritableFile(file, &opened);
  if (status.ok()) {
    *result = new FaultyWritableFile(this, file, std::unique_ptr<leveldb::WritableFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::NewAppendableFile(const std::string& file,
                                                     leveldb::WritableFile** result) {
  *result = nullptr;
  if (Meets(kFileCreation, file)) return FaultStatus(file);
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = target()->NewAppendableFile(file, &opened);
  if (status.ok()) {
    *result = new FaultyWritableFile(this, file, std::unique_ptr<leveldb::WritableFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::NewRandomAccessFile(const std::string& file,
                                                       leveldb::RandomAccessFile** result) {
  *result = nullptr;
  if (Meets(kOpenFile, file)) return FaultStatus(file);
  leveldb::RandomAccessFile* opened = nullptr;
  // Goes to tables_ rather than target(), which differ over the system's disk.
  leveldb::Status status = tables_->NewRandomAccessFile(file, &opened);
  if (status.ok()) {
    *result =
        new FaultyRandomAccessFile(this, file, std::unique_ptr<leveldb::RandomAccessFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::NewSequentialFile(const std::string& file,
                                                     leveldb::SequentialFile** result) {
  *result = nullptr;
  if (Meets(kOpenFile, file)) return FaultStatus(file);
  leveldb::SequentialFile* opened = nullptr;
  leveldb::Status status = target()->NewSequentialFile(file, &opened);
  if (status.ok()) {
    *result =
        new FaultySequentialFile(this, file, std::unique_ptr<leveldb::SequentialFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::RemoveFile(const std::string& file) {
  // The hook runs before the fault check and the removal, so it still finds the file in place, and
  // it hears of a removal that then fails.
  on_file_gone_.Run(file);
  if (Meets(kRemove, file)) return FaultStatus(file);
  return target()->RemoveFile(file);
}

leveldb::Status FaultInjectingEnv::RenameFile(const std::string& from, const std::string& to) {
  // As in RemoveFile, the hook runs while the file still has its old name. No fault kind applies
  // to renames.
  on_file_gone_.Run(from);
  return target()->RenameFile(from, to);
}

leveldb::Status FaultInjectingEnv::GetFileSize(const std::string& file, uint64_t* size) {
  if (Meets(kLookUp, file)) return FaultStatus(file);
  return target()->GetFileSize(file, size);
}

leveldb::Status FaultInjectingEnv::LookUp(const std::string& path, db::EntryKind* kind) {
  *kind = db::EntryKind::kMissing;
  if (Meets(kLookUp, path)) return FaultStatus(path);
  return db::FolderEnv::LookUp(path, kind);
}

leveldb::Status FaultInjectingEnv::List(const std::string& folder,
                                        std::vector<std::string>* names) {
  names->clear();
  if (Meets(kList, folder)) return FaultStatus(folder);
  return db::FolderEnv::List(folder, names);
}

leveldb::Status FaultInjectingEnv::Link(const std::string& from, const std::string& to) {
  // The new name is the one matched against the filter, since the link creates that entry.
  if (Meets(kFileCreation, to)) return FaultStatus(to);
  return db::FolderEnv::Link(from, to);
}

leveldb::Status FaultInjectingEnv::NewExclusiveFile(const std::string& path,
                                                    leveldb::WritableFile** result) {
  *result = nullptr;
  if (Meets(kFileCreation, path)) return FaultStatus(path);
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = db::FolderEnv::NewExclusiveFile(path, &opened);
  // Wrapped like other writable files, so later writes and syncs can fail too.
  if (status.ok()) {
    *result = new FaultyWritableFile(this, path, std::unique_ptr<leveldb::WritableFile>(opened));
  }
  return status;
}

leveldb::Status FaultInjectingEnv::SyncFile(const std::string& path) {
  if (Meets(kSync, path)) return FaultStatus(path);
  return db::FolderEnv::SyncFile(path);
}

leveldb::Status FaultInjectingEnv::SyncFolder(const std::string& path) {
  // Shares the kSync count with file syncs, but the path matched is the folder's, so a filter such
  // as ".ldb" passes it by.
  if (Meets(kSync, path)) return FaultStatus(path);
  return db::FolderEnv::SyncFolder(path);
}

}  // namespace syncer::testing
