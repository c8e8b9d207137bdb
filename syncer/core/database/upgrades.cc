// One-time data fixes at start-up, the index rebuilds and resyncs they use, and the first-run
// switch of document thumbnails. Each fix has a marker preference; present means done.

#include <string>

#include "google/protobuf/descriptor.h"
#include "leveldb/write_batch.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

std::string KindName(proto::id::Type kind) {
  const google::protobuf::EnumValueDescriptor* value =
      proto::id::Type_descriptor()->FindValueByNumber(kind);
  return value == nullptr ? "" : value->name();
}

double ElapsedMs(Clock* clock, int64_t start_usec) {
  return static_cast<double>(clock->NowMicros() - start_usec) / 1000.0;
}

struct IndexUpgrade {
  proto::id::Type kind;
  int version;
};

// Raising a version rebuilds that kind's lists once more on every store.
constexpr IndexUpgrade kIndexUpgrades[] = {
    {proto::id::THREAD, 10},
    {proto::id::FOLDER, 8},
    {proto::id::FOLDER_OBJECT, 7},
    {proto::id::CONTACT, 6},
    {proto::id::COMPANY, 3},
    {proto::id::WORKGROUP, 12},
    {proto::id::COMPANY_MEMBER, 2},
    {proto::id::WORKGROUP_MEMBER, 9},
    {proto::id::INVITED_COMPANY_MEMBER, 2},
};

struct Resync {
  const char* marker;
  proto::id::Type kind;
};

constexpr Resync kResyncs[] = {
    {"upgrade_companies_intercept_public_sharing2", proto::id::COMPANY},
    {"user_requests", proto::id::USER_REQUEST},
    {"resync_folder_members", proto::id::FOLDER_MEMBER},
    {"resync_wg_members", proto::id::WORKGROUP_MEMBER},
    {"resync_folders_for_company_stub", proto::id::FOLDER},
    {"resync_threads_3", proto::id::THREAD},
};

constexpr char kThreadMembersResync[] = "resync_thread_members3";
constexpr char kRobotThreadMembersResync[] = "resync_robot_thread_members";
constexpr char kSnapshotsPurge[] = "local_document_snapshots_prelaunch_purge";
constexpr char kResourceManifestParcels[] = "resource_manifest_parcels";
constexpr char kParcelsInitialized[] = "parcels_initialized";

}  // namespace

bool Database::WriteMarker(const std::string& name) {
  return preferences_->Put(name, std::to_string(clock_->NowMicros()));
}

bool Database::MarkerSet(const std::string& name, bool* set) {
  std::string value;
  const leveldb::Status status = preferences_->Lookup(name, &value);
  if (!status.ok() && !status.IsNotFound()) {
    // Not set is all that a missing marker may say: a fix run again for a marker that could not
    // be read would purge, rebuild or resync what its first run left.
    if (load_failure_.ok()) load_failure_ = status;
    return false;
  }
  *set = !value.empty();
  return true;
}

std::string Database::IndexUpgradeKey(proto::id::Type kind, int version) {
  return "perform_index_upgrade_" + KindName(kind) + "_" + std::to_string(version);
}

bool Database::PerformIndexUpgrade(proto::id::Type kind, int version) {
  const std::string key = IndexUpgradeKey(kind, version);
  bool done = false;
  if (!MarkerSet(key, &done)) return false;
  if (done) return true;
  if (!RebuildIndexesForType(kind)) return false;
  WriteMarker(key);
  return true;
}

bool Database::RunUpgrades() {
  for (const IndexUpgrade& upgrade : kIndexUpgrades) {
    if (!PerformIndexUpgrade(upgrade.kind, upgrade.version)) return false;
  }
  bool done = false;
  // Thread members are rebuilt again only on stores that had the first rebuild.
  if (!MarkerSet(IndexUpgradeKey(proto::id::THREAD_MEMBER, 1), &done)) return false;
  if (done && !PerformIndexUpgrade(proto::id::THREAD_MEMBER, 2)) return false;
  for (const Resync& resync : kResyncs) {
    if (!MarkerSet(resync.marker, &done)) return false;
    if (done) continue;
    if (!ForceResyncForType(resync.kind)) return false;
    WriteMarker(resync.marker);
  }
  if (!MarkerSet(kThreadMembersResync, &done)) return false;
  if (!done) {
    if (!ForceResyncForType(proto::id::THREAD_MEMBER)) return false;
    WriteMarker(kThreadMembersResync);
    // That resync covered the robots too.
    WriteMarker(kRobotThreadMembersResync);
  } else {
    if (!MarkerSet(kRobotThreadMembersResync, &done)) return false;
    if (!done) {
      if (!ForceResyncForType<ThreadMember>(proto::id::THREAD_MEMBER,
                                            [](const ThreadMember& m) { return m.robot(); })) {
        return false;
      }
      WriteMarker(kRobotThreadMembersResync);
    }
  }
  if (!MarkerSet(kSnapshotsPurge, &done)) return false;
  if (!done) {
    if (!storage_->PurgeLocalDocumentSnapshots()) return false;
    WriteMarker(kSnapshotsPurge);
  }
  if (!MarkerSet(kResourceManifestParcels, &done)) return false;
  if (!done) {
    if (!storage_->MigrateResourceParcels()) return false;
    WriteMarker(kResourceManifestParcels);
  }
  return true;
}

