// The index lists: named, ordered lists of object ids kept under "index/", one record per entry
// (key "index/" + list + "/" + sort key + "#" + id, value the id). A list comes back in the order
// of its sort keys, then of its ids; each kind writes and removes its own entries (the kinds'
// index hooks), and handlers and loaders read the lists by name.
//
// Writes only add to a caller's batch, so that objects and their entries commit together; they
// report every entry they touch to the operation's change collector. Reads each take a snapshot
// of their own and see the last committed state, never a pending batch.
//
// Thread safety: no lock of its own; reads may run on any thread while batches commit.
#ifndef SYNCER_CORE_RECORDS_INDEX_H_
#define SYNCER_CORE_RECORDS_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace syncer {

namespace db {
class DB;
}  // namespace db

class Changes;

class Index {
 public:
  // Where a partial read of a list starts.
  enum class End { kFirst, kLast };

  // `db` is not owned and must outlive this object.
  explicit Index(const db::DB* db) : db_(db) {}

  // The entry key; see db/keys.h for the sort keys' encodings.
  static std::string MakeKey(const std::string& list, const std::string& sort_key,
                             const std::string& id);
  static std::string Uint64SortKey(uint64_t value, bool descending);
  // Larger values first.
  static std::string DoubleSortKey(double value);
  static uint64_t DecodeSortKey(const std::string& sort_key, bool descending);

  // Puts the entry (id under sort key) into `batch`, or deletes it when `remove` is set, and
  // reports the list as changed (not in place) for the id. A delete is blind: it removes the
  // entry of exactly this sort key, so callers remove with the sort key that was stored.
  static void UpdateEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list,
                          const std::string& id, const std::string& sort_key, bool remove);
  // Reports the list as changed for the id, as UpdateEntry does, and leaves the batch alone: for
  // a removal of an entry that is known not to be stored.
  static void ReportEntry(Changes* changes, const std::string& list, const std::string& id);
  static void UpdateEntryUint64(leveldb::WriteBatch* batch, Changes* changes,
                                const std::string& list, const std::string& id, uint64_t value,
                                bool remove, bool descending);
  static void UpdateEntryDouble(leveldb::WriteBatch* batch, Changes* changes,
                                const std::string& list, const std::string& id, double value,
                                bool remove);

  // The reads take full list names: the list "Thread/workgroup" would also hold every list
  // named "Thread/workgroup/" + an id. They return false when a read error cut the walk short;
  // what was read until then is kept. Each failed read counts in FailedReadsOnThisThread
  // (store_reader.h).
  bool HasEntries(const std::string& list) const;
  // Whether the list holds `id` under exactly `sort_key`: one point read, however long the list.
  // A read error is logged and answers false.
  bool HasEntry(const std::string& list, const std::string& sort_key, const std::string& id) const;
  // Appends the ids of the list in order; never clears `ids`.
  bool Read(const std::string& list, std::vector<std::string>* ids) const;
  // Appends at most `limit` ids from one end of the list: from the first entry onwards, or from
  // the last one backwards (so the last entry comes first). It reads those entries only.
  bool Read(const std::string& list, End end, size_t limit, std::vector<std::string>* ids) const;
  // Appends (id, sort key) pairs in order.
  bool ReadEntries(const std::string& list,
                   std::vector<std::pair<std::string, std::string>>* entries) const;

  // Adds to `batch` a delete of every key under "index/" + `prefix` (no "/" added), so
  // Clear(batch, "Thread/") clears every list whose name begins with "Thread/".
  bool Clear(leveldb::WriteBatch* batch, const std::string& prefix = "") const;
  // The parent created under `old_parent` now has the id `new_parent`: moves the entries of each
  // child list L + "/" + old_parent to L + "/" + new_parent and records each rename in `changes`
  // (also for a list without entries).
  bool MoveChildLists(leveldb::WriteBatch* batch, const std::string& old_parent,
                      const std::string& new_parent, const std::vector<const char*>& lists,
                      Changes* changes) const;

 private:
  const db::DB* const db_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_INDEX_H_
