// Refolding: the checksum records that the stored objects make when they are folded afresh,
// root by root, and the rewrite that turns a root's stored records into them. A repaired store
// needs it: leveldb's repair sets aside whole files, each a range of keys, so a root may keep the
// records of objects that are gone, or objects whose records are gone, and only the objects can
// say what the records should be.
//
// The folds are those of the store's writes (checksum_fold.cc) into an empty store, with two
// choices where the writes depend on their order, taken as verification counts:
// - the root object's deleted and guest flags stand on the root record, whichever object of the
//   root was written last;
// - an object or a cell with a local edit folds as the server's version that the edit started
//   from, whose part checksum and sequence it still carries.
//
// What the objects cannot tell stays as stored: the server's markers and root metadata on the
// group records (a marker whose metadata was lost is cleared, and metadata that no marker points
// at any more is dropped), and the safe and fresh markers of a root whose checksums come out as
// they were. A root whose checksums change loses its safe marker, so that it is not taken for
// complete, and is marked fresh, so that the checksum pass makes it safe again once the service
// finds it equal. A root that keeps nothing loses both.
//
// The folds and the plan are pure functions; Checksum::RefoldRoots reads and commits.
#ifndef SYNCER_CORE_CHECKSUM_REFOLD_H_
#define SYNCER_CORE_CHECKSUM_REFOLD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

class CellChunk;
class Type;

// A hash and the largest sequence folded into it.
struct Folded {
  uint64_t hash = 0;
  int64_t sequence = 0;
};

// What the stored objects and cell chunks of one root fold to.
struct RootFolds {
  std::map<std::string, uint64_t> objects;  // Object id to its part checksum.
  std::map<std::string, Folded> rows;       // Row id to its row checksum and sequence.
  std::map<int32_t, Folded> groups;         // Kind to its group hash and sequence.
  uint64_t hash = 0;                        // Of the root record.
  bool deleted = false;                     // The root object's own flags.
  bool is_guest = false;

  // Nothing folded: the root has no records.
  bool empty() const { return objects.empty() && rows.empty(); }
};

// The roots of a store by id.
using StoreFolds = std::map<std::string, RootFolds>;

// Folds the stored object `id` into its root, as a clean write of it folds into an empty store:
// nothing for a temporary or empty id, or an empty root id. The caller leaves out the kinds that
// never enter the checksums, and passes each id once.
void FoldObject(const Type& type, const std::string& id, const google::protobuf::Message& object,
                StoreFolds* roots);
// Folds the cell chunk stored under the thread `thread_id`, as a clean write of it folds: the
// server's cells together, into the entry of its first row. Nothing when the row id is empty or
// temporary, or no cell is the server's.
void FoldCellChunk(const std::string& thread_id, const CellChunk& chunk, StoreFolds* roots);

// The stored state of one root: by key, its row, group and root records and the object records
// of the objects it folds now, and its markers.
struct StoredRoot {
  std::map<std::string, std::string> records;
  bool safe = false;
  bool fresh = false;
};

// What turns one root's stored state into its refolded one.
struct RootRefold {
  // Key to the value to put, or to nullopt for a delete; empty when the root stays as it is.
  std::map<std::string, std::optional<std::string>> writes;
  // A group or root hash differs from the stored one, or the root keeps nothing: the root lost
  // objects, or the records that showed what it held.
  bool lost = false;
};

RootRefold PlanRefold(const std::string& root_id, const RootFolds& folds, const StoredRoot& stored);

}  // namespace syncer

#endif  // SYNCER_CORE_CHECKSUM_REFOLD_H_
