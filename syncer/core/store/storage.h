// The store: every write of the local replica, with all its side effects (index lists, parcels,
// dirty marks, checksums, the in-memory indexes, the change set), and the reads that the rest of
// the engine uses. One Storage per open database; it owns nothing it points to.
//
// Local edits go through Write: one batch, one commit, and an upload scheduled when anything
// dirty was written. A server answer goes through WritePayload: object by object, then the
// spreadsheet rows, the fragments and the parcels, each step committed on its own. A write that
// cannot read what it must build on changes nothing. Bad input (an object without a valid id of
// its own kind) is logged and refused, never a reason to end the process.
//
// Inside a write, every record the store reads back (stored versions, dirty marks, chunks,
// parcels, checksums) is read through the batch in flight, so two changes of one record in one
// batch build on each other.
//
// Thread safety: any thread may call anything. Writes serialise on the store's lock (recursive),
// which is held across the in-memory index updates and the delegate calls of a write, so those
// take their own locks after it. Reads take no lock, except ReadFragments and ReadParcels.
#ifndef SYNCER_CORE_STORE_STORAGE_H_
#define SYNCER_CORE_STORE_STORAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/slice.h"
#include "platform/mutex.h"
#include "proto/id.pb.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/store/kinds.h"
#include "syncer/core/store/write_rules.h"

namespace google::protobuf {
class Message;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace proto::id {
class GroupTombstone;
class RebuildChecksumsForRoot;
}  // namespace proto::id

namespace proto::rollouts {
class RolloutState;
}  // namespace proto::rollouts

namespace proto::fragments {
class FragmentCollection;
}  // namespace proto::fragments

namespace syncer {

namespace db {
class DB;
}  // namespace db

class CellChunk;
class Changes;
class DocumentData;
class LocalDocumentSnapshot;
class LocalDocumentSnapshots;
class Checksum;
class Clock;
class NetworkDelegate;
class Parcel;
class Payload;
class PresenceSource;
class Section;
class Type;
class WriteObserver;

using ParcelRef = std::pair<Parcel_Type, std::string>;

class Storage {
 public:
  // What the store works with. Nothing is owned; all must outlive the store. `observer` and
  // `presence` may be null (no in-memory indexes, nobody else present).
  struct Parts {
    db::DB* db = nullptr;
    Checksum* checksum = nullptr;
    WriteObserver* observer = nullptr;
    PresenceSource* presence = nullptr;
    // The signed-in user; decides the list of threads the user created.
    std::string user_id;
    Clock* clock = nullptr;  // Null: the system's.
    int64_t local_document_snapshot_capacity = kDefaultSnapshotCapacity;
  };
  // The room that saved local document snapshots may take.
  static constexpr int64_t kDefaultSnapshotCapacity = int64_t{100} * 1024 * 1024;

  // The one write in flight: its batch, read through a view, the parcels it dereferenced, the
  // objects to tell the observer about once the batch commits and what to tell the delegate
  // when it ends. Created with the store's lock held; a second one at once is a fault of the
  // caller and ends the process.
  class WriteState {
   public:
    explicit WriteState(Storage* storage, leveldb::WriteBatch* batch = nullptr);
    WriteState(const WriteState&) = delete;
    WriteState& operator=(const WriteState&) = delete;
    // Tells the delegate about added parcel work.
    ~WriteState();

    // Starts reading and writing `batch` (a write that commits several batches, one at a time).
    // The objects written into the previous batch and not committed are forgotten with it.
    db::WriteView* UseBatch(leveldb::WriteBatch* batch);
    db::WriteView* view() { return view_ ? &*view_ : nullptr; }
    // From now on, the batches of this write read the committed records under `prefixes` once
    // and carry what each commit left to the next (db::CommittedRecords). Only for records
    // that nothing but this write's views changes while it runs.
    void ShareCommittedRecords(std::vector<std::string> prefixes);
    // Null until ShareCommittedRecords.
    db::CommittedRecords* committed_records() const { return committed_.get(); }

    std::set<ParcelRef> dereferenced_parcels;
    // While an answer to an upload renames objects: the dirty objects that may refer to the id
    // being renamed, so that re-pointing children reads only those. Null: walk every dirty mark.
    const std::set<std::string>* dirty_referrers = nullptr;
    bool parcels_added = false;
    bool pending_parcels_added = false;

   private:
    friend class Storage;

