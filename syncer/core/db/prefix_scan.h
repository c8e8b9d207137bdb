// A walk over the records whose keys begin with one prefix, from the first key up or from the
// last key down. Either way it seeks straight to its end of the range, so reading the first few
// entries of a long list costs a seek and those entries, not the list.
//
//   for (PrefixScan scan(db, options, prefix); scan.Valid(); scan.Next()) Use(scan.value());
//   if (!scan.status().ok()) ...  // the walk ended on a read error, not at the range's end
//
// Thread safety: one scan belongs to one thread; scans on other threads may run at the same
// time. A scan must be destroyed before its DB, and before the snapshot in its options.
#ifndef SYNCER_CORE_DB_PREFIX_SCAN_H_
#define SYNCER_CORE_DB_PREFIX_SCAN_H_

#include <memory>
#include <string>

#include "leveldb/iterator.h"
#include "leveldb/slice.h"
#include "leveldb/status.h"

namespace syncer::db {

class DB;
class ReadOptions;

class PrefixScan {
 public:
  enum class Direction { kAscending, kDescending };

  PrefixScan(const DB& db, const ReadOptions& options, std::string prefix,
             Direction direction = Direction::kAscending);
  PrefixScan(const PrefixScan&) = delete;
  PrefixScan& operator=(const PrefixScan&) = delete;
  ~PrefixScan();

  // False once the walk has left the prefix's range or failed.
  bool Valid() const { return valid_; }
  // Steps to the next key in the scan's direction. Requires Valid().
  void Next();

  // The whole key, and the key without the prefix. Require Valid().
  leveldb::Slice key() const { return iterator_->key(); }
  leveldb::Slice suffix() const;
  leveldb::Slice value() const { return iterator_->value(); }

  // Not OK when a read error ended the walk.
  leveldb::Status status() const { return iterator_->status(); }

 private:
  void SeekToStart();
  void Settle();

  const std::string prefix_;
  const Direction direction_;
  const std::unique_ptr<leveldb::Iterator> iterator_;
  bool valid_ = false;
};

// The smallest key that sorts after every key that begins with `prefix`; empty when there is
// none (the prefix is empty or all 0xFF bytes).
std::string PrefixEnd(const leveldb::Slice& prefix);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_PREFIX_SCAN_H_
