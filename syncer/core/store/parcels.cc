// Parcels: download requests, parcels announced with their data, stored parcel data, and the
// parcels that nothing refers to any more.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <memory>

#include "leveldb/write_batch.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// Reads one parcel record as `batch` leaves it, or from the committed store without a batch.
// Point reads of parcels skip the block cache: the loops read each parcel once.
bool GetParcel(const db::DB* db, const db::WriteView* batch, const std::string& key,
               Parcel* parcel) {
  std::string value;
  leveldb::Status status;
  if (batch != nullptr) {
    status = batch->Get(key, &value);
  } else {
    db::ReadOptions options;
    options.set_fill_cache(false);
    status = db->Get(options, key, &value);
  }
  // Absent and unreadable records both come back as false, and the log line is what tells them
  // apart. Callers therefore go on as if a record that could not be read were not there.
  if (!status.ok()) {
    if (!status.IsNotFound())
      LOG(ERROR) << "DB read error for " << key << ": " << status.ToString();
    return false;
  }
  parcel->ParsePartialFromString(value);
  return true;
}

bool ReadStoredParcel(const db::DB* db, const db::WriteView* batch, Parcel_Type type,
                      const std::string& key, Parcel* parcel) {
  // On false the caller's parcel is left as it was, without type or key.
  if (!GetParcel(db, batch, ParcelKey(type, key), parcel)) return false;
  // Parcels written from a payload leave these out; the key holds them.
  parcel->set_type(type);
  parcel->set_key(key);
  return true;
}

}  // namespace

bool Storage::ReadParcel(Parcel_Type type, Parcel* parcel, leveldb::Slice key) const {
  return ReadStoredParcel(db_, nullptr, type, key.ToString(), parcel);
}

// Unlike ReadParcel, this fills in nothing from the key: type and key are whatever the record
// itself holds.
bool Storage::ReadPendingParcel(Parcel_Type type, leveldb::Slice key, Parcel* parcel) const {
  return GetParcel(db_, nullptr, ParcelPendingKey(type, key), parcel);
}

// Returns true when the announcement was put into the batch. It is turned down if its type has no
// version order, or if the stored data or an earlier announcement is at least as new. With data
// stored at version 10, announcing 9 or 10 gives false, while 11 goes on to the pending check.
bool Storage::WritePendingParcel(const Parcel& parcel, db::WriteView* batch) {
  const std::unique_ptr<ParcelType> order = ParcelType::Create(parcel.type());
  if (order == nullptr) return false;
  Parcel known;
  if (ReadStoredParcel(db_, batch, parcel.type(), parcel.key(), &known) &&
      !order->IsOlderVersion(known.version(), parcel.version())) {
    return false;
  }
  known.Clear();
  if (GetParcel(db_, batch, ParcelPendingKey(parcel.type(), parcel.key()), &known) &&
      !order->IsOlderVersion(known.version(), parcel.version())) {
    return false;
  }
  batch->Put(ParcelPendingKey(parcel.type(), parcel.key()), parcel.SerializePartialAsString());
  return true;
}

bool Storage::SaveParcel(const Parcel& parcel, Changes* changes) {
  const std::unique_ptr<ParcelType> order = ParcelType::Create(parcel.type());
  if (order == nullptr) return false;
  leveldb::WriteBatch batch;
  // Held from the reads through the commit, so the pending version compared below is still the one
  // that gets removed.
  Lock lock(&mutex_);
  WriteState state(this, &batch);
  db::WriteView* view = state.view();
  Parcel pending;
  // The versions must be equal, not merely ordered: with 6 pending, a download of 5 is refused,
  // nothing is committed and the pending record keeps waiting for 6.
  if (!GetParcel(db_, view, ParcelPendingKey(parcel.type(), parcel.key()), &pending) ||
      pending.version() != parcel.version()) {
    // A stale download: a newer version was announced meanwhile, or none is waiting.
    return false;
  }
  // Goes in the same batch as the data below, so a failed commit leaves the parcel pending. It is
  // removed even if the data is not needed: with 6 pending and 10 stored, saving 6 drops the
  // pending record, keeps 10, reports no parcel and still succeeds.
  view->Delete(ParcelPendingKey(parcel.type(), parcel.key()));
  Parcel stored;
  if (!ReadStoredParcel(db_, view, parcel.type(), parcel.key(), &stored) ||
      order->IsOlderVersion(stored.version(), parcel.version())) {
    view->Put(ParcelKey(parcel.type(), parcel.key()), parcel.SerializePartialAsString());
    if (changes != nullptr) changes->AddParcel(parcel);
  }
  return Commit(*view, changes);
}