    // An object put into the current batch, for the observer once the batch commits. The
    // writer keeps the message (and the change set) alive until then.
    struct Written {
      const Type* type;
      const google::protobuf::Message* object;
      Changes* changes;
    };

    Storage* const storage_;
    std::unique_ptr<db::CommittedRecords> committed_;
    // Made anew in place for each batch: a download uses one an object.
    std::optional<db::WriteView> view_;
    // In the order they were put.
    std::vector<Written> written_;
  };

  explicit Storage(Parts parts);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  void set_delegate(NetworkDelegate* delegate) { delegate_ = delegate; }
  // Thumbnails are requested for written documents from now on.
  void set_parcels_enabled(bool enabled) { parcels_enabled_ = enabled; }
  bool parcels_enabled() const { return parcels_enabled_; }
  int64_t last_save_payloads_usec() const { return last_save_payloads_usec_; }
  void set_last_save_payloads_usec(int64_t usec) { last_save_payloads_usec_ = usec; }

  // The kind handlers with the store's hooks; use these, not the bare ones, for anything that
  // writes or reports memberships.
  const StoreKinds& kinds() const { return kinds_; }
  const StoreReader& reader() const { return reader_; }
  db::DB* db() const { return db_; }
  Checksum* checksum() const { return checksum_; }
  Mutex* mutex() { return &mutex_; }

  // --- Reads of the committed store (store_reader.h).
  bool Read(leveldb::Slice id, google::protobuf::Message* message, bool resolve) const {
    return reader_.Read(id, message, resolve);
  }
  bool ReadCellChunk(CellChunk* chunk, bool resolve, leveldb::Slice thread_id,
                     leveldb::Slice row_id) const {
    return reader_.ReadCellChunk(thread_id, row_id, chunk, resolve);
  }
  ReadResult FindTempObject(leveldb::Slice id) const { return reader_.FindTempObject(id); }
  bool ReadType(proto::id::Type kind, const StoreReader::KindVisitor& visit) const {
    return reader_.ReadType(kind, visit);
  }

  // --- Local edits (batch_write.cc).

  bool Write(const google::protobuf::Message& message, Changes* changes);
  bool Write(const std::vector<const google::protobuf::Message*>& messages, Changes* changes);
  // Into the caller's batch, without the lock: for a caller that holds it.
  bool Write(const std::vector<const google::protobuf::Message*>& messages,
             leveldb::WriteBatch* batch, Changes* changes);
  // The body of every Write: the objects, then the cell chunks, in one commit. False, with
  // nothing put, when a message has no valid id of its own kind or a chunk has no row.
  bool WriteObjects(const std::vector<const google::protobuf::Message*>& messages,
                    const std::vector<const CellChunk*>& chunks, leveldb::WriteBatch* batch,
                    Changes* changes);

  // --- Server data (payload_writer.cc). True when every step committed. The lock is held for
  // one root's objects, one spreadsheet entry, the fragments, the parcels and the index refresh
  // at a time, and each time it is let go a write that waits for it gets in first
  // (Mutex::YieldToWaiters): any write, a local edit as much as an upload claim or another
  // payload, since each of those lets go once done or yields in turn, and the payload goes on
  // after it. Called inside a hold of the lock, it keeps the lock to the end.
  bool WritePayload(const Payload& payload, Changes* changes);
  // The same for the payload of an answer with group tombstones, applied before it (Tombstone):
  // a stored copy that they cover and left for the payload is replaced as AnswerCopyReplaces
  // says, with the cover of CoverOf (`shown` is what the request that the answer replies to
  // showed the service), decided against the copy stored when the object is written, so that a
  // newer one that a write put there since the tombstone stays.
  bool WritePayload(const Payload& payload, Changes* changes,
                    const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
                    const GroupSequences& shown);

  // --- Uploads (upload_claim.cc). Called from the upload loop only, one at a time; each holds
  // the lock for its whole run.

  // Puts everything marked dirty into `payload`, moves the claimed `dirty` lists to `pending`
  // and hands out the client id and a client sequence that never goes back, also across
  // restarts. True when something was claimed and the store took the claim. A failed read
  // fails the claim with nothing written; a mark whose record is gone is dropped.
  bool ClaimDirtyObjects(Payload* payload, std::string* client_id, int64_t* sequence,
                         Changes* changes);
  // Undoes every claim that was never answered: `pending` goes back into `dirty`, for objects
  // and for spreadsheet cells. Run at start and after a failed upload or merge.
  bool RestorePendingObjects();
  // The roots that have a dirty object with a server id, or a dirty chunk. No lock.
  std::set<std::string> DirtyRootIds() const;

