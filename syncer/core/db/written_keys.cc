/*
 * Keeps a hash table of 64-bit key fingerprints and answers from it whether a key can have been
 * stored. CountEmptySpaces fixes the prefixes to watch, which are read without the lock from then
 * on. Record walks a batch through a local handler into Add, and NeverWritten probes the same
 * slots in the same order. The mutex guards the table and stopped_, which once set makes Record do
 * nothing and NeverWritten answer false.
 */
#include "syncer/core/db/written_keys.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "leveldb/db.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/write_batch.h"

namespace syncer::db {
namespace {

uint64_t Fingerprint(const leveldb::Slice& key) {
  const uint64_t hash = std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
  // An unmapped 0 would match an empty slot in Add, which would return without storing the key.
  return hash == 0 ? 1 : hash;
}

}  // namespace

void WrittenKeys::CountEmptySpaces(leveldb::DB* db, const std::vector<std::string>& spaces) {
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = false;
  const std::unique_ptr<leveldb::Iterator> iterator(db->NewIterator(options));
  std::vector<std::string> empty;
  for (const std::string& space : spaces) {
    if (space.empty()) continue;
    // In bytewise order the keys with a common prefix lie together, so the first key at or after
    // the prefix settles it: a seek to "c/" that lands on "d/1" shows that no key starts with
    // "c/".
    iterator->Seek(space);
    // A walk that failed may have missed a key of the space: it is not counted.
    if (!iterator->status().ok()) break;
    if (iterator->Valid() && iterator->key().starts_with(space)) continue;
    empty.push_back(space);
  }
  // A status asked once more at the end: a table that failed to read may leave the walk valid.
  if (!iterator->status().ok()) empty.clear();
  Lock lock(&mutex_);
  spaces_ = std::move(empty);
  for (const std::string& space : spaces_) {
    const auto byte = static_cast<unsigned char>(space[0]);
    // 'c' is 99, so it sets bit 35 of word 1.
    first_bytes_[byte >> 6] |= uint64_t{1} << (byte & 63);
  }
}

bool WrittenKeys::Counted(const leveldb::Slice& key) const {
  if (key.empty()) return false;
  const auto byte = static_cast<unsigned char>(key[0]);
  if ((first_bytes_[byte >> 6] & (uint64_t{1} << (byte & 63))) == 0) return false;
  for (const std::string& space : spaces_) {
    if (key.starts_with(space)) return true;
  }
  return false;
}

void WrittenKeys::Record(const leveldb::WriteBatch& batch) {
  if (spaces_.empty()) return;
  class Counter final : public leveldb::WriteBatch::Handler {
   public:
    explicit Counter(WrittenKeys* keys) : keys_(keys) {}
    void Put(const leveldb::Slice& key, const leveldb::Slice&) override {
      if (keys_->Counted(key)) keys_->Add(Fingerprint(key));
    }
    void Delete(const leveldb::Slice&) override {}

   private:
    WrittenKeys* const keys_;
  };
  Counter counter(this);
  Lock lock(&mutex_);
  if (stopped_) return;
  // A batch that does not parse is refused by leveldb as well; what it counted stays counted.
  batch.Iterate(&counter);
}

bool WrittenKeys::NeverWritten(const leveldb::Slice& key) const {
  if (!Counted(key)) return false;
  const uint64_t fingerprint = Fingerprint(key);
  Lock lock(&mutex_);
  if (stopped_) return false;
  // Without this the mask of an empty table would wrap to all ones and the probe would read past
  // it.
  if (slots_.empty()) return true;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = fingerprint & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == fingerprint) return false;
    if (slots_[slot] == 0) return true;
  }
}

void WrittenKeys::StopCounting() {
  Lock lock(&mutex_);
  stopped_ = true;
  slots_ = std::vector<uint64_t>();
  size_ = 0;
}

size_t WrittenKeys::HeapBytes() const {
  Lock lock(&mutex_);
  return slots_.capacity() * sizeof(uint64_t);
}

void WrittenKeys::Add(uint64_t fingerprint) {
  // An earlier key of the same batch may have dropped the table.
  if (stopped_) return;
  // 4096 slots take 2048 fingerprints; the next call doubles the table first, even if its
  // fingerprint is already there. Doubling keeps the size a power of two, which the masks need.
  if (2 * (size_ + 1) > slots_.size()) {
    if (size_ == kMostKeys) {
      stopped_ = true;
      slots_ = std::vector<uint64_t>();
      size_ = 0;
      return;
    }
    Grow();
  }
  const size_t mask = slots_.size() - 1;
  for (size_t slot = fingerprint & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == fingerprint) return;
    if (slots_[slot] == 0) {
      slots_[slot] = fingerprint;
      ++size_;
      return;
    }
  }
}

void WrittenKeys::Grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), 0);
  const size_t mask = slots_.size() - 1;
  for (const uint64_t fingerprint : old) {
    if (fingerprint == 0) continue;
    size_t slot = fingerprint & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = fingerprint;
  }
}

}  // namespace syncer::db
