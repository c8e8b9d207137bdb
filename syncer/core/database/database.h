// The per-user handle on the local store. It picks the folder of the user's store, opens it
// (repairing a damaged one), creates and owns everything that works on it (preferences,
// checksums, the store, the stored index lists, presence, the in-memory indexes and the hooks
// that feed them), runs the one-time data fixes at start-up, fills the sync requests from the
// stored cursors and applies the server's answers. One Database exists per signed-in user.
//
// Start-up, on the host's main thread and in this order: Open, EnableThumbnailParcels,
// InitializeObjects (or InitializeObjectsWithRepair) into an empty payload (best a
// StartupPayload), SetNetworkDelegate (when the application is built), InitializeIndexes with
// that payload. A store whose files are damaged is repaired at the start, wherever the damage
// was met: see Open.
//
// From the first change that Open makes to the destructor, the Database holds the store's LOCK:
// another instance that opens the store meanwhile, in another program or in this one, is
// refused, and changes nothing; so is a wipe. A HoldStore of the process keeps the LOCK from one
// Database of the store to the next.
//
// Thread safety: Open, WipeDatabase and the destructor run while no other thread uses the
// object, and SetNetworkDelegate before any loop starts. Everything else may run on any thread:
// the owned objects guard themselves, and lock_ guards only the root checksums that the server
// reported. The Database never holds lock_ while it calls into another object.
#ifndef SYNCER_CORE_DATABASE_DATABASE_H_
#define SYNCER_CORE_DATABASE_DATABASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/arena.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/store_lock.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/store/write_rules.h"

namespace google::protobuf {
class Message;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace leveldb {
class Env;
class Status;
}  // namespace leveldb

namespace proto::api {
class BacklogRequest;
class ChecksumRequest;
class ElementData;
class GetParcelsRequest;
class LoadObjectState;
class ObjectRequest;
class PartialRequest;
class RestoreVersionRequest;
class SavePayloadsRequest;
class SyncerResponse;
class UpdateRequest;
}  // namespace proto::api

namespace proto::fragments {
class Fragment;
}  // namespace proto::fragments

namespace syncer {

class Autocomplete;
class CellChunk;
class Changes;
class Checksum;
class Index;
class IndexHooks;
class LocalIndexes;
class NetworkDelegate;
class Payload;
class Preferences;
class Presence;
class SectionsResolveDataSource;
class Storage;

// The payload that InitializeObjects fills and InitializeIndexes reads, made on an arena of its
// own: its tens of thousands of objects are carved out of a few large blocks, and letting it go
// frees those blocks instead of every object and string one by one. Not thread-safe: one owner.
class StartupPayload {
 public:
  StartupPayload();
  StartupPayload(const StartupPayload&) = delete;
  StartupPayload& operator=(const StartupPayload&) = delete;

  Payload* get() { return payload_; }
  const Payload& operator*() const { return *payload_; }
  const Payload* operator->() const { return payload_; }

 private:
  google::protobuf::Arena arena_;
  Payload* const payload_;  // Owned by arena_.
};

class Database {
 public:
  // The version of the store's layout; a store of another version lives in another folder.
  static constexpr char kStoreVersion[] = "2.0";
  // leveldb keeps at most this many table files open: the host runs several stores' worth of
  // processes, and the descriptors are shared with the network.
  static constexpr int kMaxOpenFiles = 20;

