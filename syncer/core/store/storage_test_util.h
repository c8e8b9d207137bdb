// Helpers of the store's tests: a store over its own in-memory leveldb, with checksums, a fake
// clock and a delegate that records what it is told.
#ifndef SYNCER_CORE_STORE_STORAGE_TEST_UTIL_H_
#define SYNCER_CORE_STORE_STORAGE_TEST_UTIL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/write_batch.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_clock.h"

namespace syncer::store_test {

constexpr int64_t kSecond = 1000000;

class RecordingDelegate final : public NetworkDelegate {
 public:
  void ScheduleSavePayloads(double delay_seconds) override { uploads.push_back(delay_seconds); }
  void ParcelsAdded() override { ++parcels_added; }
  void PendingParcelsAdded() override { ++pending_parcels_added; }
  void RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& arguments) override {
    metrics.push_back(name + ":" + (arguments.count("error_message") ? "message" : ""));
  }

  std::vector<double> uploads;
  int parcels_added = 0;
  int pending_parcels_added = 0;
  std::vector<std::string> metrics;
};

class TestStorage {
 public:
  // `presence`, when given, outlives the store and answers its typing-delay questions.
  // `snapshot_capacity` bounds the bytes of the local document snapshots.
  explicit TestStorage(PresenceSource* presence = nullptr,
                       int64_t snapshot_capacity = Storage::kDefaultSnapshotCapacity)
      : presence_(presence), snapshot_capacity_(snapshot_capacity) {
    Open();
  }

  // Reopens the database (moving what was written into table files) and the store over it.
  void Reopen() {
    storage_.reset();
    checksum_.reset();
    store_.Flush();
    Open();
  }

  Storage& storage() { return *storage_; }
  Checksum& checksum() { return *checksum_; }
  records_test::TestStore& db() { return store_; }
  RecordingDelegate& delegate() { return delegate_; }
  testing::FakeClock& clock() { return clock_; }

  std::map<std::string, std::string> Dump(const std::string& prefix) const {
    std::map<std::string, std::string> records;
    for (db::PrefixScan scan(*store_.db(), db::ReadOptions(), prefix); scan.Valid(); scan.Next()) {
      records[scan.key().ToString()] = scan.value().ToString();
    }
    return records;
  }

  // The parts of a second store over the same database and checksums, told of its writes by
  // `observer` (not owned).
  Storage::Parts ObservedParts(WriteObserver* observer) {
    Storage::Parts parts;
    parts.db = store_.db();
    parts.checksum = checksum_.get();
    parts.observer = observer;
    parts.user_id = "me";
    return parts;
  }

  // Runs `body` as one write of the store: under its lock, with a write state over a batch
  // that is committed afterwards.
  template <typename Body>
  void InWrite(const Body& body) {
    leveldb::WriteBatch batch;
    Lock lock(storage_->mutex());
    Storage::WriteState state(storage_.get(), &batch);
    body(&batch, state.view());
    store_.Commit(&batch);
  }

 private:
  void Open() {
    checksum_ = std::make_unique<Checksum>(store_.db());
    Storage::Parts parts;
    parts.db = store_.db();
    parts.checksum = checksum_.get();
    parts.user_id = "me";
    parts.clock = &clock_;
    parts.presence = presence_;
    parts.local_document_snapshot_capacity = snapshot_capacity_;
    storage_ = std::make_unique<Storage>(parts);
    storage_->set_delegate(&delegate_);
  }

  PresenceSource* const presence_;
  const int64_t snapshot_capacity_;
  records_test::TestStore store_;
  testing::FakeClock clock_{1000 * kSecond};
  RecordingDelegate delegate_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace syncer::store_test

#endif  // SYNCER_CORE_STORE_STORAGE_TEST_UTIL_H_
