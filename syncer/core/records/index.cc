/*
 * Stores each list as a range of database keys, so that the order of a list is simply the byte
 * order of its keys. Writers encode a value as a sort key, join it with the list name and the id,
 * queue a put or delete in the caller's batch and report the change. Listing, clearing and moving
 * go through Walk, which scans one key prefix over one snapshot, while HasEntry looks up a single
 * key.
 */
#include "syncer/core/records/index.h"

#include "leveldb/write_batch.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"

namespace syncer {
namespace {

// Walks the keys under `prefix` over a snapshot of its own, blocks cached (lists are read
// again and again), calling `visit` until it returns false. False when a read error ended it.
template <typename Visit>
bool Walk(const db::DB& db, const std::string& prefix, db::PrefixScan::Direction direction,
          Visit visit) {
  // Declared before the scan that reads through it, so it is destroyed after the scan.
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(db, options, prefix, direction);
  for (; scan.Valid(); scan.Next()) {
    // A visitor that has seen enough ends the walk as a success.
    if (!visit(scan)) return true;
  }
  // The loop ends in the same way after the last key and after a read error; the status tells the
  // two apart.
  if (!scan.status().ok()) {
    LOG(ERROR) << "Index read error under " << prefix << ": " << scan.status().ToString();
    CountFailedRead();
    return false;
  }
  return true;
}

constexpr auto kAscending = db::PrefixScan::Direction::kAscending;

}  // namespace

std::string Index::MakeKey(const std::string& list, const std::string& sort_key,
                           const std::string& id) {
  return IndexKey(list, sort_key, id);
}

// The bytes run from high to low, so that 2 sorts before 300. Descending keys hold the complement:
// 1 becomes seven 0xFF bytes and 0xFE. The namespace qualifier is needed, as the bare name would
// find this member and call it again.
std::string Index::Uint64SortKey(uint64_t value, bool descending) {
  return syncer::Uint64SortKey(value, descending);
}

std::string Index::DoubleSortKey(double value) { return syncer::DoubleSortKey(value); }

// An ascending key of seven or nine bytes decodes to 0, the same answer as for a stored 0.
uint64_t Index::DecodeSortKey(const std::string& sort_key, bool descending) {
  return syncer::DecodeSortKey(sort_key, descending);
}

// The sort key is part of the database key, so a put under a new sort key leaves the old entry in
// place and the id in the list twice. To move an id, remove it under the old sort key first and
// put it afterwards: should both keys be equal, the later operation in a batch wins and the entry
// stays.
void Index::UpdateEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list,
                        const std::string& id, const std::string& sort_key, bool remove) {
  const std::string key = MakeKey(list, sort_key, id);
  if (remove) {
    batch->Delete(key);
  } else {
    // The id is the value as well, so reads need not cut it out of the key.
    batch->Put(key, id);
  }
  ReportEntry(changes, list, id);
}

void Index::ReportEntry(Changes* changes, const std::string& list, const std::string& id) {
  // Callers without a collector pass null. The `false` says that the change is not in place.
  if (changes != nullptr) changes->AddIndexChange(list, id, false);
}

void Index::UpdateEntryUint64(leveldb::WriteBatch* batch, Changes* changes, const std::string& list,
                              const std::string& id, uint64_t value, bool remove, bool descending) {
  UpdateEntry(batch, changes, list, id, Uint64SortKey(value, descending), remove);
}

void Index::UpdateEntryDouble(leveldb::WriteBatch* batch, Changes* changes, const std::string& list,
                              const std::string& id, double value, bool remove) {
  UpdateEntry(batch, changes, list, id, DoubleSortKey(value), remove);
}

// Stops at the first entry. The result of Walk is dropped, so an error before that entry also
// answers false and shows just in the log and the failed-read count.
bool Index::HasEntries(const std::string& list) const {
  bool found = false;
  Walk(*db_, IndexListPrefix(list), kAscending, [&](const db::PrefixScan&) {
    found = true;
    return false;
  });
  return found;
}

