// Server data: the objects of a payload root by root and object by object, then its spreadsheet
// rows, its fragments and its parcels. Each step takes the store's lock on its own, so local
// edits may land between them; what a step committed stays when a later one fails. A step ends
// by letting a write that waits for the lock have it before the next step takes it again:
// otherwise this thread would take it straight back, and a keystroke would wait for the whole
// payload.
#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "leveldb/write_batch.h"
#include "proto/fragments.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_rules.h"

namespace syncer {

namespace pb = google::protobuf;

namespace {

// A walk costs about what a few point reads do: shorter chunks read each record on its own.
constexpr size_t kPreloadedRunSize = 8;
// The objects whose records one walk reads ahead. A walk seeks at least once into each space it
// reads, so a longer one spends fewer seeks an object. It stops as soon as a write waits for the
// lock, which its length therefore does not delay; the objects it did not reach are read on
// their own, or again by the next run's walk.
constexpr std::ptrdiff_t kObjectsPerPreload = 256;
// The objects of the first walk after a hand-over; each walk after it reads ahead twice as many
// as the one before, up to kObjectsPerPreload. While the user types, an edit gets in every ten
// to twenty objects (one each half millisecond), and the keys of a whole walk, built, sorted and
// looked up anew for every one of those short runs, would cost far more than the objects the run
// writes. Grown walk by walk, a run prepares at most about twice the objects it writes, besides
// this first walk, which is about what a run between two keystrokes writes: most such runs walk
// once, and each walk costs a seek into every space it reads.
constexpr auto kObjectsPerPreloadAfterHandOver = static_cast<std::ptrdiff_t>(2 * kPreloadedRunSize);
// The checksum records carried from one run to the next at most (Storage::carried_roots_), about
// 170 bytes each: a thread carries its root's and one group's for each kind under it, four or
// five, so this is enough for the threads of a first download eight times the benchmark's, in
// about 6 MB. Past it only the records carried already are kept up to date.
constexpr size_t kMostCarriedRecords = size_t{1} << 15;

// One object of a payload, filed by its root.
struct PayloadObject {
  std::string root_id;
  const std::string* id;  // The payload's own.
  const Type* type;
  const pb::Message* object;
};

using PayloadObjects = std::vector<const PayloadObject*>;

// Where the objects of the root at `first` end.
PayloadObjects::const_iterator EndOfRoot(PayloadObjects::const_iterator first,
                                         PayloadObjects::const_iterator last) {
  return std::find_if(
      first, last, [&](const PayloadObject* entry) { return entry->root_id != (*first)->root_id; });
}

// The objects that are written as one, from `first`: those of its root, or, when that root is
// too small to walk, those of the small roots that follow it too, as many as one walk reads
// ahead. Users, contacts and signals are roots of one object each, and a first download brings
// thousands: read one by one, each costs a point read of every one of its records.
struct RootGroup {
  PayloadObjects::const_iterator end;
  bool small_roots = false;
};

RootGroup GroupAt(PayloadObjects::const_iterator first, PayloadObjects::const_iterator last) {
  const auto root_end = EndOfRoot(first, last);
  if (root_end - first >= static_cast<std::ptrdiff_t>(kPreloadedRunSize)) return {root_end};
  RootGroup group{root_end, true};
  while (group.end != last) {
    const auto next_end = EndOfRoot(group.end, last);
    if (next_end - group.end >= static_cast<std::ptrdiff_t>(kPreloadedRunSize) ||
        next_end - first > kObjectsPerPreload) {
      break;
    }
    group.end = next_end;
  }
  return group;
}

// The keys that one walk reads ahead for a chunk of objects.
class ReadAheadKeys {
 public:
  // The keys of the objects from `first` to `last`: each object's own record, part checksum and
  // dirty mark, and with `root_records` the group and root checksums of its root too (the
  // fresh marker is written unread, so it is not read ahead either). A large root's
  // own are left to the run, which reads them once: a walk seeks at least once into each
  // space, and a seek costs several point reads. Valid until the next call.
  std::span<const std::string> For(PayloadObjects::const_iterator first,
                                   PayloadObjects::const_iterator last, bool root_records) {
    size_ = 0;
    for (auto it = first; it != last; ++it) {
      const std::string& id = *(*it)->id;
      SetObjectKey(id, Next());
      SetChecksumObjectKey(id, Next());
      SetDirtyKey(id, Next());
      if (root_records) {
        const std::string& root_id = (*it)->root_id;
        SetChecksumGroupKey(root_id, ID::Type(id), Next());
        SetChecksumRootKey(root_id, Next());
      }
    }
    return {keys_.data(), size_};
  }

