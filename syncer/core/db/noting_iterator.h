// The iterator that a DB hands out (db.h), over leveldb's own.
//
// Thread safety: as leveldb's iterators, used by one thread at a time; its notes go to its DB,
// which takes them from any thread.
#ifndef SYNCER_CORE_DB_NOTING_ITERATOR_H_
#define SYNCER_CORE_DB_NOTING_ITERATOR_H_

#include <memory>

#include "leveldb/iterator.h"
#include "leveldb/slice.h"
#include "leveldb/status.h"
#include "syncer/core/db/db.h"

namespace syncer::db {

// Hands every call on to leveldb's iterator, and has its DB note the iterator's status when it
// is asked for and when the iterator goes: a walk that ended on damage met it, whether or not
// its caller looked.
class DB::NotingIterator final : public leveldb::Iterator {
 public:
  // Counted among `db`'s views from here to the destructor.
  NotingIterator(const DB* db, leveldb::Iterator* iterator) : db_(db), iterator_(iterator) {}
  ~NotingIterator() override {
    db_->Note(iterator_->status());
    iterator_.reset();
    db_->ViewEnded();
  }

  bool Valid() const override { return iterator_->Valid(); }
  void SeekToFirst() override { iterator_->SeekToFirst(); }
  void SeekToLast() override { iterator_->SeekToLast(); }
  void Seek(const leveldb::Slice& target) override { iterator_->Seek(target); }
  void Next() override { iterator_->Next(); }
  void Prev() override { iterator_->Prev(); }
  leveldb::Slice key() const override { return iterator_->key(); }
  leveldb::Slice value() const override { return iterator_->value(); }
  leveldb::Status status() const override { return db_->Note(iterator_->status()); }

 private:
  const DB* const db_;
  std::unique_ptr<leveldb::Iterator> iterator_;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_NOTING_ITERATOR_H_
