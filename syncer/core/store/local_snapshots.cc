// Snapshots of documents saved on this device, kept within one byte budget: the oldest go
// first, whatever their document.
#include <charconv>

#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// The time key of a snapshot: the 8 bytes after the separator that ends its document id.
uint64_t SnapshotTime(leveldb::Slice key) {
  const std::string text = key.ToString();
  const size_t space = std::string(kLocalDocumentSnapshotSpace).size();
  // The search starts behind the key space's own prefix, so a slash inside the prefix is not
  // mistaken for the one that ends the document id.
  const size_t separator = text.find('/', space);
  // A key without a separator has no time to decode and counts as 0.
  if (separator == std::string::npos) return 0;
  return DecodeSortKey(leveldb::Slice(text.data() + separator + 1, text.size() - separator - 1),
                       false);
}

// Accepts a value only if the whole text is a number that fits: "123" gives 123, while "", "12a"
// and a number too big for 64 bits are refused. On "12a" `value` has already become 12, so a
// caller must not use it after a false.
bool ParseSize(const std::string& text, uint64_t* value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

// Holds the snapshot's key and size, so that cleaning can delete it and count the freed bytes
// without reading the snapshot.
std::string LocalDocumentSnapshotMetadataValue(std::string snapshot_key, size_t snapshot_size) {
  LocalDocumentSnapshotMetadata metadata;
  metadata.set_snapshot_key(std::move(snapshot_key));
  metadata.set_snapshot_size(static_cast<int64_t>(snapshot_size));
  return metadata.SerializePartialAsString();
}

// Refuses a snapshot larger than the whole budget, reads or rebuilds the stored total, makes room
// if needed, and then writes snapshot, metadata and new total in one batch. As the batch is
// applied whole or not at all, the total cannot drift from the entries when a write fails. A false
// return means that this snapshot was not saved.
bool Storage::SaveLocalDocumentSnapshot(const std::string& document_id,
                                        const LocalDocumentSnapshot& snapshot,
                                        std::string snapshot_ms, Changes* changes) {
  // The serialized length is the size charged to the budget, and the same measure is used when the
  // total is rebuilt from the stored values.
  const std::string value = snapshot.SerializePartialAsString();
  const uint64_t size = value.size();
  const uint64_t capacity = local_document_snapshot_capacity_;
  const auto metric = [this](const std::string& name,
                             const std::map<std::string, std::string>& arguments) {
    if (delegate_ != nullptr) delegate_->RecordMetric(name, arguments);
  };
  // Tested before anything is cleaned: dropping all the older snapshots would still not make this
  // one fit.
  if (size > capacity) {
    LOG(WARN) << "Did not save local document snapshot since snapshot size (" << size
              << ") is greater than storage capacity (" << capacity << ").";
    metric("local_document_snapshot_save_error", {{"error", "snapshot too big"},
                                                  {"snapshot_ms", snapshot_ms},
                                                  {"snapshot_size", std::to_string(size)},
                                                  {"storage_capacity", std::to_string(capacity)}});
    return false;
  }
  // The whole save under the lock: the total it reads is the one it rewrites.
  Lock lock(&mutex_);
  uint64_t stored_total = 0;
  std::string text;
  const leveldb::Status status =
      db_->Get(db::ReadOptions(), kLocalDocumentSnapshotsStorageSizeKey, &text);
  if (!status.ok() && !status.IsNotFound()) {
    // Not read is not missing: the total is not counted again, nor anything cleaned on it.
    LOG(ERROR) << "Could not read the size of the local document snapshots: " << status.ToString();
    metric("local_document_snapshot_save_error",
           {{"error", "unable to read storage size"}, {"snapshot_ms", snapshot_ms}});
    return false;
  }
  if (!status.ok() || !ParseSize(text, &stored_total)) {
    // Missing or not a number: counting the stored snapshots gives it afresh.
    metric("local_document_snapshot_save_info",
           {{"info", "unable to get storage size. generating metadata."},
            {"document_id", document_id},
            {"snapshot_ms", snapshot_ms},
            {"snapshot_size", std::to_string(size)}});
    // A failed parse can leave leading digits behind, so the total starts again from 0.
    stored_total = 0;
    // The rebuilt total covers only what is already stored; the new snapshot is added to it below.
    if (!GenerateLocalDocumentSnapshotsMetadata(&stored_total, changes)) {
      LOG(ERROR) << "Error generating local document snapshots metadata.";
      metric("local_document_snapshot_save_error",
             {{"error", "unable to generate metadata"},
              {"snapshot_ms", snapshot_ms},
              {"storage_size", std::to_string(stored_total)}});
      return false;
    }
  }
  leveldb::WriteBatch batch;
  // With a capacity of 100, 90 stored and 20 new make 110, so cleaning runs. If the oldest
  // snapshot is 15, dropping it gives 95 and the rest stay.
  uint64_t total = stored_total + size;
  if (total > capacity) {
    // The deletes join the batch that holds the new snapshot, so older ones are given up only if
    // the new one is stored.
    if (!CleanLocalDocumentSnapshots(&batch, &total)) {
      metric("local_document_snapshot_save_error",
             {{"error", "unable to read snapshots to clean"}, {"snapshot_ms", snapshot_ms}});
      return false;
    }
    metric("local_document_snapshot_save_info", {{"info", "storage clean"},
                                                 {"from_size", std::to_string(stored_total + size)},
                                                 {"to_size", std::to_string(total)},
                                                 {"snapshot_ms", snapshot_ms}});
  }
  // Two saves in one clock tick would share a key, and the second would replace the first.
  const int64_t time = std::max(clock_->NowMicros(), last_snapshot_time_ + 1);
  // The time rises with each save: if the last was 500, a clock that still reads 500, or was set
  // back to 300, gives 501.
  const std::string key = LocalDocumentSnapshotKey(document_id, time);
  batch.Put(key, value);
  // The metadata key is made from the time alone, without the document, which is what lets
  // cleaning go by age across all documents.
  batch.Put(LocalDocumentSnapshotMetadataKey(time), LocalDocumentSnapshotMetadataValue(key, size));
  // Stored as decimal text, the form ParseSize reads back.
  batch.Put(kLocalDocumentSnapshotsStorageSizeKey, std::to_string(total));
  metric("local_document_snapshot_save_info", {{"info", "snapshot save"},
                                               {"document_id", document_id},
                                               {"snapshot_ms", snapshot_ms},
                                               {"snapshot_timestamp", std::to_string(time)},
                                               {"snapshot_size", std::to_string(size)},
                                               {"storage_size", std::to_string(total)},
                                               {"storage_capacity", std::to_string(capacity)}});
  if (!CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_)) return false;
  // Moved on only after a write that succeeded; a failed save stored nothing under its time, so
  // that time may be used again.
  last_snapshot_time_ = time;
  return true;
}

