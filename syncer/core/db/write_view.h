// A write batch being filled, read as the store will be once it commits. Code that reads a
// record and writes it back inside one batch (a checksum fold, an overwrite) reads through the
// view, so that a second change of the same record in the batch starts from the first instead of
// from the committed store and neither is lost.
//
//   leveldb::WriteBatch batch;
//   db::WriteView view(db, &batch);
//   view.Put("a", "1");
//   view.Get("a", &value);  // "1", though nothing is committed yet
//   db->Write(db::WriteOptions(), view.batch());
//
// Only what goes through the view is seen: a put added to the batch directly is committed with
// it but reads as the store held it.
//
// Thread safety: one view belongs to the one write in flight; the store's lock covers it.
#ifndef SYNCER_CORE_DB_WRITE_VIEW_H_
#define SYNCER_CORE_DB_WRITE_VIEW_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "leveldb/slice.h"
#include "leveldb/status.h"

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace syncer::db {

class DB;
class ReadOptions;

class WriteView {
 public:
  // The key and the value as the batch will leave them. Return false to stop a walk.
  using Visitor = std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>;

  // Neither is owned; both must outlive the view.
  WriteView(const DB* db, leveldb::WriteBatch* batch) : db_(db), batch_(batch) {}
  WriteView(const WriteView&) = delete;
  WriteView& operator=(const WriteView&) = delete;

  void Put(const leveldb::Slice& key, const leveldb::Slice& value);
  void Delete(const leveldb::Slice& key);

  // The batch's last put of `key`, or not found after its delete; otherwise the committed
  // record, read with the default options.
  leveldb::Status Get(const leveldb::Slice& key, std::string* value) const;
  // A read through the view failed for another reason than a missing key. What was built on
  // it cannot be trusted, so the writer drops the batch instead of committing it.
  bool read_failed() const { return read_failed_; }

  // Visits in key order every key that begins with `prefix` as the batch will leave it: the
  // committed records read with `options`, the batch's puts over them and its deletes taken
  // out. Returns the status of the committed walk.
  leveldb::Status Scan(const ReadOptions& options, const std::string& prefix,
                       const Visitor& visit) const;

  const DB* db() const { return db_; }
  leveldb::WriteBatch* batch() const { return batch_; }

 private:
  const DB* const db_;
  leveldb::WriteBatch* const batch_;
  // Every key the view has written: its last value, or nullopt after a delete.
  std::map<std::string, std::optional<std::string>, std::less<>> pending_;
  mutable bool read_failed_ = false;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_WRITE_VIEW_H_
