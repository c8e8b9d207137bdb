// The rebuild that follows a repair of a damaged store: the store is made to hold what a store
// written with its surviving objects alone would hold.
//
// leveldb's repair sets aside what it cannot read, whole files at a time, and a file holds a
// range of keys rather than whole writes: the objects of a write may be gone while their list
// entries, dirty marks and checksums stayed, or the other way round. One read of the objects and
// cell chunks gives what each of those should be; each key space is then read once and only what
// differs is written. The checksums matter most: a root whose checksums still counted a lost
// object would agree with the service's, and the checksum pass would never send the object again.
//
// The lists and marks commit first, in one batch; then each root's checksums in one of their own
// (Checksum::RefoldRoots). Each commit only brings records to what the objects make of them, so
// a run stopped between two of them is finished by the next run.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/refold.h"
#include "syncer/core/checksum/write_status.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/db/record_sequences.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/kinds.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// Kinds from this code up have no object key, except CRM records.
constexpr int kFirstKindWithoutKey = 62;

// What keys should hold, in the order the objects call for them: a value, or nothing.
using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What the stored objects and cell chunks call for.
struct Wanted {
  Entries lists;         // Under "index/".
  Entries dirty;         // Under "dirty/": objects with edits not yet answered.
  Entries dirty_chunks;  // Under "dchunk/": rows with such cells.
  StoreFolds roots;
  // Object records under a temporary id that the store maps to a server id, written before the
  // map was: the write that maps an id takes its copy out, so such a copy came back from a file
  // that no longer counted (a table that a compaction had replaced, which the repair could not
  // tell). It is taken out again, and calls for nothing. (An edit that read the copy before the
  // map was written may write it again after; that copy is newer than the map, and stays until
  // its own upload maps it.)
  std::vector<std::string> stale;
};

// Collects the puts and deletes of the objects' list entries in their order, as one batch of
// every object's entries would apply them.
class ListEntries : public leveldb::WriteBatch::Handler {
 public:
  explicit ListEntries(Entries* lists) : lists_(lists) {}
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    lists_->emplace_back(key.ToString(), value.ToString());
  }
  void Delete(const leveldb::Slice& key) override {
    lists_->emplace_back(key.ToString(), std::nullopt);
  }

 private:
  Entries* const lists_;
};

// Sorts `entries` by key and keeps, for each key, the last one if it holds a value.
void Settle(Entries* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    if (i + 1 < entries->size() && (*entries)[i + 1].first == (*entries)[i].first) continue;
    if (!(*entries)[i].second) continue;
    if (kept != i) (*entries)[kept] = std::move((*entries)[i]);
    ++kept;
  }
  entries->resize(kept);
}

// The id of an object record, when its key is the one a read of that id looks up.
bool ObjectIdOf(const leveldb::Slice& key, leveldb::Slice rest, std::string* id,
                std::string* scratch) {
  const std::string_view text(rest.data(), rest.size());
  const size_t separator = text.find('/');
  if (separator == text.npos) return false;
  id->assign(text.substr(separator + 1));
  const int kind = ID::Type(*id);
  if (kind >= kFirstKindWithoutKey && kind != proto::id::BRIGHTLANE_RECORD) return false;
  SetObjectKey(*id, scratch);
  return leveldb::Slice(*scratch) == key;
}

// Of `mapped`, the object keys of copies under a temporary id mapped to a server id (each with
// the key of its map), those written before their map (Wanted::stale), as the sequence numbers of
// the records in the store's files tell. A copy or a map that no readable record shows stays.
// False when the files could not be read for a failure of the system.
bool WrittenBeforeTheirMap(const db::DB& db, const std::map<std::string, std::string>& mapped,
                           std::set<std::string>* stale) {
  std::set<std::string> keys;
  for (const auto& [object_key, map_key] : mapped) keys.insert({object_key, map_key});
  std::map<std::string, uint64_t> newest;
  const leveldb::Status status = db::NewestPuts(db.env(), db.path(), keys, &newest);
  if (!status.ok()) {
    LOG(ERROR) << "Could not read the sequences of the records in " << db.path() << ": "
               << status.ToString();
    return false;
  }
  for (const auto& [object_key, map_key] : mapped) {
    const auto copy = newest.find(object_key);
    const auto map = newest.find(map_key);
    if (copy == newest.end() || map == newest.end() || copy->second > map->second) continue;
    LOG(WARN) << "The repaired store held a copy under a temporary id written before the id was "
                 "mapped: "
              << object_key << "; it is taken out";
    stale->insert(object_key);
  }
  return true;
}