// Adds deletes to the caller's batch, oldest first, and writes nothing itself. `storage_size`
// comes in with the new snapshot already counted and is changed only on success.
bool Storage::CleanLocalDocumentSnapshots(leveldb::WriteBatch* batch, uint64_t* storage_size) {
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  uint64_t total = *storage_size;
  db::PrefixScan scan(*db_, options, kLocalDocumentSnapshotMetadataSpace);
  for (; scan.Valid(); scan.Next()) {
    LocalDocumentSnapshotMetadata metadata;
    metadata.ParsePartialFromString(scan.value().ToString());
    batch->Delete(metadata.snapshot_key());
    // The metadata entry goes with its snapshot; left behind, it would be counted as freed space a
    // second time in a later cleaning.
    batch->Delete(scan.key());
    const uint64_t freed = static_cast<uint64_t>(metadata.snapshot_size());
    // The numbers are unsigned, so the subtraction stops at 0: freeing 15 from a total of 10 would
    // otherwise wrap to a huge value and keep the loop deleting.
    total = freed > total ? 0 : total - freed;
    // A total equal to the capacity fits. The test follows the delete, so at least one snapshot
    // goes if there is any; the caller therefore cleans only when over budget.
    if (total <= static_cast<uint64_t>(local_document_snapshot_capacity_)) break;
  }
  // A read error also ends the loop, and only the status tells it from the real end. The caller
  // then returns without writing, which drops the deletes gathered so far.
  if (!scan.status().ok()) {
    LOG(ERROR) << "Could not walk the local document snapshots: " << scan.status().ToString();
    return false;
  }
  *storage_size = total;
  return true;
}

