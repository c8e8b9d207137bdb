// The store's checksums: 64-bit values beside the synchronised objects that the client compares
// with the server's to learn whether its replica of a root (a thread, a folder, a workgroup...)
// is complete and current. Every record lives under "checksum/" (keys in db/keys.h):
//
//   object/<id>            the part checksum last folded in for one object
//   row/<root>/<bucket>    the checksums and sequences of the spreadsheet rows of one bucket
//   group/<root>/<kind>    XOR and largest sequence of one kind under a root, with the server's
//                          load-object and checksum markers (and, on the root's own kind, the
//                          root metadata those markers point at)
//   root/<root>            XOR of everything under the root, and the root's deleted/guest flags
//   safe/, fresh/, opened/ empty markers per root
//
// After a repair of the store, RefoldRoots makes every record again from the stored objects
// (refold.h).
//
// Checksums combine by XOR, so adding and removing a contribution are one operation, and
// sequences by the larger value. The client never computes a part checksum: the server sends it
// in each object, and only objects in the server's state (not temporary, neither dirty nor
// pending) are folded.
//
// The folds of a store write go into that write's batch through a db::WriteView, so that two
// folds under one root in one batch build on each other. Operations that write on their own
// (markers, rebuild, group markers, promotion) commit at once and report a failure through
// CheckWriteStatus.
//
// Thread safety: any thread may call any operation. The two root-id sets have locks of their
// own, held only around the set itself and never together, and no store access runs under them.
// Record updates are serialised by the store's lock: the store holds it around each write, and
// UpdateGroupMarkers, RebuildChecksumsForRoot and PromoteFreshRoots run under it too.
#ifndef SYNCER_CORE_CHECKSUM_CHECKSUM_H_
#define SYNCER_CORE_CHECKSUM_CHECKSUM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"

namespace google::protobuf {
class Message;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto::api {
class ChecksumRequest;
class GroupData;
class ObjectRequest;
class RootData;
class RootProbe;
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

namespace db {
class DB;
class ReadOptions;
class WriteView;
}  // namespace db

class CellChunk;
class Changes;
class RootMetadata;
struct RootFolds;
class StoreReader;
class WriteErrorReporter;

class Checksum {
 public:
  // `db` is not owned and must outlive this object.
  explicit Checksum(db::DB* db);
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  // Receives failed commits of the operations that write on their own. Not owned; may be null.
  void set_delegate(WriteErrorReporter* delegate) { delegate_ = delegate; }

  // --- Maintenance inside a store write (checksum_fold.cc). Every record change goes into
  // `batch`, read back through it.

  // Folds the object's part checksum into its object, group and root records and marks the root
  // fresh. The caller passes only objects that are not temporary and have an id. A sequence of 0
  // is logged and folded; an empty root id is logged and nothing is folded.
  void Update(db::WriteView* batch, const Type& type, const google::protobuf::Message& object);
  // XORs `delta` into the group record of `kind` under the root and raises its sequence. With
  // `unknown`, the group's four marker fields are cleared; its root metadata stays.
  void UpdateGroupChecksum(db::WriteView* batch, const std::string& root_id, int32_t kind,
                           uint64_t delta, int64_t sequence, bool unknown);
  // Folds the chunk's non-temporary cells into the row entry of its first row, group 79 and the
  // root record. A chunk without a thread id or row id is logged and not folded.
  void UpdateCellChunk(db::WriteView* batch, const CellChunk& chunk);
  // Takes a removed object's contribution out of its records. True when its object, group and
  // root records all existed. An object without a root id is logged and gives false.
  bool Tombstone(db::WriteView* batch, const Type& type, const google::protobuf::Message& object);
  // Removes row records of the root (stopping after the first that brings the count of entries
  // above 100, with `*more` set) and takes them out of group 79 and the root record. Their row
  // ids go into `row_ids`. A row whose chunk is marked dirty keeps its entry and is not counted.
  // True when the group and root records both existed and every mark could be read.
  bool TombstoneCellChunks(db::WriteView* batch, const std::string& root_id,
                           std::set<std::string>* row_ids, bool* more);

  // Marks the root safe: at once, unless it is known to be so (false when the write fails), or
  // within `batch`, taking it as safe before the batch commits. Both refuse a temporary id with
  // a logged error.
  bool MarkRootIdChecksummed(const std::string& root_id);
  void MarkRootIdChecksummed(const std::string& root_id, db::WriteView* batch);
  bool IsRootIdChecksummed(const std::string& root_id) const;

  // --- Root summaries and markers (root_summaries.cc).

  // What fills a request for the server from these records is false when a read failed for
  // another reason than a missing record: a request that showed a root or a group as missing, or
  // left out, would have the server send it whole again over what the store holds, or drop it.

