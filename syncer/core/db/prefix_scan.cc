/*
 * Keeps a walk inside one prefix by seeking leveldb's iterator to one end of the range and testing
 * the key it lands on after every move.
 */
#include "syncer/core/db/prefix_scan.h"

#include <utility>

#include "syncer/core/db/db.h"

namespace syncer::db {

std::string PrefixEnd(const leveldb::Slice& prefix) {
  std::string end = prefix.ToString();
  while (!end.empty()) {
    const auto last = static_cast<unsigned char>(end.back());
    // A trailing 0xFF cannot be raised, so it is dropped and the byte before it is raised instead:
    // "a\xff" gives "b".
    if (last != 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

PrefixScan::PrefixScan(const DB& db, const ReadOptions& options, std::string prefix,
                       Direction direction)
    : prefix_(std::move(prefix)), direction_(direction), iterator_(db.NewIterator(options)) {
  SeekToStart();
}

PrefixScan::~PrefixScan() = default;

leveldb::Slice PrefixScan::suffix() const {
  leveldb::Slice rest = iterator_->key();
  rest.remove_prefix(prefix_.size());
  return rest;
}

void PrefixScan::Next() {
  if (direction_ == Direction::kAscending) {
    iterator_->Next();
  } else {
    iterator_->Prev();
  }
  Settle();
}

void PrefixScan::SeekToStart() {
  if (direction_ == Direction::kAscending) {
    iterator_->Seek(prefix_);
  } else {
    const std::string end = PrefixEnd(prefix_);
    if (end.empty()) {
      iterator_->SeekToLast();
    } else {
      // The first key at or after the range's end; the range's last key is the one before it.
      iterator_->Seek(end);
      if (iterator_->Valid()) {
        iterator_->Prev();
      } else if (iterator_->status().ok()) {
        iterator_->SeekToLast();
      }
    }
  }
  Settle();
}

// Needed after the first seek too: descending over "ab/4" may land on "ab/3", which ends the scan
// at once.
void PrefixScan::Settle() { valid_ = iterator_->Valid() && iterator_->key().starts_with(prefix_); }

}  // namespace syncer::db