bool Database::RebuildIndexesForType(proto::id::Type kind) {
  const int64_t start_usec = clock_->NowMicros();
  LOG(INFO) << "Upgrading indexes for " << KindName(kind);
  const Type& type = storage_->kinds().Get(kind);
  std::string prefix;
  if (std::unique_ptr<google::protobuf::Message> message = type.New()) {
    const std::string& name = message->GetDescriptor()->full_name();
    prefix = name.substr(name.rfind('.') + 1) + "/";
  } else {
    prefix = "/";
  }
  leveldb::WriteBatch batch;
  bool ok = index_->Clear(&batch, prefix);
  Changes throwaway(Source_Type_CHECKSUM);
  // The batch clears the kind's lists first, so it holds no entry of any object.
  ok = storage_->ReadType(kind, [&](leveldb::Slice, const google::protobuf::Message& object) {
    type.UpdateIndexes(&batch, *index_, local_indexes_.get(), object, nullptr, false, &throwaway);
  }) && ok;
  // A cut-short walk would commit lists without the objects it did not reach.
  if (!ok) {
    LOG(ERROR) << "Reading the stored " << KindName(kind) << " objects failed";
    return false;
  }
  ok = CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), nullptr, network_delegate_);
  LOG(INFO) << "Upgraded indexes for " << KindName(kind) << " in " << ElapsedMs(clock_, start_usec)
            << "ms";
  return ok;
}

bool Database::RebuildIndexes(Changes* changes) {
  const int64_t start_usec = clock_->NowMicros();
  LOG(INFO) << "Upgrading indexes for all types.";
  leveldb::WriteBatch batch;
  // Every list is cleared first: the batch holds no entry of any object.
  bool ok = index_->Clear(&batch, "");
  ok = storage_->reader().ForEachObject([&](const Type& read_type, leveldb::Slice id,
                                            const google::protobuf::Message& object) {
    storage_->kinds()
        .Get(read_type.type())
        .UpdateIndexes(&batch, *index_, local_indexes_.get(), object, nullptr, false, changes);
  }) && ok;
  if (!ok) {
    LOG(ERROR) << "Reading the stored objects failed";
    return false;
  }
  ok = CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, network_delegate_);
  LOG(INFO) << "Upgraded indexes for all types in " << ElapsedMs(clock_, start_usec) << "ms";
  return ok;
}

bool Database::ForceResyncForType(proto::id::Type kind, const MessagePredicate& predicate) {
  const int64_t start_usec = clock_->NowMicros();
  LOG(INFO) << "Forcing resync for " << KindName(kind);
  const bool ok = storage_->RewriteObjectsOfType(kind, predicate);
  LOG(INFO) << "Forced resync for " << KindName(kind) << " in " << ElapsedMs(clock_, start_usec)
            << "ms";
  return ok;
}

bool Database::EnableThumbnailParcels() {
  storage_->set_parcels_enabled(true);
  std::string value;
  const leveldb::Status read = preferences_->Lookup(kParcelsInitialized, &value);
  if (!read.ok() && !read.IsNotFound()) {
    // Damage is the load's to repair, and the repaired store is asked again; a failure of the
    // system stops the start before a first run that is no first run queues every document's
    // parcels.
    if (!ReadDamage().ok()) return true;
    start_failure_ = read;
    return false;
  }
  if (!value.empty()) return true;
  // Written first: a failed attempt is not repeated at every start.
  WriteMarker(kParcelsInitialized);
  LOG(INFO) << "Downloading parcels for the first time";
  Changes throwaway(Source_Type_PARTIAL);
  storage_->RequestParcelsForType(&throwaway);
  return true;
}

}  // namespace syncer
