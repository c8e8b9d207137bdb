#include "syncer/core/db/write_view.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "leveldb/iterator.h"
#include "leveldb/write_batch.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/prefix_scan.h"

namespace syncer::db {

bool CommittedRecords::Covers(const leveldb::Slice& key) const {
  for (const std::string& prefix : prefixes_) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

const std::optional<std::string>* CommittedRecords::Find(const leveldb::Slice& key) const {
  const auto it = known_.find(std::string_view(key.data(), key.size()));
  return it == known_.end() ? nullptr : &it->second;
}

void CommittedRecords::Remember(const leveldb::Slice& key, std::optional<std::string> value) {
  known_.insert_or_assign(key.ToString(), std::move(value));
}

void CommittedRecords::Preload(const DB& db, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  known_.reserve(known_.size() + keys.size());
  const std::unique_ptr<leveldb::Iterator> iterator = db.NewIterator(ReadOptions());
  bool positioned = false;
  for (std::string& key : keys) {
    if (!Covers(key)) continue;
    // Moved in, and looked up once: a first download preloads every record it writes.
    const auto [slot, inserted] = known_.try_emplace(std::move(key));
    if (!inserted) continue;
    const leveldb::Slice wanted(slot->first);
    // The iterator rests on the first stored key not below the last one looked up: a seek is
    // needed only when that key lies below this one.
    if (!positioned || (iterator->Valid() && iterator->key().compare(wanted) < 0)) {
      iterator->Seek(wanted);
      positioned = true;
    }
    if (!iterator->status().ok()) {
      known_.erase(slot);
      return;
    }
    if (iterator->Valid() && iterator->key() == wanted) slot->second = iterator->value().ToString();
  }
}

void CommittedRecords::Committed(const WriteView& view) {
  for (const auto& [key, value] : view.pending_) {
    if (Covers(key)) known_.insert_or_assign(key, value);
  }
}

void WriteView::Put(const leveldb::Slice& key, const leveldb::Slice& value) {
  batch_->Put(key, value);
  pending_.insert_or_assign(key.ToString(), value.ToString());
}

void WriteView::Delete(const leveldb::Slice& key) {
  batch_->Delete(key);
  pending_.insert_or_assign(key.ToString(), std::nullopt);
}

void WriteView::PutIfChanged(const leveldb::Slice& key, const leveldb::Slice& value) {
  if (committed_ != nullptr && committed_->Covers(key) &&
      !pending_.contains(std::string_view(key.data(), key.size()))) {
    const std::optional<std::string>* known = committed_->Find(key);
    if (known != nullptr && known->has_value() && leveldb::Slice(**known) == value) return;
  }
  Put(key, value);
}

void WriteView::DeleteIfStored(const leveldb::Slice& key) {
  if (committed_ != nullptr && committed_->Covers(key) &&
      !pending_.contains(std::string_view(key.data(), key.size()))) {
    const std::optional<std::string>* known = committed_->Find(key);
    if (known == nullptr) {
      std::string value;
      const leveldb::Status status = db_->Get(ReadOptions(), key, &value);
      // A failed read only costs the shortcut: the delete goes in as it would without one.
      if (status.ok()) committed_->Remember(key, std::move(value));
      if (status.IsNotFound()) committed_->Remember(key, std::nullopt);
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
      if (const std::optional<std::string>* known = committed_->Find(key)) {
        if (!known->has_value()) return leveldb::Status::NotFound(key);
        *value = **known;
        return leveldb::Status::OK();
      }
    }
    leveldb::Status status = db_->Get(ReadOptions(), key, value);
    if (status.ok()) {
      if (covered) committed_->Remember(key, *value);
    } else if (status.IsNotFound()) {
      if (covered) committed_->Remember(key, std::nullopt);
    } else {
      read_failed_ = true;
    }
    return status;
  }
  if (!it->second.has_value()) return leveldb::Status::NotFound(key);
  *value = *it->second;
  return leveldb::Status::OK();
}

leveldb::Status WriteView::Scan(const ReadOptions& options, const std::string& prefix,
                                const Visitor& visit) const {
  auto pending = pending_.lower_bound(prefix);
  const auto in_range = [&] {
    return pending != pending_.end() && std::string_view(pending->first).starts_with(prefix);
  };
  // Hands out the pending key unless it is a delete. False when the visitor stops.
  const auto visit_pending = [&] {
    const bool go_on = !pending->second.has_value() || visit(pending->first, *pending->second);
    ++pending;
    return go_on;
  };
  PrefixScan scan(*db_, options, prefix);
  for (; scan.Valid(); scan.Next()) {
    const leveldb::Slice key = scan.key();
    while (in_range() && leveldb::Slice(pending->first).compare(key) < 0) {
      if (!visit_pending()) return scan.status();
    }
    if (in_range() && leveldb::Slice(pending->first) == key) {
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