  // `clock` gives the time of the reported root checksums and of the in-memory indexes; it must
  // outlive this object. `snapshot_capacity` bounds the local document snapshots (the store's
  // default when absent).
  explicit Database(std::optional<int64_t> snapshot_capacity = std::nullopt,
                    Clock* clock = Clock::Real());
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens the store of `user_id` under `directory` (after destroying it when `wipe_first`, or
  // when a wipe was cut short, whose end comes before anything else: db::DestroyDB). A
  // store that fails to open for damage of its files (db::IsStoreDamage), or whose repair mark
  // says that a repair is owed (damage met while the engine ran, or a repair cut short), is
  // repaired first; then, when the mark says so, the lists, dirty marks and checksums are made
  // again from the objects that stayed (RebuildAfterRepair), and only then is the mark gone. A
  // failure of the system is never repaired: the store is held by another instance, the arguments
  // are refused, or the disk is full, fails or refuses; a repair that meets one is undone.
  // `open_status` (may be null) receives the status of the first attempt (a Corruption that
  // names the mark when the mark owed the repair), `repair_status` that of the repair, and
  // start_failure why Open failed. True when the store is open; a second Open after that ends
  // the process.
  bool Open(const std::string& user_id, const std::string& directory,
            const std::string& api_base_url, bool wipe_first, bool create_if_missing,
            leveldb::Status* open_status, leveldb::Status* repair_status);
  // Destroys the store at `path`, or the store that Open would use (db::DestroyDB). False, with
  // nothing changed, for a store that another program or a Database of this process holds, and
  // when the store's folder cannot be listed.
  static bool WipeDatabase(const std::string& path);
  static bool WipeDatabase(const std::string& user_id, const std::string& directory,
                           const std::string& api_base_url);
  // Keeps the LOCK of the store that Open would use with this process while the result lives
  // (db::StoreKeep), so that no other program takes the store between one Database of it and the
  // next; a Database of this process opens it meanwhile. Null, with the reason logged, when the
  // lock could not be had: another program holds the store, or its folder is missing.
  static std::unique_ptr<db::StoreKeep> HoldStore(const std::string& user_id,
                                                  const std::string& directory,
                                                  const std::string& api_base_url);
  // An internal test server: "localhost" or the development suffix anywhere, or a bare address
  // of four numbers with an optional port.
  static bool IsDevelopmentHost(const std::string& api_base_url);
  // The domain that the autocomplete assumes: the production address's host without "api.",
  // or the default when the host is a development one or the address is more than a host.
  static std::string ServiceDomain(const std::string& api_base_url);
  // The leveldb options of a user's store, but for create_if_missing and the Env: at most
  // kMaxOpenFiles tables open, a Bloom filter on every table, and leveldb's own reads verified.
  static db::Options StoreOptions();
  // The folder of a user's store: directory + "/" + user id + "." + ("local." for a development
  // host) + the store version.
  static std::string StorePath(const std::string& user_id, const std::string& directory,
                               const std::string& api_base_url);

  // Before Open: the store's files go through `env` (not owned), where tests inject faults; a
  // FolderEnv answers the calls on the store's folders too (db/folder_env.h).
  void set_env(leveldb::Env* env) { env_ = env; }

  // The application's delegate, handed on to the store and the checksums. Not owned.
  void SetNetworkDelegate(NetworkDelegate* delegate);
  // Told once a store's life, on the thread that met it, of damage of the store's files met while
  // it is open: the store then owes a repair, which the next start makes. Set before any other
  // thread uses the Database; it must not call the Database.
  void SetDamageListener(std::function<void(const leveldb::Status& damage)> listener) {
    damage_listener_ = std::move(listener);
  }

  const std::string& user_id() const { return user_id_; }
  const std::string& path() const { return path_; }
  db::DB* db() const { return db_.get(); }
  Checksum* checksum() const { return checksum_.get(); }
  Preferences* preferences() const { return preferences_.get(); }
  Storage* storage() const { return storage_.get(); }
  Index* index() const { return index_.get(); }
  Presence* presence() const { return presence_.get(); }
  LocalIndexes* local_indexes() const { return local_indexes_.get(); }
  Autocomplete* autocomplete() const;

  // --- Start-up and look-ups (initial_load.cc).

  // Runs the one-time data fixes, then loads the objects of the start-up kinds into `payload`,
  // feeds the in-memory indexes from them and loads the checksummed roots. False, with the
  // payload untouched, when a fix failed or a marker could not be read (no fix runs on a marker
  // whose read failed), and false when a failure of the system cut the load short. A record that
  // cannot be read for damage is left out and the load goes on: ReadDamage tells whether that
  // happened.
  bool InitializeObjects(Payload* payload);
  // InitializeObjects, and when that load met damage in the store's own files, the mend: the
  // store is closed, and opened again as Open opens a store that owes a repair (repaired,
  // rebuilt), then loaded once more into `payload`, cleared first. What the repair drops is the
  // service's to send again, through the checksum pass. False when a load failed, when the
  // repair, the reopen or the rebuild failed (the store is then closed, as after a failed Open),
  // or when the repaired store still met damage; start_failure tells why. Only where Open may
  // run, before SetNetworkDelegate: a repair makes every member anew.
  bool InitializeObjectsWithRepair(Payload* payload);
  // A repair that the last Open or InitializeObjectsWithRepair made.
  struct StoreRepair {
    std::string damage;      // What called for it: the damage as met, or the mark that owed it.
    leveldb::Status status;  // The repair's.
    // What the repair moved into the store's "lost" folder, where it stays.
    std::vector<std::string> set_aside;
  };
  const std::optional<StoreRepair>& last_repair() const { return last_repair_; }
  // Why the last Open, EnableThumbnailParcels or InitializeObjectsWithRepair failed: the read or
  // the write that failed, as the store gave it, where one did; db::IsSystemFailure tells a
  // failure of the system, which a start after it has ended may overcome. OK after a success.
  const leveldb::Status& start_failure() const { return start_failure_; }
  // The first read since the store was opened that met damage in its own files (see
  // db::IsStoreDamage); OK while none did. Only while the store is open.
  leveldb::Status ReadDamage() const;
  // Fills the autocomplete from `payload` and the address book from the store. Always true.
  bool InitializeIndexes(const Payload& payload, Changes* changes);
  bool LoadObject(const std::string& id, google::protobuf::Message* message, bool resolve_temp_id);
  // LoadObject for each `ids[i]` into `messages[i]`, in one pass over the store in key order:
  // the way to read a long list, such as a document's sections. Whether each was found.
  std::vector<bool> LoadObjects(const std::vector<std::string>& ids,
                                const std::vector<google::protobuf::Message*>& messages,
                                bool resolve_temp_id);
  // Whether a thread, folder, user, message, section or contact is stored under `id`.
  bool HasObject(const std::string& id, bool resolve_temp_id);
  // Copies one spreadsheet cell's section into `section`.
  bool LoadCellSection(const std::string& cell_section_id, Section* section);
  bool ReadCellChunk(const std::string& container_id, const std::string& row_id, CellChunk* chunk);
  // The in-memory list of that name when there is one, even empty; else the stored one.
  void ReadIndex(const std::string& list, std::vector<std::string>* ids);
  void ReadIndexEntries(const std::string& list,
                        std::vector<std::pair<std::string, std::string>>* entries);
  bool ReadParcel(Parcel_Type type, const std::string& key, Parcel* parcel);
  bool ReadFragments(std::vector<proto::fragments::Fragment>* fragments);
  bool VerifyChecksums(uint64_t* result, const std::string& filter);

  // --- Section resolution (section_resolution.h).

  void ResolveSection(Section* section, const SectionsResolveDataSource& source);
  // In its document, whose order is the list "Section/" + its document id.
  void ResolveSection(Section* section);
  void ResolveSection(Section* section, const std::vector<std::string>* ids,
                      const std::map<std::string, int>* positions);
  // The sections copied into the message's annotation, when it is the last for it.
  void ResolveAnnotationSections(Message* message);

  // --- Index rebuilds, resyncs and one-time fixes (upgrades.cc).

  // Runs each fix whose marker is not set, and sets it. False when a fix failed or a marker's read
  // failed for another reason than a missing marker; then no later fix runs.
  bool RunUpgrades();
  bool PerformIndexUpgrade(proto::id::Type kind, int version);
  static std::string IndexUpgradeKey(proto::id::Type kind, int version);
  bool RebuildIndexesForType(proto::id::Type kind);
  bool RebuildIndexes(Changes* changes);
  // After a repair, which may have dropped objects and kept their list entries, dirty marks and
  // checksums, or the other way round: makes every list, mark and checksum record what a store
  // written with the objects that stayed alone would hold, so that an edit that stayed is
  // uploaded and the checksum pass finds the roots that lost records, which the service then
  // sends again. A root whose checksums change is no longer safe to open until that pass finds
  // it equal. Reads only the store, not the in-memory sets; runs before the start-up load, on a
  // store opened with fresh members. Commits the lists and marks, then each root with its
  // markers, each in one batch: stopped or failed part way, a run over what it left ends as one
  // whole run would. False when a read or a write failed.
  bool RebuildAfterRepair();
  using MessagePredicate = std::function<bool(const google::protobuf::Message&)>;
  // Marks the stored objects of `kind` that `predicate` accepts (all when it is empty) so that
  // they are synchronised again.
  bool ForceResyncForType(proto::id::Type kind, const MessagePredicate& predicate = {});
  template <typename T>
  bool ForceResyncForType(proto::id::Type kind, std::function<bool(const T&)> predicate) {
    return ForceResyncForType(
        kind, [predicate = std::move(predicate)](const google::protobuf::Message& message) {
          return predicate(static_cast<const T&>(message));
        });
  }
  // Turns the thumbnail parcels on; the first time for this store, also queues the downloads
  // of every stored document's parcels. False, with start_failure saying why and nothing written,
  // when the read of its first-run marker failed for the system; damage met there leaves the
  // first run to be decided on the store that InitializeObjectsWithRepair repairs.
  bool EnableThumbnailParcels();

  // --- Sync cursors and requests (sync_metadata.cc).

  // Each Fill is false when a read that the request is made from failed (a cursor, a checksum
  // record): a request without it would ask the service for everything again (from the first
  // download on, or every object of a root), and the answer would be stored over what the
  // store holds. The request is then not to be sent.
  bool FillPartialRequest(proto::api::PartialRequest* request);
  bool FillUpdateRequest(proto::api::UpdateRequest* request);
  bool FillBacklogRequest(proto::api::BacklogRequest* request);
  bool FillRestoreVersionRequest(proto::api::RestoreVersionRequest* request,
                                 const std::string& message_id);
  bool FillChecksumRequest(proto::api::ChecksumRequest* request, const std::string& root_id);
  bool FillChecksumRequestFromResponse(
      proto::api::ChecksumRequest* request, const proto::api::SyncerResponse& response,
      const google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>& states);
  bool FillElementData(const std::string& object_id,
                       const google::protobuf::RepeatedPtrField<std::string>& ids,
                       google::protobuf::RepeatedPtrField<proto::api::ElementData>* element_data);
  // Claims the local edits into `request`; false when there was nothing to save, and when a read
  // of a thread that the upload names failed (the claim is then given back).
  bool SavePayloads(proto::api::SavePayloadsRequest* request, Changes* changes);
  bool ApplySavePayloadsResponse(const proto::api::SavePayloadsRequest& request,
                                 const proto::api::SyncerResponse& response, Changes* changes);
  // Neither cursor of the partial or update calls is stored.
  bool Empty();
  // Whether an edit waits for its upload; true also when the marks could not be read.
  bool IsDirty();
  // The stored root checksums do not add up to the server's last compound checksum, or could
  // not be read.
  bool ChecksumsDiffer();

  bool Write(const google::protobuf::Message& object, Changes* changes);
  bool Write(const std::vector<const google::protobuf::Message*>& objects, Changes* changes);
  bool RestorePendingObjects();
  // As Storage's: found when there were any, failed when a read error cut the walk short.
  ReadResult ReadParcelDownloads(proto::api::GetParcelsRequest* request);
  ReadResult ReadPendingParcels(std::vector<Parcel>* parcels);
  ReadResult ReadResourceManifestParcels(std::vector<Parcel>* parcels);
  bool SaveParcel(const Parcel& parcel, Changes* changes);
  // False when a read error cut the walk of the root checksums short.
  bool AddRootChecksums(proto::api::ChecksumRequest* request);
  uint64_t XorRootChecksums();
  // In the set of roots known to be complete (the safe set).
  bool IsRootIdChecksummed(const std::string& root_id);
  bool MarkRootIdChecksummed(const std::string& root_id);

  // --- Server answers (apply_response.cc).

  // Stores one answer: destroyed and resynchronised roots, presence, rollout state, group
  // tombstones, checksum rebuilds, the reported root checksums, the payload, the checksummed
  // marks, the cursors and the group markers. True when the payload was written and every group
  // marker update succeeded; the cursors move only after a successful write.
  bool ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes,
                           Source_Type source);
  // The same for the answer to a request that showed the service `shown` of its groups
  // (SequencesShownIn): under a tombstone of a whole group, a copy that the answer sends again
  // replaces a stored one at or below the sequence shown of its group (AnswerCopyReplaces).
  bool ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes,
                           Source_Type source, const GroupSequences& shown);
  // The highest sequence of each group that `request` showed the service.
  static GroupSequences SequencesShownIn(const proto::api::ChecksumRequest& request);
  static GroupSequences SequencesShownIn(const proto::api::ObjectRequest& request);
  // The server's last reported root checksum of `root_id` (within the last five minutes)
  // equals the one stored now.
  bool RootIdIsChecksummed(const std::string& root_id);