  // --- Answers to uploads (record_merge.cc). Holds the lock and a write state for the run.

  // Applies the server's answer to the upload `request`: answered objects and cells are
  // merged with edits made since the claim, temporary ids replaced, and what the answer left
  // out is reverted. Each record commits on its own; false when a read or a write failed.
  bool SavePayloads(const Payload& request, const Payload& response, Changes* changes);
  // The version to store for one answered record, or null when the local one stays. `local`
  // (an empty record when none is stored) may be changed.
  std::unique_ptr<google::protobuf::Message> MergeSavePayloadsObjects(
      const std::string& id, const Type& type, const google::protobuf::Message& response,
      google::protobuf::Message& local, bool found_by_temp_id, bool found_locally);
  bool MergeSavePayloadsCellRow(const std::string& thread_id, const std::string& document_id,
                                const std::string& spreadsheet_id, const std::string& row_id,
                                const std::vector<const Section*>& cells,
                                const std::map<std::string, std::string>& temp_ids,
                                Changes* changes);
  // The server did not answer the upload of `object`: its claim is cleared, and an object
  // known only under a temporary id is marked deleted. Writes nothing.
  void RevertSavePayloadsObject(google::protobuf::Message* object, const std::string& id);

  // --- Editor edits (editor_edits.cc). Hold the lock.

  // Stores the editor's sections of one document as local edits, in one commit. Sections and
  // cells that cannot be stored (a bad id, nothing but an id, cells without a thread) are
  // logged and left out; the others are written and the result is false. With position paths
  // on, the edited sections get theirs from the document's sections (its list "Section/" +
  // `document_id`), read under the lock.
  bool UpdateFromEditor(const std::string& thread_id, const std::string& document_id,
                        const DocumentData& document, Changes* changes,
                        const proto::rollouts::RolloutState& rollout_state);
  // Merges the editor's `input` into `local` (empty when !exists); true when `local` changed
  // and is to be written. False also when the merged section cannot be stored (logged).
  bool MergeEditorSections(const std::string& thread_id, const std::string& document_id,
                           Section& input, Section& local, bool exists, bool is_cell);
  // Sets the position path of every editor section and appends the stored sections whose
  // paths a moved container changes. Reads only the sections sent and their ancestors, each
  // checked against its own entry in the document's list, unless a container was among them:
  // then the whole list. `stored_sections` keeps what was read alive. False when one of those
  // reads failed: paths made without a section that could not be read would be wrong.
  bool AddPositionUpdates(const std::string& document_id,
                          std::vector<std::shared_ptr<Section>>& sections,
                          std::vector<std::shared_ptr<Section>>& stored_sections);
  bool UpdateEditorCellRow(const std::string& thread_id, const std::string& document_id,
                           const std::string& row_id, const std::vector<const Section*>& cells,
                           std::vector<std::shared_ptr<CellChunk>>* chunks);

  // --- Group tombstones, checksum rebuilds and kind rewrites (tombstones.cc). Hold the lock.

  // Removes the objects of one kind under a root that the server dropped, each in a batch of
  // its own. Objects under a temporary id, objects edited here and not yet answered, and kinds
  // without stored objects are left alone (logged). False when a read or a write of the removal
  // failed: what it did not remove is still stored, for the answer to be tried again.
  bool Tombstone(const proto::id::GroupTombstone& tombstone, Changes* changes);
  // The same for a tombstone whose answer also carries the objects of `resent`: the server
  // still holds these, and its answer writes their copies after the tombstones. Each one the
  // tombstone covers stays stored, for the payload's write to replace in place (WritePayload
  // with the answer's tombstones). Removed first, it would leave the store without the object
  // until that write, or for good if that write fails; and then an older answer, one given
  // before the object changed, would bring back what it held then: a deleted message undeleted.
  bool Tombstone(const proto::id::GroupTombstone& tombstone, Changes* changes,
                 const std::set<std::string>& resent);
  bool RebuildChecksumsForRoot(const proto::id::RebuildChecksumsForRoot& request, Changes* changes);
  // Rewrites every object of `type` that `predicate` selects (all when empty) with its
  // checksums marked unknown. True when every write succeeded.
  bool RewriteObjectsOfType(proto::id::Type type,
                            const std::function<bool(const google::protobuf::Message&)>& predicate);

