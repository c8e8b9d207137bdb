#include "syncer/core/db/repair/read_order.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/iterator.h"
#include "leveldb/table.h"
#include "leveldb/write_batch.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/repair/store_manifest.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// A table's keys are the store's keys followed by eight bytes, little-endian: the record's
// sequence number above its kind in the low byte.
constexpr size_t kTagSize = 8;
constexpr int kKindBits = 8;
constexpr uint64_t kKindMask = (uint64_t{1} << kKindBits) - 1;
constexpr uint64_t kDeletion = 0;
// How many corrections go in one batch.
constexpr int kCorrectionsPerBatch = 1000;

uint64_t TagOf(const leveldb::Slice& internal_key) {
  uint64_t tag = 0;
  for (size_t i = 0; i < kTagSize; ++i) {
    tag |= uint64_t{static_cast<uint8_t>(internal_key[internal_key.size() - kTagSize + i])}
           << (8 * i);
  }
  return tag;
}

// One table of the store, open, and where its walk has got to.
struct TableWalk {
  uint64_t number = 0;
  std::unique_ptr<leveldb::RandomAccessFile> file;
  std::unique_ptr<leveldb::Table> table;
  std::unique_ptr<leveldb::Iterator> records;

  leveldb::Slice key() const {
    const leveldb::Slice internal = records->key();
    return leveldb::Slice(internal.data(), internal.size() - kTagSize);
  }
  uint64_t sequence() const { return TagOf(records->key()) >> kKindBits; }
  // Moves on to the next record that names a key, past any that does not.
  void Settle() {
    while (records->Valid() && records->key().size() < kTagSize) records->Next();
  }
};

// The name of table `number` in `folder`: leveldb's, or the one that its earlier versions gave.
std::string TableName(const std::string& folder, uint64_t number, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "/%06llu.%s", static_cast<unsigned long long>(number), suffix);
  return folder + name;
}

leveldb::Status OpenTable(const std::string& folder, uint64_t number,
                          const leveldb::Options& options, TableWalk* walk) {
  std::string name = TableName(folder, number, "ldb");
  uint64_t size = 0;
  leveldb::Status status = options.env->GetFileSize(name, &size);
  if (status.IsNotFound()) {
    name = TableName(folder, number, "sst");
    status = options.env->GetFileSize(name, &size);
  }
  leveldb::RandomAccessFile* file = nullptr;
  if (status.ok()) status = options.env->NewRandomAccessFile(name, &file);
  if (!status.ok()) return status;
  walk->number = number;
  walk->file.reset(file);
  // The table alone, without the store's cache or filter; every block is verified.
  leveldb::Options table_options;
  table_options.env = options.env;
  table_options.paranoid_checks = true;
  leveldb::Table* table = nullptr;
  status = leveldb::Table::Open(table_options, walk->file.get(), size, &table);
  if (!status.ok()) return status;
  walk->table.reset(table);
  leveldb::ReadOptions read_options;
  read_options.verify_checksums = true;
  read_options.fill_cache = false;
  walk->records.reset(walk->table->NewIterator(read_options));
  walk->records->SeekToFirst();
  walk->Settle();
  return walk->records->status();
}

// A record of a key as one table holds it.
struct Record {
  uint64_t table = 0;
  bool deleted = false;
  std::string value;

  bool SameAs(const Record& other) const {
    return deleted == other.deleted && (deleted || value == other.value);
  }
};

// The tables that the repaired store's manifest (the one its CURRENT names) holds.
leveldb::Status RepairedTables(const std::string& folder, leveldb::Env* env,
                               std::vector<uint64_t>* tables) {
  std::string current;
  leveldb::Status status = leveldb::ReadFileToString(env, folder + "/CURRENT", &current);
  if (!status.ok()) return status;
  const std::optional<std::string> manifest = ManifestNamedBy(current);
  if (!manifest)
    return leveldb::Status::Corruption(folder, "the repaired store's CURRENT names no manifest");
  ManifestFiles files;
  status = ReadManifestFiles(env, folder + "/" + *manifest, &files);
  if (status.ok() && !files.whole) {
    status =
        leveldb::Status::Corruption(folder, "the repaired store's manifest does not read whole");
  }
  if (status.ok()) tables->assign(files.tables.begin(), files.tables.end());
  return status;
}

}  // namespace