 private:
  // The room of the next key. Rewritten in place walk after walk: a first download builds
  // three keys for every object, and reusing their room spares a malloc and a free each. So the
  // vector never shrinks, which would free the room of the keys past a short chunk's end.
  std::string* Next() {
    if (size_ == keys_.size()) keys_.emplace_back();
    return &keys_[size_++];
  }

  std::vector<std::string> keys_;
  size_t size_ = 0;  // The keys of the present chunk, at the front of keys_.
};

// The root and group checksum keys that the objects of a group fold into, the records that its
// runs write above their objects (Checksum::Update): `parents` those of the roots that hold other
// objects than themselves, which a later run under the same root reads again, and `written`
// every one, which an earlier run may have carried.
class RootRecordKeys {
 public:
  // The objects from `first` to `last`, of one root unless `small_roots`. Small roots leave
  // `written` empty unless `all`: while nothing is carried, what their runs carry is `parents`.
  RootRecordKeys(PayloadObjects::const_iterator first, PayloadObjects::const_iterator last,
                 bool small_roots, bool all) {
    if (!small_roots) {
      OfOneRoot(first, last);
      return;
    }
    for (auto it = first; it != last; ++it) {
      const PayloadObject& entry = **it;
      if (*entry.id != entry.root_id) parents_.Add(entry);
      if (all) written_.Add(entry);
    }
  }

  std::span<const std::string> parents() const { return parents_.keys; }
  std::span<const std::string> written() const { return written_.keys; }

 private:
  struct Keys {
    // A root's objects come together, and mostly a kind at a time: a key the last object
    // added is not added again. An object's kind is its id's (Storage::HandlerFor).
    void Add(const PayloadObject& entry) {
      if (last != nullptr && last->type == entry.type && last->root_id == entry.root_id) return;
      if (last == nullptr || last->root_id != entry.root_id) {
        keys.push_back(ChecksumRootKey(entry.root_id));
      }
      keys.push_back(ChecksumGroupKey(entry.root_id, entry.type->type()));
      last = &entry;
    }

    std::vector<std::string> keys;
    const PayloadObject* last = nullptr;
  };

  // A large root holds other objects than itself: all its keys are both. Its objects are many,
  // and of few kinds.
  void OfOneRoot(PayloadObjects::const_iterator first, PayloadObjects::const_iterator last) {
    std::vector<const Type*> kinds;
    for (auto it = first; it != last; ++it) {
      const Type* type = (*it)->type;
      if (kinds.empty() || kinds.back() != type) {
        if (std::find(kinds.begin(), kinds.end(), type) == kinds.end()) kinds.push_back(type);
      }
    }
    const std::string& root_id = (*first)->root_id;
    written_.keys.push_back(ChecksumRootKey(root_id));
    for (const Type* type : kinds) written_.keys.push_back(ChecksumGroupKey(root_id, type->type()));
    parents_.keys = written_.keys;
  }

