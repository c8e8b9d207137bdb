// A leveldb Env that fails file operations on demand, for tests of what the store does when the
// disk fails. It forwards to another Env (normally an in-memory one) until a fault is switched
// on; from then on every operation of that kind fails with an IOError until it is switched off.
// A fault can also switch itself on after a number of operations, as a disk that fills part way
// through a run, and then off again after a number of failures, as a disk that was full until
// space was freed; or fail one operation in N, as a disk that fails now and then.
//
//   auto env = syncer::testing::FaultInjectingEnv::InMemory();
//   options.set_env(env.get());
//   ...
//   env->SetFault(syncer::testing::FaultInjectingEnv::kWrite, true);  // the next write fails
//
// A failure says "injected fault", or what the system says for an errno that SetFaultErrno set
// (ENOSPC for a full disk, EMFILE for too many open files), as leveldb words a failure of the
// system. A read can also fail where it meets one record: the block of a table that holds a key,
// in whatever table holds it then, as a disk fails one sector. Its folder calls (db/folder_env.h)
// fail as the disk's would: a listing or a look-up, the exclusive creation of a file or a link (as
// a creation), a sync. A failed write writes nothing: with one append of a record failed and the
// next one through, the record is torn. leveldb remembers a failed sync, and a table or manifest of
// its own work that it could not write, and then refuses every write until it is opened again; it
// does not remember a failed log append, and would frame the next record inside the torn one (db.h
// says what the store does about it).
//
// Thread safety: faults and hooks may be switched from any thread, while a store is open on the
// Env too; a switch holds for every operation that begins after it returned, whatever operations
// raced with it. A hook runs on the thread of the operation, leveldb's background thread among
// them, and on several at once; a change of a hook returns once no call of the hook that it
// replaced is under way, so that nothing that the old one uses is used after the change. A hook
// never changes itself.
#ifndef TESTING_FAULT_ENV_H_
#define TESTING_FAULT_ENV_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "leveldb/env.h"
#include "syncer/core/db/folder_env.h"

namespace syncer::testing {

class FaultInjectingEnv : public db::FolderEnv {
 public:
  enum Fault {
    kFileCreation,  // opening a file for writing: new tables, logs, the manifest
    kWrite,         // appending to or flushing a file opened for writing
    kSync,          // forcing a written file to the disk
    kRead,          // reading a table (what a point read or an iterator does below the memtable)
    kReadLog,       // reading a file from its start: CURRENT, a manifest, a log
    kOpenFile,      // opening any file for reading
    kCorruptRead,   // a table read gives its bytes with one of them changed, as a bad disk would
    kList,          // listing a folder
    kLookUp,        // looking up what a name is: whether it exists, what kind it is, its size
    kRemove,        // removing a file
    kFaultCount,
  };

  // Over a fresh in-memory file system that it owns.
  static std::unique_ptr<FaultInjectingEnv> InMemory();
  // Over `target`, which is not owned and must outlive this Env.
  explicit FaultInjectingEnv(leveldb::Env* target);
  ~FaultInjectingEnv() override;