bool Index::HasEntry(const std::string& list, const std::string& sort_key,
                     const std::string& id) const {
  const std::string key = MakeKey(list, sort_key, id);
  std::string value;
  const leveldb::Status status = db_->Get(db::ReadOptions(), key, &value);
  if (status.ok()) return true;
  // An absent key is an ordinary answer, neither logged nor counted.
  if (!status.IsNotFound()) {
    LOG(ERROR) << "Index read error at " << key << ": " << status.ToString();
    CountFailedRead();
  }
  return false;
}

bool Index::Read(const std::string& list, std::vector<std::string>* ids) const {
  return Walk(*db_, IndexListPrefix(list), kAscending, [&](const db::PrefixScan& scan) {
    ids->push_back(scan.value().ToString());
    return true;
  });
}

bool Index::Read(const std::string& list, End end, size_t limit,
                 std::vector<std::string>* ids) const {
  // Needed up front, because the visitor appends before it compares: a limit of 0 would still
  // yield one id.
  if (limit == 0) return true;
  size_t count = 0;
  const auto direction = end == End::kFirst ? kAscending : db::PrefixScan::Direction::kDescending;
  return Walk(*db_, IndexListPrefix(list), direction, [&](const db::PrefixScan& scan) {
    ids->push_back(scan.value().ToString());
    // With a limit of 2, the second id makes this 2 < 2, and the walk ends before the scan moves
    // on.
    return ++count < limit;
  });
}

bool Index::ReadEntries(const std::string& list,
                        std::vector<std::pair<std::string, std::string>>* entries) const {
  return Walk(*db_, IndexListPrefix(list), kAscending, [&](const db::PrefixScan& scan) {
    const leveldb::Slice suffix = scan.suffix();
    const leveldb::Slice id = scan.value();
    // The sort key may hold "#" itself: cut the id and its "#" off by length.
    const size_t sort_key_size = suffix.size() >= id.size() + 1 ? suffix.size() - id.size() - 1 : 0;
    // For the suffix "a#b/#s1" and the id "s1", 7 - 2 - 1 leaves the 4 bytes "a#b/". A suffix too
    // short for the id and its "#" gives an empty sort key, where a plain subtraction would wrap
    // around.
    entries->emplace_back(id.ToString(), std::string(suffix.data(), sort_key_size));
    return true;
  });
}

// Deletes the keys found in the snapshot; puts still waiting in `batch` are not seen. On false,
// the batch already holds the deletes queued before the error.
bool Index::Clear(leveldb::WriteBatch* batch, const std::string& prefix) const {
  return Walk(*db_, kIndexSpace + prefix, kAscending, [&](const db::PrefixScan& scan) {
    batch->Delete(scan.key());
    return true;
  });
}

bool Index::MoveChildLists(leveldb::WriteBatch* batch, const std::string& old_parent,
                           const std::string& new_parent, const std::vector<const char*>& lists,
                           Changes* changes) const {
  bool ok = true;
  for (const char* list : lists) {
    const std::string old_list = std::string(list) + "/" + old_parent;
    const std::string new_list = std::string(list) + "/" + new_parent;
    const std::string new_prefix = IndexListPrefix(new_list);
    // `&=` evaluates the walk even when an earlier one failed, so the remaining lists are still
    // moved.
    ok &= Walk(*db_, IndexListPrefix(old_list), kAscending, [&](const db::PrefixScan& scan) {
      batch->Delete(scan.key());
      // The suffix keeps sort key and child id, so the order within the list is unchanged:
      // "index/Message/temp:A1/a#m1" becomes "index/Message/" + new_parent + "/a#m1".
      batch->Put(new_prefix + scan.suffix().ToString(), scan.value());
      return true;
    });
    if (changes != nullptr) changes->AddIndexTempId(old_list, new_list);
  }
  return ok;
}

}  // namespace syncer