  Keys parents_;
  Keys written_;
};

}  // namespace

const db::CommittedRecords* Storage::CarriedRoots() {
  if (carried_roots_ != nullptr && db_->writes() != carried_at_writes_) carried_roots_.reset();
  // Nothing carried costs the run no look-up.
  return carried_roots_ != nullptr && carried_roots_->size() > 0 ? carried_roots_.get() : nullptr;
}

void Storage::CarryRoots(const db::CommittedRecords& run, std::span<const std::string> parents) {
  if (run.forgotten()) {
    // It no longer knows all it wrote, and some of what is carried may be among that.
    carried_roots_.reset();
    return;
  }
  if (carried_roots_ == nullptr) {
    if (parents.empty()) return;
    carried_roots_ = std::make_unique<db::CommittedRecords>(
        std::vector<std::string>{kChecksumGroupSpace, kChecksumRootSpace});
  }
  // Every record carried already that the run knows goes on as the run knows it: the lists of
  // the group's keys need not name every carried record that the run's objects committed to.
  run.Refresh(carried_roots_.get());
  run.PassOn(carried_roots_.get(), parents, carried_roots_->size() < kMostCarriedRecords);
  carried_at_writes_ = db_->writes();
}

bool Storage::WritePayload(const Payload& payload, Changes* changes) {
  static const pb::RepeatedPtrField<proto::id::GroupTombstone> kNoTombstones;
  return WritePayload(payload, changes, kNoTombstones, {});
}

bool Storage::WritePayload(const Payload& payload, Changes* changes,
                           const pb::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
                           const GroupSequences& shown) {
  const bool has_objects = !ForEachPayloadObject(
      payload, [](const std::string&, const Type&, const pb::Message&) { return false; });
  if (!has_objects && payload.document_cell_sections_size() == 0 &&
      payload.fragment_collections_size() == 0 && payload.parcels_size() == 0) {
    return true;
  }
  std::set<int> kinds;
  const bool ok = WritePayloadObjects(payload, tombstones, shown, &kinds, changes) &&
                  WritePayloadCellSections(payload, changes) &&
                  WritePayloadFragments(payload, changes) && WritePayloadParcels(payload, changes);
  // Once a payload, also after a failure part-way: the refresh takes in what every committed
  // object of these kinds changed, so once is enough, and it leaves the indexes as they would be
  // after any number of refreshes.
  YieldingLock lock(&mutex_);
  UpdateLocalIndexesForTypes(kinds, changes);
  return ok;
}

bool Storage::WritePayloadObjects(const Payload& payload,
                                  const pb::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
                                  const GroupSequences& shown, std::set<int>* kinds,
                                  Changes* changes) {
  std::vector<PayloadObject> entries;
  size_t count = 0;
  ForEachPayloadObject(payload, [&](const std::string&, const Type&, const pb::Message&) {
    ++count;
    return true;
  });
  entries.reserve(count);
  ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const pb::Message& object) {
    const Type* type = HandlerFor(object, id);
    if (type == nullptr) {
      LOG(ERROR) << "Skipping a server " << object.GetTypeName() << " with the id '" << id
                 << "': not an object id of its kind";
      return true;
    }
    entries.push_back(PayloadObject{type->root_id(object), &id, type, &object});
    return true;
  });
  // By root, and within a root in the payload's order. One vector sorted once rather than a
  // tree: a first download files every one of its objects here. Pointers are sorted, which
  // move for a fraction of what an entry costs.
  PayloadObjects by_root;
  by_root.reserve(entries.size());
  for (const PayloadObject& entry : entries) by_root.push_back(&entry);
  std::stable_sort(
      by_root.begin(), by_root.end(),
      [](const PayloadObject* a, const PayloadObject* b) { return a->root_id < b->root_id; });
  ReadAheadKeys read_ahead;
  // One batch for every object in turn, for the same reason: a cleared batch keeps its room,
  // while a new one grows to an object's records by doubling, a copy at each step.
  leveldb::WriteBatch batch;
  // How many objects the next walk reads ahead: as many as one walk may until a write waits for
  // the lock, a few after it got in, and twice as many walk after walk from then on.
  std::ptrdiff_t walk_objects = kObjectsPerPreload;
  for (auto root = by_root.begin(); root != by_root.end();) {
    const RootGroup group = GroupAt(root, by_root.end());
    const auto end = group.end;
    const auto group_first = root;
    // Made in the group's first run, under the lock, which guards what is carried.
    std::optional<RootRecordKeys> root_records;
    // A group's objects are written in one run of the lock, unless a write waits for it: then
    // the run ends after the object at hand, the waiting write goes first, and the group goes on
    // in a new run. The largest roots (a thread with its messages) hold it for milliseconds, and
    // a keystroke would wait for all of them. Each object is committed alone either way.
    while (root != end) {
      YieldingLock lock(&mutex_);
      WriteState state(this);
      // Every object of a root folds into the same group and root checksum records and marks
      // the same root fresh, which no other write can change while the lock is held: each is
      // read once for the run. The objects' own records, dirty marks and part checksums (and a
      // small root's own checksum records) are looked up together, in one walk a chunk, when
      // there are enough of them to be worth it.
      state.ShareCommittedRecords({kChecksumGroupSpace, kChecksumRootSpace, kChecksumFreshSpace,
                                   kObjectSpace, kChecksumObjectSpace, kDirtySpace});
      const db::CommittedRecords* carried = CarriedRoots();
      if (!root_records) {
        root_records.emplace(group_first, end, group.small_roots, carried != nullptr);
      }
      // A large root's own records are left out of its walks: those carried are known at once.
      // A small root's are walked with its objects'.
      if (carried != nullptr && !group.small_roots) {
        carried->PassOn(state.committed_records(), root_records->written(), true);
      }
      bool let_in = false;
      while (root != end && !let_in) {
        const std::ptrdiff_t chunk_size = std::min(end - root, walk_objects);
        const auto chunk_end = root + chunk_size;
        if (chunk_size >= static_cast<std::ptrdiff_t>(kPreloadedRunSize)) {
          const std::span<const std::string> keys =
              read_ahead.For(root, chunk_end, group.small_roots);
          read_ahead_keys_.fetch_add(keys.size(), std::memory_order_relaxed);
          state.committed_records()->Preload(*db_, keys, [this] { return mutex_.HasWaiters(); });
        }
        for (; root != chunk_end && !let_in; ++root) {
          const PayloadObject& entry = **root;
          if (!WritePayloadObject(*entry.id, *entry.type, *entry.object, tombstones, shown, &batch,
                                  kinds, changes)) {
            return false;
          }
          let_in = mutex_.HasWaiters();
        }
        walk_objects = let_in ? kObjectsPerPreloadAfterHandOver
                              : std::min(2 * walk_objects, kObjectsPerPreload);
      }
      // A root's objects may go on in a later run, or on a later page; a thread's contents
      // come pages after the thread.
      CarryRoots(*state.committed_records(), root_records->parents());
    }
  }
  return true;
}

