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
// A write that commits several batches one after the other, each read through a view of its own,
// can share a CommittedRecords among the views: the records under its prefixes are then read from
// leveldb once for the whole run, and each batch starts from what the last commit left. What a run
// knows of some of them can be handed on to a CommittedRecords that outlives it, and from there to
// a later run (PassOn), for as long as the store takes no other write.
//
// Thread safety: one view belongs to the one write in flight; the store's lock covers it.
#ifndef SYNCER_CORE_DB_WRITE_VIEW_H_
#define SYNCER_CORE_DB_WRITE_VIEW_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "leveldb/slice.h"
#include "leveldb/status.h"

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace syncer::db {

class DB;
class ReadOptions;

class WriteView;

// The committed values (or absence) of the records under a few key prefixes, as a run of
// consecutive commits has read and written them. It is right only while nothing but these views
// writes those records: the writer holds the lock that serialises their writes for the whole
// run, and a commit that fails forgets everything, since leveldb may have kept part of it.
class CommittedRecords {
 public:
  explicit CommittedRecords(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  CommittedRecords(const CommittedRecords&) = delete;
  CommittedRecords& operator=(const CommittedRecords&) = delete;

  // A committed value, or nullopt for a key that is not stored.
  using Known = std::optional<std::pmr::string>;

  bool Covers(const leveldb::Slice& key) const;
  // The known committed value of `key`: found with `*value` set, not found, or unknown (null).
  const Known* Find(const leveldb::Slice& key) const;
  // How many keys are known.
  size_t size() const { return known_.size(); }
  // What a read of the committed store gave for a covered key: its value, or null when the key
  // is not stored.
  void Remember(const leveldb::Slice& key, const leveldb::Slice* value);
  // Learns in one walk whether each of the covered `keys` is stored, and its value: records that
  // are not stored yet, as most of a first download, then cost one seek for a whole run of
  // neighbouring keys instead of a point read each. After a read error nothing is known, and
  // every key is read again when it is asked for. `keys` may come in any order. `stop`, when
  // given, is asked before each key: once it says yes the walk ends, and the keys it has not
  // reached stay unknown, except those that the DB knows it never wrote (DB::NeverWritten), which
  // are learned missing before the walk begins.
  void Preload(const DB& db, std::span<const std::string> keys,
               const std::function<bool()>& stop = nullptr);
  // The view's batch committed: its covered keys now hold what it put or deleted.
  void Committed(const WriteView& view);
  void Forget() {
    known_.clear();
    forgotten_ = true;
  }
  // Whether Forget was called: what is known may then leave out records that the run wrote.
  bool forgotten() const { return forgotten_; }
  // Tells `into` what is known here of each of `keys` that `into` covers and knows already, or of
  // every one it covers with `take_new`. Both must be right about the store's records, as two runs
  // of commits are, one after the other, while the store takes no other write.
  void PassOn(CommittedRecords* into, std::span<const std::string> keys, bool take_new) const;
  // Tells `into` what is known here of every key that `into` knows already: a run that ends
  // hands on what it committed to the records carried from before it, whichever of its objects
  // wrote them.
  void Refresh(CommittedRecords* into) const;

 private:
  // The first block of the arena. A run of one small root (a user, a signal) fits in it; a
  // thread with its messages grows the arena block by block.
  static constexpr size_t kFirstArenaBlockBytes = size_t{16} * 1024;

  // Looked up by the slices the views are handed, without a string made for each lookup.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };

  // The prefix that covers `key`, or null.
  const std::string* CoveringPrefix(const leveldb::Slice& key) const;
  // Sets the known value of a key in `known_`, its bytes in the arena.
  void SetKnown(Known* known, const leveldb::Slice* value);

  const std::vector<std::string> prefixes_;
  bool forgotten_ = false;
  // Every key and value below lives here until the run ends: a first download learns several
  // records for each object it writes, and keeping them apart from the heap of short-lived
  // buffers saves a malloc and a free each, and the heap its fragments. A value rewritten in
  // place (a root's checksum, once an object) reuses its room while the new one fits.
  std::pmr::monotonic_buffer_resource arena_{kFirstArenaBlockBytes};
  // Hashed rather than ordered: a run of commits looks its keys up one by one and never walks
  // them in order, and its keys share long prefixes that an ordered map compares again and again.
  std::pmr::unordered_map<std::pmr::string, Known, KeyHash, std::equal_to<>> known_{&arena_};
};

class WriteView {
 public:
  // The key and the value as the batch will leave them. Return false to stop a walk.
  using Visitor = std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>;

  // Neither is owned; both must outlive the view.
  WriteView(const DB* db, leveldb::WriteBatch* batch) : db_(db), batch_(batch) {}
  // Reads the records that `committed` covers through it. Not owned; it must outlive the view,
  // and the writer tells it how the view's commit went (Committed or Forget).
  WriteView(const DB* db, leveldb::WriteBatch* batch, CommittedRecords* committed)
      : db_(db), batch_(batch), committed_(committed) {}
  WriteView(const WriteView&) = delete;
  WriteView& operator=(const WriteView&) = delete;

  void Put(const leveldb::Slice& key, const leveldb::Slice& value);
  void Delete(const leveldb::Slice& key);
  // Delete, except that with committed records that cover `key`, a key that neither the batch
  // nor the committed store holds is left alone. A delete of a missing key changes no record,
  // but leveldb keeps it until a compaction reaches the last level, and every walk across that
  // stretch of keys steps over it.
  void DeleteIfStored(const leveldb::Slice& key);
  // Put, except that with committed records that cover `key`, a key that the batch has not
  // written and that the committed store is already known to hold with this very value is left
  // alone: rewriting it changes no record, yet leveldb logs, keeps and compacts every copy. A
  // key whose committed value is not known yet is put, without a read to find out.
  void PutIfChanged(const leveldb::Slice& key, const leveldb::Slice& value);

  // The batch's last put of `key`, or not found after its delete; otherwise the committed
  // record, read with the default options (or known from the run's earlier commits).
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
  CommittedRecords* committed() const { return committed_; }

 private:
  friend class CommittedRecords;

  // The last value the view wrote for `key`, or null for a delete.
  void SetPending(const leveldb::Slice& key, const leveldb::Slice* value);

  // The first block of the arena below, inside the view: the records of one object's write (its
  // record, index entries, dirty mark and checksum records) fit in it, so that a download, which
  // makes a view an object, asks the heap for nothing more. A larger batch adds blocks.
  static constexpr size_t kInlineArenaBytes = 4096;

  const DB* const db_;
  leveldb::WriteBatch* const batch_;
  CommittedRecords* const committed_ = nullptr;
  alignas(std::max_align_t) std::byte inline_arena_[kInlineArenaBytes];
  // Holds the keys and values of pending_ until the view goes. A key written again reuses its
  // room while the new value fits; the batch itself keeps every version anyway.
  std::pmr::monotonic_buffer_resource arena_{inline_arena_, sizeof(inline_arena_)};
  // Every key the view has written: its last value, or nullopt after a delete.
  std::pmr::map<std::pmr::string, std::optional<std::pmr::string>, std::less<>> pending_{&arena_};
  mutable bool read_failed_ = false;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_WRITE_VIEW_H_