  // --- Local document snapshots (local_snapshots.cc). Saves and the purge hold the lock for
  // their whole run, so the stored total stays exact and no two saves share a time key.

  bool SaveLocalDocumentSnapshot(const std::string& document_id,
                                 const LocalDocumentSnapshot& snapshot, std::string snapshot_ms,
                                 Changes* changes);
  // Appends the document's snapshots, oldest first. No lock.
  void GetLocalDocumentSnapshots(const std::string& document_id,
                                 LocalDocumentSnapshots* snapshots) const;
  // Counts the stored snapshots and writes their metadata and total. False when a read error cut
  // the count short, or the write failed.
  bool GenerateLocalDocumentSnapshotsMetadata(uint64_t* storage_size, Changes* changes);
  // Deletes the oldest snapshots in `batch` until `*storage_size` fits, and reduces it. False,
  // with `*storage_size` as it was, when a read error cut the walk short.
  bool CleanLocalDocumentSnapshots(leveldb::WriteBatch* batch, uint64_t* storage_size);
  // Deletes every snapshot. False, with none deleted, when a read error cut the walk short, and
  // when the write failed.
  bool PurgeLocalDocumentSnapshots();

  // --- Write primitives (object_writes.cc). Called inside a write, with the lock held; every
  // change goes into `batch`.

  // Puts one object with its side effects, in a fixed order: record, index entries, parcels,
  // dirty mark, checksum (clean server state only), change set. `stored` is the version whose
  // index entries the store still holds: null when there is none or when OverwriteExisting has
  // already taken them out in `batch`. `batch` is the view of the write state in flight, and
  // the in-memory indexes learn of the object when Commit writes it; `message` must stay alive
  // until then.
  // Both refuse an id that is no object id of the kind with a logged error and false, having put
  // nothing; the caller drops that record's batch.
  bool WriteObject(const Type& type, const google::protobuf::Message& message,
                   const google::protobuf::Message* stored, db::WriteView* batch, Changes* changes);
  // Clears what the stored version contributed before `incoming` is written.
  bool OverwriteExisting(const Type& type, const google::protobuf::Message& incoming,
                         const google::protobuf::Message& existing, db::WriteView* batch,
                         Changes* changes);
  // Replaces the record of a dirty object, its mark beside it.
  void UpdateDirtyObject(leveldb::Slice id, const google::protobuf::Message& message,
                         db::WriteView* batch);
  void WriteCellChunk(const std::string& thread_id, const std::string& row_id,
                      const CellChunk& chunk, db::WriteView* batch, Changes* changes);
  // After a committed write: the in-memory indexes of the written kinds catch up.
  void UpdateLocalIndexesForTypes(const std::set<int>& kinds, Changes* changes);
  // The object `old_id` is now `new_id`: dirty temporary objects of `kinds` whose string
  // `fields` hold the old id are re-pointed. The renamed object itself is left alone.
  bool ReplaceIdInDirtyObjects(const std::set<int>& kinds, const std::vector<const char*>& fields,
                               const std::string& old_id, const std::string& new_id,
                               db::WriteView* batch);
  // The ids of every dirty object, or (thread, row) of every dirty chunk, in key order, as the
  // batch leaves them. False when a read error cut the walk short.
  bool ForEachDirtyObject(const db::WriteView& batch,
                          const std::function<void(leveldb::Slice id)>& visit) const;
  bool ForEachDirtyChunk(
      const db::WriteView& batch,
      const std::function<void(leveldb::Slice thread_id, leveldb::Slice row_id)>& visit) const;
  // Reads `id` as the batch leaves it, without following temporary ids.
  ReadResult ReadInWrite(const db::WriteView& batch, leveldb::Slice id,
                         google::protobuf::Message* message) const;
  // The same into a new message of `prototype`'s class, made only when the record is found: a
  // first download asks for every object it writes, and finds almost none.
  ReadResult ReadInWrite(const db::WriteView& batch, leveldb::Slice id,
                         const google::protobuf::Message& prototype,
                         std::unique_ptr<google::protobuf::Message>* message) const;