leveldb::Status PutNewestRecordsFirst(const std::string& folder, const leveldb::Options& options) {
  std::vector<uint64_t> numbers;
  leveldb::Status status = RepairedTables(folder, options.env, &numbers);
  if (!status.ok()) return status;
  std::vector<TableWalk> walks(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    status = OpenTable(folder, numbers[i], options, &walks[i]);
    if (!status.ok()) return status;
  }

  // Every record of every table in the order of the store's iterators: by key, and the newest of
  // a key first.
  const auto after = [](const TableWalk* a, const TableWalk* b) {
    const int order = a->key().compare(b->key());
    if (order != 0) return order > 0;
    return a->sequence() < b->sequence();
  };
  std::priority_queue<TableWalk*, std::vector<TableWalk*>, decltype(after)> next(after);
  for (TableWalk& walk : walks) {
    if (walk.records->Valid()) next.push(&walk);
  }

  // Written above every table, as they are found: the next open makes a table of the log,
  // numbered above them all, and a read finds a record in the log before any table. The store is
  // opened only for a correction; each table is read from the file opened above, whatever its
  // compactions do meanwhile.
  std::unique_ptr<leveldb::DB> db;
  leveldb::WriteBatch batch;
  int batched = 0;
  int64_t corrected = 0;
  const auto write = [&]() -> leveldb::Status {
    leveldb::Status written = db->Write(leveldb::WriteOptions(), &batch);
    batch.Clear();
    batched = 0;
    return written;
  };
  const auto correct = [&](const std::string& key, const Record& newest) -> leveldb::Status {
    if (!db) {
      leveldb::Options open_options = options;
      open_options.create_if_missing = false;
      leveldb::DB* opened = nullptr;
      leveldb::Status open = leveldb::DB::Open(open_options, folder, &opened);
      if (!open.ok()) return open;
      db.reset(opened);
    }
    if (newest.deleted) {
      batch.Delete(key);
    } else {
      batch.Put(key, newest.value);
    }
    ++corrected;
    return ++batched < kCorrectionsPerBatch ? leveldb::Status::OK() : write();
  };

  // Of the key at hand: its newest record, and the one that a read answers, which is the newest
  // in the table of the highest number that holds the key.
  std::string key;
  std::optional<Record> newest;
  Record read;
  const auto close_key = [&]() -> leveldb::Status {
    if (!newest || read.table == newest->table || read.SameAs(*newest)) {
      return leveldb::Status::OK();
    }
    return correct(key, *newest);
  };
  while (!next.empty()) {
    TableWalk* walk = next.top();
    next.pop();
    const leveldb::Slice record_key = walk->key();
    const auto record = [&] {
      return Record{walk->number, (TagOf(walk->records->key()) & kKindMask) == kDeletion,
                    walk->records->value().ToString()};
    };
    if (!newest || record_key != leveldb::Slice(key)) {
      status = close_key();
      if (!status.ok()) return status;
      key.assign(record_key.data(), record_key.size());
      newest = record();
      read = *newest;
    } else if (walk->number > read.table) {
      read = record();
    }
    walk->records->Next();
    walk->Settle();
    if (!walk->records->status().ok()) return walk->records->status();
    if (walk->records->Valid()) next.push(walk);
  }
  status = close_key();
  if (status.ok() && batched > 0) status = write();
  if (status.ok() && corrected > 0) {
    LOG(INFO) << "SYNCER The repair wrote " << corrected << " records again above the tables of "
              << folder << ", whose numbers would have made a read take an older one";
  }
  return status;
}

}  // namespace syncer::db