// Turns the parcel's data from JSON text into the binary form and writes it back under `key`,
// which decides whether the pending or the stored record is replaced. The data must still be text:
// binary data fails to parse and its record is deleted, so a migrated parcel must not pass through
// here again.
void Storage::MigrateResourceParcel(Parcel* parcel, const std::string& key, db::WriteView* batch) {
  ElementResourceManifest manifest;
  google::protobuf::io::ArrayInputStream text(parcel->data().data(),
                                              static_cast<int>(parcel->data().size()));
  if (!manifest.MergePartialFromZeroCopyJsonStream(/*numeric_booleans=*/true, &text)) {
    LOG(ERROR) << "Failed to deserialize resource manifest parcel (" << parcel->key()
               << ") when migrating; deleting parcel";
    batch->Delete(key);
    return;
  }
  parcel->set_data(manifest.SerializePartialAsString());
  batch->Put(key, parcel->SerializePartialAsString());
}

bool Storage::MigrateResourceParcels() {
  leveldb::WriteBatch batch;
  db::WriteView view(db_, &batch);
  Changes changes(Source::CHECKSUM);
  std::vector<Parcel> parcels;
  // Its marker follows a migration that succeeded: one of part of them would leave the rest.
  if (ReadPendingParcels(&parcels) == ReadResult::kFailed) return false;
  for (Parcel& parcel : parcels) {
    // The pending read spans the parcel types, so others, such as thumbnails, are passed over
    // here. The second read is limited to manifests by its prefix and needs no such test.
    if (parcel.type() != Parcel::ELEMENT_RESOURCE_MANIFEST) continue;
    MigrateResourceParcel(&parcel, ParcelPendingKey(parcel.type(), parcel.key()), &view);
  }
  // ReadParcels appends, so pending parcels left in the vector would be migrated a second time,
  // and under stored keys.
  parcels.clear();
  if (ReadResourceManifestParcels(&parcels) == ReadResult::kFailed) return false;
  for (Parcel& parcel : parcels) {
    MigrateResourceParcel(&parcel, ParcelKey(parcel.type(), parcel.key()), &view);
  }
  // Taken after both reads, because ReadParcels locks the same mutex itself.
  Lock lock(&mutex_);
  return Commit(view, &changes);
}

void Storage::AddParcelDownload(db::WriteView* batch, Parcel_Type type, const std::string& key,
                                const std::string& version) {
  // Requested again in the write that dereferenced it: the parcel stays.
  write_state_->dereferenced_parcels.erase({type, key});
  const std::unique_ptr<ParcelType> order = ParcelType::Create(type);
  if (order == nullptr) return;
  Parcel stored;
  const bool has_data = ReadStoredParcel(db_, batch, type, key, &stored);
  // With 10 stored, requests for 9 or 10 end here and one for 11 is written.
  if (has_data && !order->IsOlderVersion(stored.version(), version)) return;
  Parcel request;
  request.set_type(type);
  request.set_key(key);
  request.set_version(version);
  if (has_data) request.set_hash(stored.hash());
  // The version is part of the key, so requests for different versions of one parcel stand side by
  // side, and repeating a request replaces it with itself.
  batch->Put(ParcelDownloadKey(type, key, version), request.SerializePartialAsString());
  write_state_->parcels_added = true;
}

// Puts the requests for the whole set into one commit, all at the same version. Parcels that need
// no download are skipped, and the call still succeeds if none is left.
bool Storage::RequestParcelDownloads(const std::set<ParcelRef>& parcels,
                                     const std::string& version) {
  leveldb::WriteBatch batch;
  Lock lock(&mutex_);
  WriteState state(this, &batch);
  for (const auto& [type, key] : parcels) AddParcelDownload(state.view(), type, key, version);
  return Commit(*state.view(), nullptr);
}