  // --- Cell chunk merge (cell_merge.cc). Matches the incoming cell sections of one row with the
  // stored chunk's cells and leaves each decision to the callbacks; writes nothing itself. No
  // callback runs when the stored chunk cannot be read or belongs to another row: the callers
  // stop on the first and pass over the second, which the merge has logged.
  enum class CellMerge { kMerged, kRowMismatch, kReadFailed };
  using CellCallback = std::function<void(const Section& incoming, Section* cell)>;
  using ChunkCallback = std::function<void(CellChunk* chunk)>;
  CellMerge MergeCellChunk(const db::WriteView& batch, const std::string& thread_id,
                           const std::string& document_id, const std::string& spreadsheet_id,
                           const std::string& row_id, const std::vector<const Section*>& cells,
                           const std::map<std::string, std::string>& temp_ids,
                           bool resolve_temp_ids, const CellCallback& on_existing_cell,
                           const CellCallback& on_new_cell, const ChunkCallback& on_chunk) const;

  // --- Parcels (parcels.cc).

  bool ReadParcel(Parcel_Type type, Parcel* parcel, leveldb::Slice key) const;
  bool ReadPendingParcel(Parcel_Type type, leveldb::Slice key, Parcel* parcel) const;
  // Queues a parcel announced with its data, unless this version or a newer one is stored or
  // pending.
  bool WritePendingParcel(const Parcel& parcel, db::WriteView* batch);
  bool SaveParcel(const Parcel& parcel, Changes* changes);
  void MigrateResourceParcel(Parcel* parcel, const std::string& key, db::WriteView* batch);
  // The one-time upgrade of stored resource manifests from PbLite text to binary.
  bool MigrateResourceParcels();
  // Inside a write: requests `version` unless the stored data is as new.
  void AddParcelDownload(db::WriteView* batch, Parcel_Type type, const std::string& key,
                         const std::string& version);
  bool RequestParcelDownloads(const std::set<ParcelRef>& parcels, const std::string& version);
  bool RequestParcelsForType(Changes* changes);
  // Inside a write: drops the requests that `version` satisfies (all of them for "").
  void RemoveParcelDownloads(db::WriteView* batch, Parcel_Type type, const std::string& key,
                             const std::string& version);
  void DereferenceThumbnailParcel(const std::string& key);
  // Inside a write, just before its commit: deletes the data and requests of the parcels that
  // nothing refers to any more.
  void DeleteDereferencedParcels(db::WriteView* batch);
  // Appends the parcels stored under `prefix`: found when there were any, failed when a read error
  // cut the walk short (what it read is kept, and is not all there is).
  ReadResult ReadParcels(const std::string& prefix, std::vector<Parcel>* parcels) const;
  // The same for the requested downloads, the pending parcels and the resource manifests.
  ReadResult ReadParcelDownloads(google::protobuf::RepeatedPtrField<Parcel>* parcels) const;
  ReadResult ReadPendingParcels(std::vector<Parcel>* parcels) const;
  ReadResult ReadResourceManifestParcels(std::vector<Parcel>* parcels) const;

  // The write in flight; null outside a write.
  WriteState* write_state() const { return write_state_; }

  // How many keys the walks of WritePayload have been handed to read ahead since the store was
  // made: a download's reads cost in proportion to it. For benchmarks and tests. Any thread.
  uint64_t read_ahead_keys() const { return read_ahead_keys_.load(std::memory_order_relaxed); }

