#include "syncer/core/db/write_view.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "leveldb/iterator.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/prefix_scan.h"

namespace syncer::db {
namespace {

// A seek visits a block of every table and memtable whose keys span the target, while a step
// compares the next key of each; stepping over a few stored keys costs a small part of a seek.
// A run of a large root finds few between the keys it looks up: the objects committed earlier
// in the run, whose ids share the root's prefix.
constexpr int kStepsBeforeSeek = 8;

// Brings `iterator` from a key below or at `target` to the first key not below it.
void MoveToOrPast(leveldb::Iterator* iterator, const leveldb::Slice& target) {
  for (int steps = 0; iterator->Valid() && iterator->key().compare(target) < 0; ++steps) {
    if (steps == kStepsBeforeSeek) {
      iterator->Seek(target);
      return;
    }
    iterator->Next();
  }
}

leveldb::Slice AsSlice(const std::pmr::string& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

bool CommittedRecords::Covers(const leveldb::Slice& key) const {
  return CoveringPrefix(key) != nullptr;
}

const std::string* CommittedRecords::CoveringPrefix(const leveldb::Slice& key) const {
  for (const std::string& prefix : prefixes_) {
    // The first byte tells most prefixes apart without a call to compare the rest: every
    // record of a write asks, against each prefix.
    if (!prefix.empty() && (key.empty() || key[0] != prefix.front())) continue;
    if (key.starts_with(prefix)) return &prefix;
  }
  return nullptr;
}

const CommittedRecords::Known* CommittedRecords::Find(const leveldb::Slice& key) const {
  const auto it = known_.find(std::string_view(key.data(), key.size()));
  return it == known_.end() ? nullptr : &it->second;
}

void CommittedRecords::PassOn(CommittedRecords* into, std::span<const std::string> keys,
                              bool take_new) const {
  for (const std::string& key : keys) {
    const auto it = known_.find(std::string_view(key));
    if (it == known_.end() || !into->Covers(key)) continue;
    if (!take_new && into->known_.find(std::string_view(key)) == into->known_.end()) continue;
    const Known& known = it->second;
    const leveldb::Slice value = known.has_value() ? AsSlice(*known) : leveldb::Slice();
    into->Remember(key, known.has_value() ? &value : nullptr);
  }
}

void CommittedRecords::Refresh(CommittedRecords* into) const {
  for (const auto& [key, known] : known_) {
    const auto slot = into->known_.find(std::string_view(key));
    if (slot == into->known_.end()) continue;
    const leveldb::Slice value = known.has_value() ? AsSlice(*known) : leveldb::Slice();
    into->SetKnown(&slot->second, known.has_value() ? &value : nullptr);
  }
}

void CommittedRecords::SetKnown(Known* known, const leveldb::Slice* value) {
  if (value == nullptr) {
    known->reset();
  } else if (known->has_value()) {
    (*known)->assign(value->data(), value->size());
  } else {
    known->emplace(value->data(), value->size(), &arena_);
  }
}

void CommittedRecords::Remember(const leveldb::Slice& key, const leveldb::Slice* value) {
  auto slot = known_.find(std::string_view(key.data(), key.size()));
  // A key already known keeps its room: each commit of a run rewrites the same root records.
  if (slot == known_.end()) {
    slot = known_.emplace(std::pmr::string(key.data(), key.size(), &arena_), Known()).first;
  }
  SetKnown(&slot->second, value);
}

void CommittedRecords::Preload(const DB& db, std::span<const std::string> keys,
                               const std::function<bool()>& stop) {
  known_.reserve(known_.size() + keys.size());
  // In key order, the walk's; the keys stay where they are, for the caller to rewrite. A key that
  // the store never wrote is known missing (and so left as it is emplaced) at once, with no place
  // in the walk: the records of a first download lie ever more sparsely among those of its
  // earlier pages, and reaching the next stored key past them would cost more the larger the
  // store.
  std::vector<const std::string*> sorted;
  sorted.reserve(keys.size());
  for (const std::string& key : keys) {
    if (CoveringPrefix(key) == nullptr) continue;
    if (db.NeverWritten(key)) {
      known_.try_emplace(std::pmr::string(key, &arena_));
    } else {
      sorted.push_back(&key);
    }
  }
  if (sorted.empty()) return;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  const std::unique_ptr<leveldb::Iterator> iterator = db.NewIterator(ReadOptions());
  bool positioned = false;
  for (const std::string* sorted_key : sorted) {
    if (stop && stop()) break;
    const std::string& key = *sorted_key;
    const std::string* prefix = CoveringPrefix(key);
    // One lookup a key: a first download preloads every record it writes, and a key seldom
    // comes twice.
    const auto [slot, inserted] = known_.try_emplace(std::pmr::string(key, &arena_));
    if (!inserted) continue;
    // The iterator rests on the first stored key not below the last one looked up: it moves
    // only when that key lies below this one, and steps there when it is near. A key of another
    // space than this one's is never near: a step past it also steps over every older version
    // of it that leveldb still keeps, and a record that a user edits while the download runs,
    // the dirty mark of a typed section say, is rewritten at every keystroke.
    if (!positioned || (iterator->Valid() && iterator->key().compare(key) < 0 &&
                        !iterator->key().starts_with(*prefix))) {
      iterator->Seek(key);
      positioned = true;
    } else {
      MoveToOrPast(iterator.get(), key);
    }
    if (iterator->Valid() && iterator->key() == leveldb::Slice(key)) {
      const leveldb::Slice value = iterator->value();
      SetKnown(&slot->second, &value);
    }
  }
  // Asked once, at the end: the status visits every table's iterator. A table that failed to
  // read leaves the walk valid over the others, so any key of the walk may have been missed.
  if (!iterator->status().ok()) Forget();
}

void CommittedRecords::Committed(const WriteView& view) {
  for (const auto& [key, value] : view.pending_) {
    if (!Covers(AsSlice(key))) continue;
    const leveldb::Slice bytes = value.has_value() ? AsSlice(*value) : leveldb::Slice();
    Remember(AsSlice(key), value.has_value() ? &bytes : nullptr);
  }
}

void WriteView::SetPending(const leveldb::Slice& key, const leveldb::Slice* value) {
  const std::string_view key_bytes(key.data(), key.size());
  auto slot = pending_.lower_bound(key_bytes);
  if (slot == pending_.end() || std::string_view(slot->first) != key_bytes) {
    slot = pending_.emplace_hint(slot, key_bytes, std::nullopt);
  }
  if (value == nullptr) {
    slot->second.reset();
  } else if (slot->second.has_value()) {
    slot->second->assign(value->data(), value->size());
  } else {
    slot->second.emplace(value->data(), value->size(), &arena_);
  }
}

void WriteView::Put(const leveldb::Slice& key, const leveldb::Slice& value) {
  batch_->Put(key, value);
  SetPending(key, &value);
}

void WriteView::Delete(const leveldb::Slice& key) {
  batch_->Delete(key);
  SetPending(key, nullptr);
}

void WriteView::PutIfChanged(const leveldb::Slice& key, const leveldb::Slice& value) {
  if (committed_ != nullptr && committed_->Covers(key) &&
      !pending_.contains(std::string_view(key.data(), key.size()))) {
    const CommittedRecords::Known* known = committed_->Find(key);
    if (known != nullptr && known->has_value() &&
        leveldb::Slice((*known)->data(), (*known)->size()) == value) {
      return;
    }
  }
  Put(key, value);
}

void WriteView::DeleteIfStored(const leveldb::Slice& key) {
  if (committed_ != nullptr && committed_->Covers(key) &&
      !pending_.contains(std::string_view(key.data(), key.size()))) {
    const CommittedRecords::Known* known = committed_->Find(key);
    if (known == nullptr) {
      std::string value;
      const leveldb::Status status = db_->Get(ReadOptions(), key, &value);
      // A failed read only costs the shortcut: the delete goes in as it would without one.
      const leveldb::Slice bytes(value);
      if (status.ok()) committed_->Remember(key, &bytes);
      if (status.IsNotFound()) committed_->Remember(key, nullptr);
      known = committed_->Find(key);
    }
    if (known != nullptr && !known->has_value()) return;
  }
  Delete(key);
}

leveldb::Status WriteView::Get(const leveldb::Slice& key, std::string* value) const {
  const auto it = pending_.find(std::string_view(key.data(), key.size()));
  if (it == pending_.end()) {
    const bool covered = committed_ != nullptr && committed_->Covers(key);
    if (covered) {
      if (const CommittedRecords::Known* known = committed_->Find(key)) {
        if (!known->has_value()) return leveldb::Status::NotFound(key);
        value->assign((*known)->data(), (*known)->size());
        return leveldb::Status::OK();
      }
    }
    leveldb::Status status = db_->Get(ReadOptions(), key, value);
    if (status.ok()) {
      const leveldb::Slice bytes(*value);
      if (covered) committed_->Remember(key, &bytes);
    } else if (status.IsNotFound()) {
      if (covered) committed_->Remember(key, nullptr);
    } else {
      read_failed_ = true;
    }
    return status;
  }
  if (!it->second.has_value()) return leveldb::Status::NotFound(key);
  value->assign(it->second->data(), it->second->size());
  return leveldb::Status::OK();
}

leveldb::Status WriteView::Scan(const ReadOptions& options, const std::string& prefix,
                                const Visitor& visit) const {
  auto pending = pending_.lower_bound(std::string_view(prefix));
  const auto in_range = [&] {
    return pending != pending_.end() && std::string_view(pending->first).starts_with(prefix);
  };
  // Hands out the pending key unless it is a delete. False when the visitor stops.
  const auto visit_pending = [&] {
    const bool go_on =
        !pending->second.has_value() || visit(AsSlice(pending->first), AsSlice(*pending->second));
    ++pending;
    return go_on;
  };
  PrefixScan scan(*db_, options, prefix);
  for (; scan.Valid(); scan.Next()) {
    const leveldb::Slice key = scan.key();
    while (in_range() && AsSlice(pending->first).compare(key) < 0) {
      if (!visit_pending()) return scan.status();
    }
    if (in_range() && AsSlice(pending->first) == key) {
      if (!visit_pending()) return scan.status();
      continue;
    }
    if (!visit(key, scan.value())) return scan.status();
  }
  if (!scan.status().ok()) {
    read_failed_ = true;
    return scan.status();
  }
  while (in_range()) {
    if (!visit_pending()) break;
  }
  return leveldb::Status::OK();
}

}  // namespace syncer::db