bool Storage::RequestParcelsForType(Changes* changes) {
  leveldb::WriteBatch batch;
  Lock lock(&mutex_);
  // Has to exist before the walk, since AddParcelDownload and DereferenceThumbnailParcel keep
  // their notes in `write_state_`.
  WriteState state(this, &batch);
  const Type& documents = kinds_.Get(proto::id::DOCUMENT);
  const bool walked = reader_.ReadType(
      proto::id::DOCUMENT, [&](leveldb::Slice, const google::protobuf::Message& document) {
        documents.UpdateParcels(&batch, this, document, false, changes);
      });
  // Requests gathered before a failed walk are dropped with the batch, so no partial set is
  // committed.
  if (!walked) return false;
  return Commit(*state.view(), changes);
}

void Storage::RemoveParcelDownloads(db::WriteView* batch, Parcel_Type type, const std::string& key,
                                    const std::string& version) {
  const std::unique_ptr<ParcelType> order = ParcelType::Create(type);
  if (order == nullptr) return;
  // Keys are collected first and deleted after the scan, so the batch does not change while it is
  // being walked. An empty version matches all requests of the parcel; delivering 5 removes the
  // request for 5 and keeps the one for 6.
  std::vector<std::string> satisfied;
  db::ReadOptions options;
  batch->Scan(options, ParcelDownloadKey(type, key, ""),
              [&](const leveldb::Slice& record_key, const leveldb::Slice& value) {
                Parcel request;
                request.ParsePartialFromArray(value.data(), static_cast<int>(value.size()));
                // Requests for newer versions than the delivered one stay.
                if (version.empty() || !order->IsOlderVersion(version, request.version())) {
                  satisfied.push_back(record_key.ToString());
                }
                return true;
              });
  for (const std::string& record_key : satisfied) batch->Delete(record_key);
}

// Takes a note and deletes nothing yet. Order matters within a write: a request made afterwards
// withdraws the note and keeps the old data until the new version arrives, whereas one made before
// it would be deleted along with the data.
void Storage::DereferenceThumbnailParcel(const std::string& key) {
  write_state_->dereferenced_parcels.insert({Parcel::THUMBNAIL, key});
}

void Storage::DeleteDereferencedParcels(db::WriteView* batch) {
  // The set is taken out and then cleared, since a moved-from set has no specified content; a
  // second call in the same write finds nothing to delete.
  const std::set<ParcelRef> parcels = std::move(write_state_->dereferenced_parcels);
  write_state_->dereferenced_parcels.clear();
  for (const auto& [type, key] : parcels) {
    batch->Delete(ParcelKey(type, key));
    RemoveParcelDownloads(batch, type, key, "");
  }
}

// Appends the parcels under `prefix` in key order, with type and key as the records hold them. On
// kFailed the vector keeps those read before the error, so callers must check the result before
// using it.
ReadResult Storage::ReadParcels(const std::string& prefix, std::vector<Parcel>* parcels) const {
  Lock lock(&mutex_);
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  bool any = false;
  db::PrefixScan scan(*db_, options, prefix);
  for (; scan.Valid(); scan.Next()) {
    parcels->emplace_back().ParsePartialFromArray(scan.value().data(),
                                                  static_cast<int>(scan.value().size()));
    any = true;
  }
  // The loop ends the same way at the last record and at a read error; the status tells which it
  // was.
  if (!scan.status().ok()) {
    LOG(ERROR) << "DB read error under " << prefix << ": " << scan.status().ToString();
    return ReadResult::kFailed;
  }
  return any ? ReadResult::kFound : ReadResult::kNotFound;
}

ReadResult Storage::ReadParcelDownloads(google::protobuf::RepeatedPtrField<Parcel>* parcels) const {
  parcels->Clear();
  std::vector<Parcel> read;
  // The download space: the request prefix of the first type without its type letter.
  std::string prefix = ParcelDownloadKey(Parcel::THUMBNAIL, "", "");
  // Cutting the type letter and what follows it lets one scan cover the requests of all types.
  prefix.resize(prefix.size() - 3);
  const ReadResult result = ReadParcels(prefix, &read);
  for (Parcel& parcel : read) *parcels->Add() = std::move(parcel);
  return result;
}

ReadResult Storage::ReadPendingParcels(std::vector<Parcel>* parcels) const {
  std::string prefix = ParcelPendingKey(Parcel::THUMBNAIL, "");
  // Two characters here rather than three, as a pending key takes no version.
  prefix.resize(prefix.size() - 2);
  return ReadParcels(prefix, parcels);
}

ReadResult Storage::ReadResourceManifestParcels(std::vector<Parcel>* parcels) const {
  return ReadParcels(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, ""), parcels);
}

}  // namespace syncer
