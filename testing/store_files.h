// What the files of a closed store hold, read from the files themselves, and damage done to them
// as a failing disk or an interrupted copy leaves it: for the tests that damage a store and must
// know which records lay in a damaged file and which in a sound one.
//
// The versions of a key are read from every live table (through leveldb's own table reader, with
// checksums verified) and every live write-ahead log (by leveldb's record format, db/log_file.h),
// as the manifest says which are live (db/repair/store_manifest.h). Deletions count as versions: a
// lost deletion brings back what it deleted.
//
// Thread safety: plain values and functions; a store's files must not change while they are read.
#ifndef TESTING_STORE_FILES_H_
#define TESTING_STORE_FILES_H_

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace syncer::testing {

// One version of a key in a table or log: a value, or the key's deletion.
struct StoredVersion {
  std::string file;       // Its name in the store's folder.
  uint64_t sequence = 0;  // The store's count of writes when it was written: newer is larger.
  bool deleted = false;
  std::string value;
};

class StoreFiles {
 public:
  // Reads the tables and logs of the store in the folder `path` that its manifest names live: a
  // table or log that a compaction or a flush replaced stays in the folder only until leveldb
  // next opens the store, and holds nothing that the store holds. A file that cannot be read as
  // its kind leaves error() set.
  explicit StoreFiles(const std::string& path);

  // Why a file could not be read; empty when all were.
  const std::string& error() const { return error_; }
  // The live tables and logs that were read, by name.
  const std::vector<std::string>& files() const { return files_; }
  // The tables and logs in the folder that the manifest does not name live.
  const std::vector<std::string>& obsolete() const { return obsolete_; }
  // The names of the files that hold a version of `key`.
  std::set<std::string> FilesHolding(const std::string& key) const;
  // The name of the file that holds the newest version of `key`; empty when none does.
  std::string FileOfNewest(const std::string& key) const;
  // Where each version of `key` lies, for a test's failure message: "000012.ldb #140 deleted, ...".
  std::string Where(const std::string& key) const;
  // The keys that start with `prefix` and have a version whose value holds `text`.
  std::vector<std::string> KeysNaming(const std::string& prefix, const std::string& text) const;
  // The newest value of each key that starts with `prefix`, leaving out keys whose newest version
  // is a deletion.
  std::map<std::string, std::string> NewestValues(const std::string& prefix) const;
  // How many keys and versions were read.
  size_t key_count() const { return versions_.size(); }

 private:
  // Adds every version that the table or log `name` holds; false with error_ set when it cannot.
  bool ReadTable(const std::string& path, const std::string& name);
  bool ReadLog(const std::string& path, const std::string& name);
  // Adds the versions of one write batch from the log `name`.
  bool ReadBatch(const std::string& name, const std::string& batch);

  std::string error_;
  std::vector<std::string> files_;
  std::vector<std::string> obsolete_;
  std::map<std::string, std::vector<StoredVersion>> versions_;  // By key.
};

// Damage done to one file of a closed store.
struct FileDamage {
  enum class Kind {
    kCut,      // Cut short at `offset` (to nothing when it is 0), as an interrupted copy leaves it.
    kZeroed,   // `length` bytes from `offset` made zero, as a lost write of a disk block.
    kFlipped,  // One bit of the byte at `offset` changed, as a failing disk gives it back.
    kDeleted,  // Gone.
  };
  std::string file;  // Its name in the store's folder.
  Kind kind = Kind::kCut;
  uint64_t offset = 0;
  uint64_t length = 0;

  std::string Describe() const;
};

// Damages one file of the store in the folder `path`, now and then two, chosen by `random`:
// a table (cut, zeroed bytes, a flipped byte or deleted), the write-ahead log (cut, zeroed bytes
// or a flipped byte), the manifest (lost, zeroed bytes or a flipped byte) or CURRENT (lost or a
// flipped byte), each at a random place. Returns what was done; nothing when the folder holds no
// such file.
std::vector<FileDamage> DamageAtRandom(const std::string& path, std::mt19937* random);

}  // namespace syncer::testing

#endif  // TESTING_STORE_FILES_H_