// Recounts from the snapshots themselves, not from their metadata, and writes a metadata entry for
// each together with the new total in one batch of its own. That batch is written before the
// caller's save goes on.
bool Storage::GenerateLocalDocumentSnapshotsMetadata(uint64_t* storage_size, Changes* changes) {
  uint64_t total = 0;
  leveldb::WriteBatch batch;
  {
    const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
    db::ReadOptions options;
    options.set_snapshot(*snapshot);
    db::PrefixScan scan(*db_, options, kLocalDocumentSnapshotSpace);
    for (; scan.Valid(); scan.Next()) {
      total += scan.value().size();
      // The time is recovered from the snapshot's key, so the entry lands under the same metadata
      // key that the save would have used.
      batch.Put(LocalDocumentSnapshotMetadataKey(static_cast<int64_t>(SnapshotTime(scan.key()))),
                LocalDocumentSnapshotMetadataValue(scan.key().ToString(), scan.value().size()));
    }
    // A total of part of them would let the snapshots grow past their budget.
    if (!scan.status().ok()) {
      LOG(ERROR) << "Could not walk the local document snapshots: " << scan.status().ToString();
      return false;
    }
  }
  batch.Put(kLocalDocumentSnapshotsStorageSizeKey, std::to_string(total));
  *storage_size = total;
  Lock lock(&mutex_);
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), changes, delegate_);
}

bool Storage::PurgeLocalDocumentSnapshots() {
  // Held from the scan to the write, so that no save can add a snapshot between the two.
  Lock lock(&mutex_);
  leveldb::WriteBatch batch;
  {
    const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
    db::ReadOptions options;
    options.set_snapshot(*snapshot);
    db::PrefixScan scan(*db_, options, kLocalDocumentSnapshotMetadataSpace);
    for (; scan.Valid(); scan.Next()) {
      LocalDocumentSnapshotMetadata metadata;
      metadata.ParsePartialFromString(scan.value().ToString());
      // Each metadata entry leads to its snapshot, and both are deleted in the same batch.
      batch.Delete(metadata.snapshot_key());
      batch.Delete(scan.key());
    }
    // Its marker follows a purge that succeeded: one of part of them would leave the rest.
    if (!scan.status().ok()) {
      LOG(ERROR) << "Could not walk the local document snapshots: " << scan.status().ToString();
      return false;
    }
  }
  // There is no change set here to report a failed write to, hence the null.
  return CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), nullptr, delegate_);
}

void Storage::GetLocalDocumentSnapshots(const std::string& document_id,
                                        LocalDocumentSnapshots* snapshots) const {
  const std::string prefix = LocalDocumentSnapshotPrefix(document_id);
  // Reads from a fixed view of the database, so saves and cleaning that run meanwhile do not alter
  // what this walk sees.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  // Snapshots may be large and are read in one sweep; keeping their blocks out of the cache leaves
  // room for data that is read more often.
  options.set_fill_cache(false);
  for (db::PrefixScan scan(*db_, options, prefix); scan.Valid(); scan.Next()) {
    LocalDocumentSnapshot* entry = snapshots->add_snapshots();
    entry->ParsePartialFromString(scan.value().ToString());
    // The time comes from the key: a save serializes the snapshot before it picks the time, so the
    // stored bytes cannot hold it. It must be set after the parse, which clears the message first.
    entry->set_snapshot_time_usec(static_cast<int64_t>(DecodeSortKey(scan.suffix(), false)));
  }
}

}  // namespace syncer