  // Switches the fault on or off, and ends any countdown, window or one-in-N of its kind.
  void SetFault(Fault fault, bool on) { Set(fault, {.on = on}); }
  // A failure of the system as a test's table of cases names one: the kind of operation that
  // fails, the files it meets (as SetFaultFileSuffix takes them) and the error it gives.
  struct Failure {
    const char* what;
    Fault fault;
    const char* files;
    int error;
  };
  // Switches `failure` on, with its files and its error.
  void Fail(const Failure& failure) {
    SetFaultErrno(failure.error);
    SetFaultFileSuffix(failure.files);
    SetFault(failure.fault, true);
  }
  // Switches it off again, and every file and "injected fault" with it.
  void Heal(const Failure& failure) {
    SetFault(failure.fault, false);
    SetFaultFileSuffix("");
    SetFaultErrno(0);
  }
  // Lets the next `operations` operations of the kind succeed, then switches the fault on.
  void SetFaultAfter(Fault fault, int operations) { SetFaultWindow(fault, operations, kForever); }
  // Lets the next `operations` operations of the kind succeed, fails the `failures` after them,
  // and then lets every one through again.
  void SetFaultWindow(Fault fault, int operations, int failures) {
    Set(fault, {.countdown = operations + 1, .window = failures});
  }
  // Fails one operation of the kind in `n`, the n-th, the 2n-th and so on from now; 0 for none.
  void SetFaultEvery(Fault fault, int n) { Set(fault, {.every = n}); }
  // Fails the next `failures` reads, on the thread `thread`, of the block of a table that holds a
  // record of `key` (as the store wrote it), whatever else is switched: a read of that record, or
  // of any record beside it in the block, that leveldb has not cached. Each table is looked at
  // at its first read from now on; `failures` 0 switches it off. Any thread when `thread` is left
  // out; pass a start's own so that leveldb's background work meets none of them.
  void SetReadFaultAtKey(std::string key, int failures, std::thread::id thread = {});
  // How many of those reads failed since the last SetReadFaultAtKey.
  int ReadFaultsAtKey() const {
    std::lock_guard<std::mutex> lock(key_mutex_);
    return key_fault_.failed;
  }
  bool HasFault(Fault fault) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_[fault].on;
  }
  // Whether an operation of the kind fails now; the files ask it before each operation, and an
  // operation that a countdown lets through counts.
  bool Fails(Fault fault) const;
  // Failures from now on give the system's text for `error_number`; 0 for "injected fault".
  void SetFaultErrno(int error_number) { error_number_.store(error_number); }
  // Faults from now on meet only the files whose names end in `suffix` (".ldb", ".log") or
  // begin with it ("MANIFEST-"); all files when it is empty.
  void SetFaultFileSuffix(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(suffix_mutex_);
    suffix_ = suffix;
  }
  // Called with each file that is removed or renamed (its old name), before it goes: a test
  // switches a fault at a step of the store's own work. Null for none.
  void SetOnFileGone(std::function<void(const std::string& file)> hook) {
    on_file_gone_.Set(std::move(hook));
  }
  // Called with each operation that failed for a fault, after it failed: a test stops the work
  // there, as a kill would. Null for none.
  void SetOnFault(std::function<void(Fault fault, const std::string& file)> hook) {
    on_fault_.Set(std::move(hook));
  }
  // Called before each operation that may fail, of any kind, with the file it meets: a test
  // acts at each step of the store's work (another instance starts, say). Null for none.
  void SetOnOperation(std::function<void(Fault fault, const std::string& file)> hook) {
    on_operation_.Set(std::move(hook));
  }
  // How many operations of the kind met the files that the suffix names, failed or not, since
  // the Env was made.
  int Operations(Fault fault) const { return operations_[fault].load(); }
  // Whether an operation of the kind on `file` fails now (see Fails); files that the suffix
  // leaves out neither fail nor count.
  bool Meets(Fault fault, const std::string& file) const;
  // The status that a failed operation gives, mentioning `file`.
  leveldb::Status FaultStatus(const std::string& file) const;
  // Whether a read at `offset` of the table `file`, read through `opened`, meets the block of
  // SetReadFaultAtKey's key and fails now, on this thread; the env's table files ask it before
  // each read.
  bool FailsAtKey(const std::string& file, leveldb::RandomAccessFile* opened,
                  uint64_t offset) const;

  leveldb::Status NewWritableFile(const std::string& file, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& file,
                                    leveldb::WritableFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& file,
                                      leveldb::RandomAccessFile** result) override;
  leveldb::Status NewSequentialFile(const std::string& file,
                                    leveldb::SequentialFile** result) override;
  leveldb::Status RemoveFile(const std::string& file) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status GetFileSize(const std::string& file, uint64_t* size) override;
  leveldb::Status LookUp(const std::string& path, db::EntryKind* kind) override;
  leveldb::Status List(const std::string& folder, std::vector<std::string>* names) override;
  leveldb::Status Link(const std::string& from, const std::string& to) override;
  leveldb::Status NewExclusiveFile(const std::string& path, leveldb::WritableFile** file) override;
  leveldb::Status SyncFile(const std::string& path) override;
  leveldb::Status SyncFolder(const std::string& path) override;