bool Storage::WritePayloadObject(const std::string& id, const Type& type, const pb::Message& object,
                                 const pb::RepeatedPtrField<proto::id::GroupTombstone>& tombstones,
                                 const GroupSequences& shown, leveldb::WriteBatch* batch,
                                 std::set<int>* kinds, Changes* changes) {
  batch->Clear();
  db::WriteView* view = write_state_->UseBatch(batch);
  std::unique_ptr<pb::Message> stored;
  bool write = true;
  switch (ReadInWrite(*view, id, object, &stored)) {
    case ReadResult::kFailed:
      return false;
    case ReadResult::kFound: {
      // What the answer's tombstones left here for it to replace, decided on the copy stored
      // now: a write since the tombstone may have put a newer one here.
      const TombstoneCover cover = tombstones.empty()
                                       ? TombstoneCover::kNone
                                       : CoverOf(tombstones, type.type(), type.root_id(*stored),
                                                 type.sequence(*stored), shown);
      write = AnswerCopyReplaces(type.sequence(*stored), type.modality(*stored),
                                 type.is_dirty(*stored) || type.is_pending(*stored),
                                 type.sequence(object), type.modality(object), cover);
      // A stored copy whose id did not survive is left as it is, and so is this object.
      if (write && !OverwriteExisting(type, object, *stored, view, changes)) {
        write_state_->dereferenced_parcels.clear();
        return true;
      }
      break;
    }
    case ReadResult::kNotFound: {
      // The object this one replaces still waits for the answer to its upload.
      const std::string temp_id = type.temp_id(object);
      const ReadResult temp_stored =
          temp_id.empty() ? ReadResult::kNotFound : FindTempObject(temp_id);
      // Not read is not gone: the server's copy must not be stored beside an edit that waits.
      if (temp_stored == ReadResult::kFailed) return false;
      if (temp_stored == ReadResult::kFound) {
        std::unique_ptr<pb::Message> temp(object.New());
        const ReadResult read = ReadInWrite(*view, temp_id, temp.get());
        if (read == ReadResult::kFailed) return false;
        if (read == ReadResult::kFound && (type.is_dirty(*temp) || type.is_pending(*temp))) {
          write = false;
        }
      }
      break;
    }
  }
  if (!write) {
    const auto* thread =
        type.type() == proto::id::THREAD ? static_cast<const syncer::Thread*>(&object) : nullptr;
    if (thread != nullptr && thread->force_root_id_has_checksummed() && !ID::IsTempId(id) &&
        checksum_ != nullptr) {
      checksum_->MarkRootIdChecksummed(id);
    }
    return true;
  }
  WriteObject(type, object, nullptr, view, changes);
  DeleteDereferencedParcels(view);
  kinds->insert(ID::Type(id));
  return Commit(*view, changes);
}

