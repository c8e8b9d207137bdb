// What each kind of written or loaded object does to the in-memory indexes: the autocomplete,
// the unread and unseen bookkeeping, the lookup tables and the people lists of LocalIndexes.
// It is the store's write observer: the store calls ObjectWritten for each object of a batch once
// the batch committed (never for one that failed, so the indexes show only what is stored),
// KindsWritten after them once a write committed, and ObjectRemoved for what a tombstone took
// out; the database calls Load and FillAutocomplete
// at start-up. The hooks read the store only through its read half, and see it with the
// object's batch committed.
//
// Thread safety: as LocalIndexes'. Each hook takes the indexes' locks around single calls only,
// so a count read before and after a call may include another thread's change.
#ifndef SYNCER_CORE_INDEXES_INDEX_HOOKS_H_
#define SYNCER_CORE_INDEXES_INDEX_HOOKS_H_

#include <set>
#include <string>

#include "syncer/core/store/delegates.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

class Changes;
class LocalIndexes;
class Payload;
class StoreReader;
class Type;

class IndexHooks final : public WriteObserver {
 public:
  // Neither is owned; both must outlive this object. `store` reads the database that the store
  // writes.
  IndexHooks(const StoreReader* store, LocalIndexes* indexes) : store_(store), indexes_(indexes) {}

  // One object of `type` was stored, or removed. A contact takes its user's record from the
  // autocomplete while it holds the stored one (Autocomplete::AddContactOfIndexedUser), and
  // reads it otherwise; a signal reads the user's own record. Both read through `view` when
  // there is one. `changes` may be null.
  void ObjectWritten(const Type& type, const google::protobuf::Message& object,
                     const db::WriteView* view, Changes* changes) override;
  void ObjectRemoved(const Type& type, const std::string& id, Changes* changes) override;
  // A write of objects of these kinds (proto::id::Type codes) committed: refreshes the lists that
  // depend on all objects of a kind, and stops finding the temporary ids that `changes` maps to
  // server ids. `changes` may be null.
  void KindsWritten(const std::set<int>& kinds, Changes* changes) override;
  // Start-up, in this order. Load takes in the unread threads, documents and signals of the
  // loaded objects in `payload`, builds the workgroup members' table from the store, and the
  // company members' table and the contact lists from the payload: every stored object of their
  // kinds in id order, as the start-up load reads them. `contacts_whole` is false when a read error
  // cut that load short; the lists are then left unbuilt, and the first refresh scans the store for
  // them. FillAutocomplete indexes the payload's threads, folders, users with their contacts,
  // company members, element configurations and workgroups, then builds the address book from the
  // store, telling `changes` (may be null) about its lists. Load is false when a read error cut
  // its walk of the workgroup members short: those it read are in the table.
  bool Load(const Payload& payload, bool contacts_whole);
  void FillAutocomplete(const Payload& payload, Changes* changes);

 private:
  // Reloads the stored service imports and rebuilds the address book.
  void LoadServiceImports(Changes* changes);

  const StoreReader* const store_;
  LocalIndexes* const indexes_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_INDEXES_INDEX_HOOKS_H_