 private:
  struct ReportedRootChecksum {
    uint64_t checksum = 0;
    int64_t received_sec = 0;
  };
  class Observer;

  // Makes the members over the open store. Not OK when the rollout state could not be read for
  // the system (damage met there is the load's to repair).
  leveldb::Status CreateMembers();
  // Lets the members and the store go, those that use others first.
  void Close();
  // Opens the store at path_ as its repair mark says (open_store.cc): repairs it first when it
  // owes a repair or fails to open for damage, rebuilds it when a repair was made, and then makes
  // the members. False, with start_failure_ set and the store closed, when any step failed.
  // With `wipe_first`, or when the mark owes the end of a wipe that was cut short, the store is
  // destroyed first, under the LOCK that the start then holds; a wipe that failed fails the start.
  bool OpenStore(bool wipe_first, leveldb::Status* open_status, leveldb::Status* repair_status);
  // Destroys the store at `path` through `options`, and logs how it went.
  static leveldb::Status Wipe(const std::string& path, const db::Options& options);
  // Repairs the closed store for `reason`, and logs and keeps how it went.
  bool Repair(const std::string& reason, leveldb::Status* repair_status);
  // Why the last InitializeObjects failed, as start_failure tells it.
  leveldb::Status LoadFailure() const;
  // What the store does when it first meets damage while open.
  void OnDamage(const leveldb::Status& damage, const leveldb::Status& marked);