 private:
  // The handler of a message whose id (field 1) names a stored kind of the message's own class,
  // with the id; null for any other message. Cell sections are not stored as objects: null.
  const Type* HandlerFor(const google::protobuf::Message& message, std::string* id) const;
  // The stored record of `id` as the batch leaves it, when it is of `of_class`'s kind.
  ReadResult ReadRecordInWrite(const db::WriteView& batch, leveldb::Slice id,
                               const google::protobuf::Message& of_class, std::string* value) const;
  // The same for a message whose id is already read.
  const Type* HandlerFor(const google::protobuf::Message& message, const std::string& id) const;
  // One server object, committed alone unless the stored copy stays (AnswerCopyReplaces, with
  // the cover of `tombstones` and `shown`, its answer's). `batch` is cleared and filled with its
  // records.
  bool WritePayloadObject(
      const std::string& id, const Type& type, const google::protobuf::Message& object,
      const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
      const GroupSequences& shown, leveldb::WriteBatch* batch, std::set<int>* kinds,
      Changes* changes);
  bool WritePayloadObjects(
      const Payload& payload,
      const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
      const GroupSequences& shown, std::set<int>* kinds, Changes* changes);
  // The records carried from the payload writer's last run (carried_roots_), or null when
  // there are none, or the store took a write since they were right. Under mutex_.
  const db::CommittedRecords* CarriedRoots();
  // Keeps what `run`, which ends, knew of the records carried already (whatever it committed to
  // them, whichever object wrote them) and of `parents` (the root and group checksum keys of
  // roots that hold other objects), as right from here on. Under mutex_, after the run's last
  // commit.
  void CarryRoots(const db::CommittedRecords& run, std::span<const std::string> parents);
  bool WritePayloadCellSections(const Payload& payload, Changes* changes);
  bool WriteCellSectionRow(const std::string& thread_id, const std::string& document_id,
                           const std::string& container_id, const std::string& row_id,
                           const std::vector<const Section*>& sections, Changes* changes);
  bool WritePayloadFragments(const Payload& payload, Changes* changes);
  bool WritePayloadParcels(const Payload& payload, Changes* changes);
  // SavePayloads' steps; false ends the run.
  bool SaveResponseObject(const std::string& id, const Type& type,
                          const google::protobuf::Message& record, std::set<int>* kinds,
                          std::set<std::string>* answered,
                          std::map<std::string, std::pair<std::string, std::string>>* moved,
                          Changes* changes);
  bool MoveThreadChunks(const std::string& temp_id, const std::string& thread_id,
                        const std::string& document_id, Changes* changes);
  bool RevertUnansweredObjects(const Payload& request, const std::set<std::string>& answered,
                               Changes* changes);
  bool RevertUnansweredCells(const Payload& request, const std::set<std::string>& answered,
                             Changes* changes);
  // The dirty temporary objects of the store, keyed by every id they refer to; false, logged,
  // when they could not all be read.
  bool DirtyReferrers(std::map<std::string, std::set<std::string>>* referrers) const;
  bool TombstoneCellSections(const proto::id::GroupTombstone& tombstone, Changes* changes);
  // Removes one scanned object when the tombstone covers it; false when its write failed.
  bool TombstoneObject(const proto::id::GroupTombstone& tombstone, const Type& type,
                       const google::protobuf::Message& object, const std::set<std::string>& resent,
                       std::vector<std::string>* removed_ids, Changes* changes);
  // Commits `view`'s batch unless a read inside it failed; reports a failure. Once the batch is
  // written, tells the observer about the objects put into it, in their order; a batch that is
  // not written tells it nothing.
  bool Commit(const db::WriteView& view, Changes* changes);
  // The upload that a write leaving dirty objects asks for.
  void ScheduleUpload(bool content_only, const std::set<std::string>& root_ids);

  db::DB* const db_;
  Checksum* const checksum_;
  WriteObserver* const observer_;
  PresenceSource* const presence_;
  Clock* const clock_;
  const int64_t local_document_snapshot_capacity_;
  const StoreKinds kinds_;
  NetworkDelegate* delegate_ = nullptr;
  bool parcels_enabled_ = false;

  // Held by every write from its first read to the end of its write state.
  mutable Mutex mutex_;
  const StoreReader reader_;
  // Guarded by mutex_.
  WriteState* write_state_ = nullptr;
  // The key and the bytes of the record that WriteObject puts, their room kept from one object
  // to the next: a download writes a hundred thousand.
  std::string object_key_;
  std::string object_bytes_;
  int64_t last_save_payloads_usec_ = 0;
  std::atomic<uint64_t> read_ahead_keys_{0};
  // The root and group checksums of the roots that hold other objects (a thread, under which its
  // document, messages and sections fold), as the payload writer's last run left them: a
  // download writes a thread on one page and its contents on later ones, whose runs would each
  // read the thread's records back from ever deeper in the store. Right only while the store
  // takes no write after carried_at_writes_ (db::DB::writes): their every writer holds mutex_,
  // and any write at all drops them. Guarded by mutex_.
  std::unique_ptr<db::CommittedRecords> carried_roots_;
  uint64_t carried_at_writes_ = 0;
  // The upload identity; read or made by the first claim.
  std::string client_id_;
  int64_t last_client_sequence_ = 0;
  int64_t max_client_sequence_ = 0;
  // The time key of the last snapshot saved.
  int64_t last_snapshot_time_ = 0;
};

// The stored metadata record of the snapshot kept under `snapshot_key`.
std::string LocalDocumentSnapshotMetadataValue(std::string snapshot_key, size_t snapshot_size);

// Puts every fragment of the collections into the batch; whether there was one.
bool WriteFragmentCollections(
    const google::protobuf::RepeatedPtrField<proto::fragments::FragmentCollection>& collections,
    db::WriteView* batch);

}  // namespace syncer

#endif  // SYNCER_CORE_STORE_STORAGE_H_