  // Calls `fn` with every root record that is neither a guest's nor ignored, in root id order,
  // under a snapshot and no lock. False when a read error cut the walk short.
  bool ForEachRootChecksum(
      const std::function<void(const std::string& root_id, uint64_t hash)>& fn) const;
  // The compound checksum: the XOR of what ForEachRootChecksum yields (of what it read).
  uint64_t XorRootChecksums() const;
  bool AddRootChecksums(proto::api::ChecksumRequest* request) const;
  // Root and group data of the roots the server asked to synchronise.
  bool GetAllRootData(proto::api::ChecksumRequest* request,
                      const proto::api::SyncerResponse& response) const;
  bool AddGroupData(const std::string& root_id, bool markers, const db::ReadOptions& options,
                    proto::api::RootData* root_data) const;
  uint64_t ReadRootChecksum(const std::string& root_id) const;
  // Turns every fresh marker into a safe one, in one commit. `store_lock` is the store's lock,
  // held from the scan to the commit: a fold that marked a root fresh after the scan must not
  // lose its marker to the promotion's delete. False, with nothing promoted, when the scan or the
  // commit failed.
  bool PromoteFreshRoots(Changes* changes, Mutex* store_lock);
  // Adds the stored safe markers to the in-memory set. False when a read error cut the walk
  // short: those it read are added.
  bool LoadSafeRootIds();
  // Found once MarkRootOpened stored the root's marker; failed when its read failed.
  ReadResult WasRootOpened(const std::string& root_id) const;
  bool MarkRootOpened(const std::string& root_id);
  void AddIgnoredRootIds(const google::protobuf::RepeatedPtrField<std::string>& ids);
  void RemoveIgnoredRootIds(const google::protobuf::RepeatedPtrField<std::string>& ids);

  // --- Verification (verify.cc): recomputes every record from the objects of `storage` whose
  // ids begin with `id_prefix` and logs each disagreement with the stored records. True when
  // there is none; `root_xor` (may be null) receives the XOR of the stored root hashes that had
  // a computed counterpart. Writes nothing.
  bool Verify(const StoreReader& storage, uint64_t* root_xor, const std::string& id_prefix) const;

  // --- Rebuilds and group markers (rebuild.cc, refold.cc, group_markers.cc). Each commits
  // batches of its own and must run under the store's lock, so that no fold of the same root
  // lands between their reads and their commit.

  // Rewrites the object records of `part_checksums`, the row entries of `row_checksums`, the
  // group records of `kinds` and of the kinds found, and the root record, from these values.
  bool RebuildChecksumsForRoot(const std::string& root_id, const std::set<int32_t>& kinds,
                               const std::map<std::string, uint64_t>& part_checksums,
                               const std::map<std::string, uint64_t>& row_checksums,
                               bool clear_marker_sequences, Changes* changes);
  // Rewrites the records of every root that is stored or in `folds` into what `folds` makes of
  // it (refold.h), one commit a root with its markers, then deletes the object records of the
  // objects that no root folds. Reads only the store, never the in-memory sets, and takes out of
  // the safe set the roots whose safe markers it deletes. False when a read or a commit failed:
  // what was committed stays, and a run from there ends as one whole run would.
  bool RefoldRoots(const std::map<std::string, RootFolds>& folds, Changes* changes);
  // Stores the server's markers of one root. `store_lock` is the store's lock, held from the
  // first read to the commit. False when the update is refused (markers of both sorts, or group
  // entries without root metadata) or the commit fails.
  bool UpdateGroupMarkers(const proto::api::RootData& root_data, Changes* changes,
                          Mutex* store_lock);

  // --- Lookups (lookups.cc). None writes.

  // True when the stored root hash equals the probe's. Otherwise `reason` becomes "failed" when
  // there is no readable root record, or "dirty" when the root has local edits not yet answered;
  // `dirty_roots` is built on the first disagreement of a pass and reused after it.
  bool CheckRootForProbe(const StoreReader& storage, const proto::api::RootProbe& probe,
                         std::string* reason,
                         std::unique_ptr<std::set<std::string>>* dirty_roots) const;
  // These three fill requests too, as above.
  bool ReadObjectChecksums(const google::protobuf::RepeatedPtrField<std::string>& ids,
                           std::map<std::string, uint64_t>* checksums) const;
  bool ReadGroupData(const std::string& root_id, const db::ReadOptions& options,
                     proto::api::ObjectRequest* request) const;
  bool FillObjectRequest(const std::string& root_id, proto::api::ObjectRequest* request) const;

 private:
  // Adds an entry to `groups` for each group record under `root_id`, with the server's markers
  // when `markers` is set; then the root's own kind also gives `root_metadata`. False when a read
  // error cut the walk short.
  bool ReadGroups(const std::string& root_id, bool markers, const db::ReadOptions& options,
                  google::protobuf::RepeatedPtrField<proto::api::GroupData>* groups,
                  google::protobuf::RepeatedPtrField<RootMetadata>* root_metadata) const;

  db::DB* const db_;

  mutable Mutex ignored_lock_;
  std::set<std::string> ignored_root_ids_;  // Guarded by ignored_lock_.

  // Mirrors the "checksum/safe/" keys. Grows, except that RefoldRoots takes out the roots whose
  // markers it deletes.
  mutable Mutex checksummed_lock_;
  std::set<std::string> checksummed_root_ids_;  // Guarded by checksummed_lock_.

  WriteErrorReporter* delegate_ = nullptr;
};

// What the kinds' checksum hook (Type::UpdateChecksum) folds into during one store write: it
// hands each fold the write's view, so that folds read what the batch already holds.
class ChecksumBatch final : public ChecksumUpdater {
 public:
  // Neither is owned; both must outlive this object.
  ChecksumBatch(Checksum* checksum, db::WriteView* view) : checksum_(checksum), view_(view) {}

  // `batch` must be the view's batch.
  void Update(leveldb::WriteBatch* batch, const Type& type,
              const google::protobuf::Message& object) override;

  Checksum* checksum() const { return checksum_; }
  db::WriteView* view() const { return view_; }

 private:
  Checksum* const checksum_;
  db::WriteView* const view_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_CHECKSUM_CHECKSUM_H_