  // The group tombstones and checksum rebuilds of an answer, through the store. What they cover
  // and the answer sends again stays for the payload's write to replace (Storage::Tombstone).
  // False when a removal or a rebuild of the answer failed.
  bool ApplyTombstonesAndRebuilds(const proto::api::SyncerResponse& response, Changes* changes);
  // Marks the root checksummed when the server's checksum for it is the stored one.
  void MarkIfChecksumMatches(const std::string& root_id, uint64_t reported);
  // A signed cursor as stored, when it is, in `cursor`. False when its read failed.
  bool ReadCursor(const std::string& name, std::optional<int64_t>* cursor);
  bool WriteMarker(const std::string& name);
  // Whether the marker `name` holds a value, in `set`. False when its read failed for another
  // reason than a missing marker; the first such failure of a load is kept in load_failure_.
  bool MarkerSet(const std::string& name, bool* set);

  Clock* const clock_;
  leveldb::Env* env_ = nullptr;
  const std::optional<int64_t> snapshot_capacity_;
  std::string user_id_;
  std::string path_;
  std::string service_domain_;
  std::unique_ptr<db::Options> options_;
  // The store's LOCK, held from the first change of a start to the end of the store's life.
  std::unique_ptr<db::StoreLock> store_lock_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<LocalIndexes> local_indexes_;
  std::unique_ptr<Presence> presence_;
  // Forwards the store's writes to hooks_, which reads through the store made after it.
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<IndexHooks> hooks_;
  std::unique_ptr<Index> index_;
  NetworkDelegate* network_delegate_ = nullptr;
  std::function<void(const leveldb::Status& damage)> damage_listener_;
  std::optional<StoreRepair> last_repair_;
  leveldb::Status start_failure_;
  // The first read of the running load's fixes that failed, which start_failure then tells.
  leveldb::Status load_failure_;

  Mutex lock_;
  // Guarded by lock_.
  std::map<std::string, ReportedRootChecksum> reported_root_checksums_;
  int64_t reported_root_checksums_pruned_sec_ = 0;
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_DATABASE_H_