 private:
  // The failures of a window with no end.
  static constexpr int kForever = -1;

  explicit FaultInjectingEnv(std::unique_ptr<leveldb::Env> owned_target);

  // Whether the fault's files include `file` (SetFaultFileSuffix).
  bool Named(const std::string& file) const;
  // Where the table `file`, read through `opened`, keeps a record of `key`: the offset of that
  // block, or nullopt when it holds none.
  std::optional<uint64_t> BlockOf(const std::string& key, const std::string& file,
                                  leveldb::RandomAccessFile* opened) const;

  std::unique_ptr<leveldb::Env> owned_target_;
  // Where tables are read: over the system's disk, as the store reads them there.
  leveldb::Env* const tables_;
  // What one kind of fault does now. A switch replaces it whole, and an operation reads and counts
  // it under the same lock, so that no operation that raced with a switch acts on the state
  // before it once the switch has returned.
  struct State {
    bool on = false;
    // Operations to let through, plus one, before the fault switches on; 0 when none counts down.
    int countdown = 0;
    // Failures left before a fault that is on switches off; kForever when it stays on.
    int window = kForever;
    // One failure in `every` operations, counted in `seen`; 0 when no such fault is set.
    int every = 0;
    int seen = 0;
  };
  // Sets the state of `fault`.
  void Set(Fault fault, const State& state) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_[fault] = state;
    armed_[fault].store(state.on || state.countdown > 0 || state.every > 0);
  }

  mutable std::mutex state_mutex_;
  mutable State state_[kFaultCount];  // Guarded by state_mutex_.
  // Whether an operation of the kind may fail: false only when its state lets every one through.
  // Written under state_mutex_; read without it to skip the lock.
  mutable std::atomic<bool> armed_[kFaultCount] = {};
  std::atomic<int> error_number_{0};
  mutable std::mutex suffix_mutex_;
  std::string suffix_;  // Guarded by suffix_mutex_.
  // The reads that fail at a key (SetReadFaultAtKey), and where each table looked at keeps it.
  struct KeyFault {
    std::string key;
    int left = 0;
    int failed = 0;
    std::thread::id thread;
    std::map<std::string, std::optional<uint64_t>> blocks;
  };
  mutable std::mutex key_mutex_;
  mutable KeyFault key_fault_;  // Guarded by key_mutex_.
  // Whether key_fault_ has failures left; read without the lock to skip it.
  mutable std::atomic<bool> key_armed_{false};
  // A test's hook, called by the operations of any thread while a test may change it (see the
  // thread safety above). A call runs the hook of the moment it began, outside the lock, so that
  // a hook may take its time and make operations of its own; a change waits for the calls of the
  // hook that it replaced.
  template <typename... Args>
  class Hook {
   public:
    void Set(std::function<void(Args...)> function) {
      std::shared_ptr<Version> next;
      if (function) next = std::make_shared<Version>(std::move(function));
      std::unique_lock<std::mutex> lock(mutex_);
      std::shared_ptr<Version> old = std::exchange(current_, std::move(next));
      if (old) idle_.wait(lock, [&] { return old->running == 0; });
      lock.unlock();
      // What the old hook holds goes outside the lock.
      old.reset();
    }
    void Run(Args... args) const {
      std::shared_ptr<Version> version;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_) return;
        version = current_;
        ++version->running;
      }
      version->function(args...);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--version->running == 0) idle_.notify_all();
    }

   private:
    struct Version {
      explicit Version(std::function<void(Args...)> f) : function(std::move(f)) {}
      const std::function<void(Args...)> function;
      int running = 0;  // Calls under way; guarded by mutex_.
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::shared_ptr<Version> current_;  // Guarded by mutex_.
  };

  Hook<const std::string&> on_file_gone_;
  Hook<Fault, const std::string&> on_fault_;
  Hook<Fault, const std::string&> on_operation_;
  mutable std::atomic<int> operations_[kFaultCount] = {};
};

}  // namespace syncer::testing

#endif  // TESTING_FAULT_ENV_H_
