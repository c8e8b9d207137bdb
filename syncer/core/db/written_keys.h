// Which keys of a few key spaces a DB has written since it opened, for spaces that held no key
// then: any other key of them is known not to be stored, without a read.
//
// A first download reads ahead the records it is about to create, and they lie ever more
// sparsely among those that its earlier pages created: each such read costs a seek, or a walk
// over stored keys, that grows with the store. Here it costs a hash and a probe.
//
// The answer errs one way only. A key is counted before leveldb is handed the write that puts
// it, so a read that can see its record finds it counted; a write that fails stays counted, since
// leveldb may have kept part of it; a delete takes nothing out; two keys of one fingerprint read
// as one. Each of these only costs a read of a key that is not stored. The fingerprints are the
// whole 64-bit hash: with fewer bits, the share of never-written keys that read as written grows
// with the keys counted, and so does the number of seeks a download's read-ahead makes for them.
// Once the record is too large, or the database was opened again underneath (another program may
// have written the store while it was closed), every key may be stored.
//
// Thread safety: every method may be called from any thread at once.
#ifndef SYNCER_CORE_DB_WRITTEN_KEYS_H_
#define SYNCER_CORE_DB_WRITTEN_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "leveldb/slice.h"
#include "platform/mutex.h"

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

namespace syncer::db {

class WrittenKeys {
 public:
  // Counts nothing until CountEmptySpaces.
  WrittenKeys() = default;
  WrittenKeys(const WrittenKeys&) = delete;
  WrittenKeys& operator=(const WrittenKeys&) = delete;

  // Counts, from here on, those of the spaces (key prefixes) that `db` holds no key of now, as
  // a walk of it that meets no error shows. Called once, before the first write.
  void CountEmptySpaces(leveldb::DB* db, const std::vector<std::string>& spaces);
  // Counts the keys that `batch` puts in the counted spaces. Called before leveldb is handed it.
  void Record(const leveldb::WriteBatch& batch);
  // True only when `key` lies in a counted space and no recorded write put it: the store holds no
  // record of it, now or in any snapshot. False says nothing.
  bool NeverWritten(const leveldb::Slice& key) const;
  // From here on every key may be stored.
  void StopCounting();

  // The bytes the record holds on the heap.
  size_t HeapBytes() const;

 private:
  // A first download counts two or three keys an object: this is about a million and a half
  // objects, in 64 MiB of slots. A store that writes more stops counting.
  static constexpr size_t kMostKeys = size_t{1} << 22;
  // The first table's slots.
  static constexpr size_t kFirstSlots = size_t{1} << 12;

  // Whether `key` lies in a counted space. Fixed once counting began.
  bool Counted(const leveldb::Slice& key) const;
  // Under mutex_.
  void Add(uint64_t fingerprint);
  void Grow();

  // Fixed once CountEmptySpaces has returned.
  std::vector<std::string> spaces_;
  // A bit for each first byte of a counted space: most keys of other spaces end there.
  uint64_t first_bytes_[4] = {};

  mutable Mutex mutex_;
  // Guarded by mutex_: the fingerprints of the keys counted, open-addressed at most half full,
  // so that a probe for a key never written, the usual question, ends soon at an empty slot. A
  // fingerprint of 0 is stored as 1; 0 is an empty slot.
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool stopped_ = false;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_WRITTEN_KEYS_H_