// Reads every object and cell chunk once. An object that does not parse counts as gone, as it
// does for every reader, and so does a stale copy under a temporary id (Wanted::stale). False when
// a read failed.
bool ReadWanted(const db::DB& db, const StoreKinds& kinds, const Index& index,
                LocalIndexes* local_indexes, Wanted* wanted) {
  const std::unique_ptr<db::Snapshot> snapshot = db.GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  options.set_fill_cache(false);
  leveldb::WriteBatch entries;
  ListEntries lists(&wanted->lists);
  std::string id;
  std::string key;
  std::string real_id;
  const auto take = [&](const std::string& object_id, const leveldb::Slice& value) {
    const Type& type = kinds.Get(object_id);
    const std::unique_ptr<google::protobuf::Message> object = type.New();
    if (object == nullptr ||
        !object->ParsePartialFromArray(value.data(), static_cast<int>(value.size()))) {
      return;
    }
    entries.Clear();
    type.UpdateIndexes(&entries, index, local_indexes, *object, nullptr, false, nullptr);
    entries.Iterate(&lists);
    if (type.is_dirty(*object) || type.is_pending(*object)) {
      wanted->dirty.emplace_back(DirtyKey(object_id), "");
    }
    if (!NeverChecksummed(type.type())) FoldObject(type, object_id, *object, &wanted->roots);
  };
  // Copies under a temporary id that the store maps, by object key: the key of the map, the id
  // and the record. They are taken once their records' order is known.
  std::map<std::string, std::string> mapped;
  std::map<std::string, std::pair<std::string, std::string>> copies;
  db::PrefixScan objects(db, options, kObjectSpace);
  for (; objects.Valid(); objects.Next()) {
    if (!ObjectIdOf(objects.key(), objects.suffix(), &id, &key)) continue;
    if (ID::IsTempId(id)) {
      const leveldb::Status read = db.Get(options, TempIdKey(id), &real_id);
      if (!read.ok() && !read.IsNotFound()) {
        LOG(ERROR) << "DB read error of the id that replaced " << id << ": " << read.ToString();
        return false;
      }
      if (read.ok()) {
        mapped[key] = TempIdKey(id);
        copies[key] = {id, objects.value().ToString()};
        continue;
      }
    }
    take(id, objects.value());
  }
  if (!objects.status().ok()) {
    LOG(ERROR) << "DB read error under " << kObjectSpace << ": " << objects.status().ToString();
    return false;
  }
  std::set<std::string> stale;
  if (!mapped.empty() && !WrittenBeforeTheirMap(db, mapped, &stale)) return false;
  for (const auto& [object_key, copy] : copies) {
    if (stale.contains(object_key)) {
      wanted->stale.push_back(object_key);
    } else {
      take(copy.first, copy.second);
    }
  }
  db::PrefixScan chunks(db, options, kChunkSpace);
  for (; chunks.Valid(); chunks.Next()) {
    const leveldb::Slice rest = chunks.suffix();
    const std::string_view text(rest.data(), rest.size());
    const size_t separator = text.find('/');
    if (separator == 0 || separator == text.npos) continue;
    const std::string thread_id(text.substr(0, separator));
    CellChunk chunk;
    chunk.ParsePartialFromArray(chunks.value().data(), static_cast<int>(chunks.value().size()));
    if (ChunkHasDirtyCells(chunk)) {
      const std::string_view row_id = text.substr(separator + 1);
      wanted->dirty_chunks.emplace_back(
          DirtyChunkKey(thread_id, leveldb::Slice(row_id.data(), row_id.size())), "");
    }
    FoldCellChunk(thread_id, chunk, &wanted->roots);
  }
  if (!chunks.status().ok()) {
    LOG(ERROR) << "DB read error under " << kChunkSpace << ": " << chunks.status().ToString();
    return false;
  }
  return true;
}

// Adds to `batch` what turns the records under `space` into what `wanted` calls for; its keys all
// begin with `space`. Both are in key order, so one walk of each finds what differs. False when
// the walk failed.
bool Reconcile(const db::DB& db, const char* space, Entries wanted, leveldb::WriteBatch* batch) {
  Settle(&wanted);
  auto next = wanted.begin();
  db::ReadOptions options;
  options.set_fill_cache(false);
  db::PrefixScan scan(db, options, space);
  for (; scan.Valid(); scan.Next()) {
    for (; next != wanted.end() && leveldb::Slice(next->first).compare(scan.key()) < 0; ++next) {
      batch->Put(next->first, *next->second);
    }
    if (next == wanted.end() || leveldb::Slice(next->first) != scan.key()) {
      batch->Delete(scan.key());
      continue;
    }
    if (leveldb::Slice(*next->second) != scan.value()) batch->Put(next->first, *next->second);
    ++next;
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "DB read error under " << space << ": " << scan.status().ToString();
    return false;
  }
  for (; next != wanted.end(); ++next) batch->Put(next->first, *next->second);
  return true;
}

}  // namespace

bool Database::RebuildAfterRepair() {
  const int64_t start_usec = clock_->NowMicros();
  Lock lock(storage_->mutex());
  Wanted wanted;
  leveldb::WriteBatch batch;
  if (!ReadWanted(*db_, storage_->kinds(), *index_, local_indexes_.get(), &wanted) ||
      !Reconcile(*db_, kIndexSpace, std::move(wanted.lists), &batch) ||
      !Reconcile(*db_, kDirtySpace, std::move(wanted.dirty), &batch) ||
      !Reconcile(*db_, kDirtyChunkSpace, std::move(wanted.dirty_chunks), &batch)) {
    LOG(ERROR) << "Reading the repaired store failed; its lists, marks and checksums are not "
                  "rebuilt";
    return false;
  }
  for (const std::string& key : wanted.stale) batch.Delete(key);
  Changes throwaway(Source_Type_CHECKSUM);
  if (!CheckWriteStatus(db_->Write(db::WriteOptions(), &batch), &throwaway, network_delegate_) ||
      !checksum_->RefoldRoots(wanted.roots, &throwaway)) {
    LOG(ERROR) << "The rebuild of the repaired store stopped part way";
    return false;
  }
  LOG(INFO) << "Rebuilt the lists, marks and checksums of the repaired store ("
            << wanted.roots.size() << " roots) in "
            << static_cast<double>(clock_->NowMicros() - start_usec) / 1000.0 << "ms";
  return true;
}

}  // namespace syncer