bool Storage::WritePayloadCellSections(const Payload& payload, Changes* changes) {
  // Whether each row and column section is stored, remembered across the payload's entries.
  std::map<std::string, bool> stored;
  bool read_failed = false;
  const auto is_stored = [&](const std::string& id) {
    const auto known = stored.find(id);
    if (known != stored.end()) return known->second;
    syncer::Section scratch;
    const ReadResult read = reader_.Lookup(id, &scratch, false);
    if (read == ReadResult::kFailed) read_failed = true;
    return stored[id] = read == ReadResult::kFound;
  };
  for (const auto& entry : payload.document_cell_sections()) {
    std::map<std::string, std::vector<const syncer::Section*>> rows;
    for (const syncer::Section& cell : entry.cell_sections()) {
      if (cell.parents().ids_size() < 2) {
        LOG(ERROR) << "Dropping the cell " << cell.id() << ": it names no row and column";
        continue;
      }
      const std::string& row_id = cell.parents().ids(0);
      const std::string& col_id = cell.parents().ids(1);
      if (is_stored(row_id) && is_stored(col_id)) rows[row_id].push_back(&cell);
      if (read_failed) return false;
    }
    YieldingLock lock(&mutex_);
    WriteState state(this);
    for (const auto& [row_id, cells] : rows) {
      if (!WriteCellSectionRow(entry.thread_id(), entry.document_id(), entry.spreadsheet_id(),
                               row_id, cells, changes)) {
        return false;
      }
    }
  }
  return true;
}

bool Storage::WriteCellSectionRow(const std::string& thread_id, const std::string& document_id,
                                  const std::string& container_id, const std::string& row_id,
                                  const std::vector<const syncer::Section*>& sections,
                                  Changes* changes) {
  leveldb::WriteBatch batch;
  db::WriteView* view = write_state_->UseBatch(&batch);
  const Type& cell_type = kinds_.Get(proto::id::CELL_SECTION);
  bool changed = false;
  const CellMerge merged = MergeCellChunk(
      *view, thread_id, document_id, container_id, row_id, sections, {}, false,
      [&](const syncer::Section& incoming, syncer::Section* cell) {
        if (!ServerVersionReplaces(cell->sequence(), cell->modality(),
                                   cell_type.is_dirty(*cell) || cell_type.is_pending(*cell),
                                   incoming.sequence(), incoming.modality())) {
          return;
        }
        *cell = incoming;
        changed = true;
      },
      [&](const syncer::Section& incoming, syncer::Section* cell) {
        *cell = incoming;
        changed = true;
      },
      [&](CellChunk* chunk) {
        if (changed) WriteCellChunk(thread_id, row_id, *chunk, view, changes);
      });
  // A stored chunk of another row under this key is logged by the merge and left as it is;
  // failing the payload for it would have the server send the same answer again and again.
  if (merged != CellMerge::kMerged) return merged == CellMerge::kRowMismatch;
  return !changed || Commit(*view, changes);
}

bool Storage::WritePayloadFragments(const Payload& payload, Changes* changes) {
  if (payload.fragment_collections_size() == 0) return true;
  leveldb::WriteBatch batch;
  YieldingLock lock(&mutex_);
  WriteState state(this, &batch);
  // Collections without fragments put nothing, and nothing to put is no failure.
  if (!WriteFragmentCollections(payload.fragment_collections(), state.view())) return true;
  return Commit(*state.view(), changes);
}

bool Storage::WritePayloadParcels(const Payload& payload, Changes* changes) {
  if (payload.parcels_size() == 0) return true;
  leveldb::WriteBatch batch;
  YieldingLock lock(&mutex_);
  WriteState state(this, &batch);
  db::WriteView* view = state.view();
  for (const Parcel& parcel : payload.parcels()) {
    RemoveParcelDownloads(view, parcel.type(), parcel.key(), parcel.version());
    if (parcel.data().empty()) continue;
    if (parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST) {
      if (WritePendingParcel(parcel, view) && changes != nullptr) {
        changes->AddPendingParcel(parcel.type());
      }
      state.pending_parcels_added = true;
      continue;
    }
    Parcel stored = parcel;
    stored.clear_type();
    stored.clear_key();
    view->Put(ParcelKey(parcel.type(), parcel.key()), stored.SerializePartialAsString());
    if (changes != nullptr) changes->AddParcel(parcel);
  }
  return Commit(*view, changes);
}

bool WriteFragmentCollections(
    const pb::RepeatedPtrField<proto::fragments::FragmentCollection>& collections,
    db::WriteView* batch) {
  int count = 0;
  for (const proto::fragments::FragmentCollection& collection : collections) {
    for (const proto::fragments::Fragment& fragment : collection.fragments()) {
      batch->Put(FragmentKey(collection.id(), fragment.id()), fragment.SerializePartialAsString());
      ++count;
    }
  }
  return count > 0;
}

}  // namespace syncer
