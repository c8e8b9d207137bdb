// A diagnostic check of the checksum records: recompute them from the stored objects and report
// every disagreement. Nothing is repaired.
#include <algorithm>
#include <map>
#include <set>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/records.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/store_reader.h"

namespace syncer {

using checksum_internal::ParseRecord;

namespace {

// How often the object walk reports its progress.
constexpr size_t kProgressInterval = 100000;

// Kinds that never enter the checksums.
bool IsUnchecksummedKind(proto::id::Type kind) {
  return kind == proto::id::FOLDER_WORKGROUP || kind == proto::id::INVITED_COMPANY_MEMBER ||
         kind == proto::id::ELEMENT_CONFIG;
}

// Parts 6 and 3 with sequences 10 and 7 fold to hash 5 and sequence 10, in either order. XOR
// undoes itself, so folding the same part twice would take it out again: each object must be
// folded exactly once.
void Fold(ChecksumValue* record, uint64_t part, int64_t sequence) {
  record->set_hash(record->hash() ^ part);
  record->set_sequence(std::max(record->sequence(), sequence));
}

// What the maintenance should have stored, computed from the objects.
struct Computed {
  // By object id. The sequence is left unset here, so CheckObjects counts a stored object record
  // with a sequence other than 0 as a mismatch.
  std::map<std::string, ChecksumValue> objects;
  // By row id, not by store key, because one stored row record lists several rows.
  std::map<std::string, ChecksumValue> rows;
  // By the full store key, as is `roots`, so that the checks can look up a scanned key directly.
  std::map<std::string, ChecksumValue> groups;
  std::map<std::string, ChecksumValue> roots;
  size_t cells = 0;
};

// Folds each stored object under `id_prefix` into its group and root, and also into its own record
// or, for a cell, its row. The four checks compare the result with the store and use it up.
void Recompute(const StoreReader& storage, const std::string& id_prefix, Computed* computed) {
  ChecksumValue cell_record;  // Stands in for the object record that cells do not have.
  storage.ForEachObject(
      [&](const Type& type, leveldb::Slice id_slice, const google::protobuf::Message& object) {
        const std::string id = id_slice.ToString();
        if (ID::IsTempId(id) || IsUnchecksummedKind(type.type())) return;
        const bool cell = type.type() == proto::id::CELL_SECTION;
        // A cell's root is the thread of its chunk, filled in from the chunk's key.
        const std::string root_id =
            cell ? static_cast<const syncer::Section&>(object).thread_id() : type.root_id(object);
        // Stored without a root, the object was never folded (Update): it has no records.
        if (root_id.empty()) return;
        // The same part goes into every level, so a single object with a wrong part shows up as a
        // mismatch in its own record or row, in its group and in its root.
        const uint64_t part = type.part_checksum(object);
        const int64_t sequence = type.sequence(object);
        if (cell) {
          cell_record.set_hash(part);
        } else {
          computed->objects[id].set_hash(part);
        }
        const size_t n = computed->objects.size();
        if (n != 0 && n % kProgressInterval == 0) LOG(INFO) << "Read " << n << " objects...";
        // A part of 0 changes no hash, so the object would be invisible to the checksums. It is
        // logged but not counted as an error; for an antimatter section 0 is accepted.
        if (part == 0 && !checksum_internal::IsAntimatterSection(type, object)) {
          LOG(ERROR) << "Part checksum is 0 for " << id;
        }
        if (cell) {
          ++computed->cells;
          Fold(&computed->rows[ID::GetRowId(id)], part, sequence);
        }
        Fold(&computed->groups[ChecksumGroupKey(root_id, ID::Type(id))], part, sequence);
        ChecksumValue& root = computed->roots[ChecksumRootKey(root_id)];
        // The hash is set directly and not through Fold, which would also set a sequence.
        // CheckRoots compares whole records, so a sequence here would make each root differ from a
        // stored one without it.
        root.set_hash(root.hash() ^ part);
        if (id == root_id) {
          // The flags are set only when true. Setting one to false would still make the field
          // present, and the text compared in CheckRoots would then differ from that of a record
          // that leaves it out.
          if (type.deleted(object)) root.set_deleted(true);
          if (type.is_guest(object)) root.set_is_guest(true);
        }
      },
      id_prefix);
  LOG(INFO) << "Read " << computed->objects.size() + computed->cells << " total objects";
}

// Walks the stored records and strikes each one off `computed`; what is left at the end was never
// stored. The other three checks work the same way, and each returns its number of disagreements.
int CheckObjects(const db::DB& db, const db::ReadOptions& options, const std::string& id_prefix,
                 std::map<std::string, ChecksumValue>* computed) {
  int errors = 0;
  size_t examined = 0;
  for (db::PrefixScan scan(db, options, kChecksumObjectSpace + id_prefix); scan.Valid();
       scan.Next()) {
    // `sizeof` counts the terminating zero of the prefix, hence the minus one: what remains of the
    // key is the object id.
    const std::string id = scan.key().ToString().substr(sizeof(kChecksumObjectSpace) - 1);
    ChecksumValue stored;
    ParseRecord(scan.value(), &stored);
    ++examined;
    const auto it = computed->find(id);
    if (it == computed->end()) {
      ++errors;
      LOG(WARN) << "Extra part checksum in storage with none computed for " << id << " "
                << stored.ShortDebugString();
      continue;
    }
    if (it->second.hash() != stored.hash() || it->second.sequence() != stored.sequence()) {
      ++errors;
      LOG(WARN) << "Mismatched part checksum for " << id << ": computed "
                << it->second.ShortDebugString() << " but found " << stored.ShortDebugString()
                << " in storage";
    }
    // Struck off after a mismatch too, so that the object isn't reported a second time as missing
    // below.
    computed->erase(it);
  }
  for (const auto& [id, record] : *computed) {
    ++errors;
    LOG(WARN) << "Missing part checksum for " << id << ", computed " << record.ShortDebugString();
  }
  LOG(INFO) << "Examined " << examined << " part checksums";
  return errors;
}

int CheckRows(const db::DB& db, const db::ReadOptions& options, const std::string& id_prefix,
              std::map<std::string, ChecksumValue>* computed) {
  int errors = 0;
  size_t examined = 0;
  for (db::PrefixScan scan(db, options, kChecksumRowSpace + id_prefix); scan.Valid(); scan.Next()) {
    RowChecksums rows;
    ParseRecord(scan.value(), &rows);
    // The key of the record isn't checked, only the row ids inside it. A row under an unexpected
    // key therefore passes if its checksum and sequence agree.
    for (const RowChecksum& entry : rows.checksums()) {
      ++examined;
      const auto it = computed->find(entry.row_id());
      if (it == computed->end()) {
        ++errors;
        LOG(WARN) << "Missing row checksum for " << entry.row_id();
        continue;
      }
      if (it->second.hash() != entry.checksum() || it->second.sequence() != entry.sequence()) {
        ++errors;
        LOG(WARN) << "Mismatched row checksum for " << entry.row_id() << ": computed "
                  << it->second.ShortDebugString() << " but found " << entry.ShortDebugString()
                  << " in storage";
      }
      // Because the row is struck off at its first entry, a second entry for the same row finds
      // nothing computed and counts as an error.
      computed->erase(it);
    }
  }
  for (const auto& [row_id, record] : *computed) {
    ++errors;
    LOG(WARN) << "Missing row checksum for " << row_id << ", computed "
              << record.ShortDebugString();
  }
  LOG(INFO) << "Examined " << examined << " row checksums";
  return errors;
}

int CheckGroups(const db::DB& db, const db::ReadOptions& options, const std::string& id_prefix,
                std::map<std::string, ChecksumValue>* computed) {
  int errors = 0;
  size_t examined = 0;
  // By root id: the metadata indexes that the markers of its groups point at, and those that its
  // own-kind group record defines. The two must agree, but can be compared only after the whole
  // walk, since a marker may sit on any group of the root.
  std::map<std::string, std::set<int32_t>> needed;
  std::map<std::string, std::set<int32_t>> defined;
  for (db::PrefixScan scan(db, options, kChecksumGroupSpace + id_prefix); scan.Valid();
       scan.Next()) {
    const std::string key = scan.key().ToString();
    ChecksumValue stored;
    ParseRecord(scan.value(), &stored);
    ++examined;
    // "checksum/group/" + root id + "/" + kind. Server root ids have 11 characters; splitting
    // at the last separator reads the same keys and any other length too.
    const std::string rest = key.substr(sizeof(kChecksumGroupSpace) - 1);
    const size_t separator = rest.rfind('/');
    if (separator == std::string::npos) {
      ++errors;
      LOG(WARN) << "Malformed group checksum key " << key;
      continue;
    }
    const std::string root_id = rest.substr(0, separator);
    const int32_t kind = checksum_internal::ParseKind(rest.substr(separator + 1));
    // A marker sequence of 0 counts as no marker, so its index is not needed. The index itself may
    // be 0 and is then a real one.
    if (stored.load_object_marker_sequence() != 0) {
      needed[root_id].insert(stored.load_object_metadata_index());
    }
    if (stored.checksum_marker_sequence() != 0) {
      needed[root_id].insert(stored.checksum_metadata_index());
    }
    // Metadata is looked for only on the group of the root's own kind, the same record that
    // ReadGroups takes it from.
    if (kind == ID::Type(root_id)) {
      for (const RootMetadata& metadata : stored.root_metadata()) {
        defined[root_id].insert(metadata.metadata_index());
      }
    }
    const auto it = computed->find(key);
    if (it == computed->end()) {
      // A group without objects may still have a record, for example to hold its markers, as long
      // as its hash is 0. Its markers and metadata have already been collected above, so they take
      // part in the comparison below.
      if (stored.hash() != 0) {
        ++errors;
        LOG(WARN) << "Missing part checksums for " << key;
      }
      continue;
    }
    if (it->second.hash() != stored.hash() || it->second.sequence() != stored.sequence()) {
      ++errors;
      LOG(WARN) << "Mismatched group checksum for " << key << ": computed "
                << it->second.ShortDebugString() << " but found " << stored.ShortDebugString()
                << " in storage";
    }
    computed->erase(it);
  }
  for (const auto& [key, record] : *computed) {
    ++errors;
    LOG(WARN) << "Missing group checksum for " << key << ", computed " << record.ShortDebugString();
  }

  // Different counts give a single error that names no root. With equal counts the roots are
  // compared one by one: if only root A needs indexes and only root B defines some, the counts are
  // 1 and 1, and there are two errors, one for each root.
  if (needed.size() != defined.size()) {
    ++errors;
    LOG(WARN) << "Mismatched number of root ids needing and having metadata "
              << "indexes: " << needed.size() << " needed " << defined.size() << " found";
  } else {
    for (const auto& [root_id, indexes] : needed) {
      const auto it = defined.find(root_id);
      if (it == defined.end()) {
        ++errors;
        LOG(WARN) << "Missing root metadatas for " << root_id;
        continue;
      }
      // The sets must be equal, so an index that is defined but not pointed at is an error just
      // like one that is missing.
      if (it->second != indexes) {
        ++errors;
        LOG(WARN) << "Mismatched metadatas indexes for " << root_id;
      }
      // Struck off whether or not the indexes agreed; what remains in `defined` belongs to roots
      // that no marker needs.
      defined.erase(it);
    }
    for (const auto& [root_id, indexes] : defined) {
      ++errors;
      LOG(WARN) << "Root metadatas defined but not used for " << root_id;
    }
  }
  LOG(INFO) << "Examined " << examined << " group checksums";
  return errors;
}

// Adds to `root_xor` the stored hash of each root that has a computed record, even when the two
// differ; a stored root with no computed record is left out. Unlike XorRootChecksums, it does not
// skip guest or ignored roots.
int CheckRoots(const db::DB& db, const db::ReadOptions& options, const std::string& id_prefix,
               std::map<std::string, ChecksumValue>* computed, uint64_t* root_xor) {
  int errors = 0;
  size_t examined = 0;
  for (db::PrefixScan scan(db, options, kChecksumRootSpace + id_prefix); scan.Valid();
       scan.Next()) {
    const std::string key = scan.key().ToString();
    ChecksumValue stored;
    ParseRecord(scan.value(), &stored);
    ++examined;
    const auto it = computed->find(key);
    if (it == computed->end()) {
      ++errors;
      LOG(WARN) << "Missing root checksum for " << key;
      continue;
    }
    // Whole records: a flag stored with its default value differs from one left out.
    if (it->second.DebugString() != stored.DebugString()) {
      ++errors;
      LOG(WARN) << "Mismatched root checksum for " << key << ": computed "
                << it->second.ShortDebugString() << " but found " << stored.ShortDebugString()
                << " in storage";
    }
    *root_xor ^= stored.hash();
    computed->erase(it);
  }
  for (const auto& [key, record] : *computed) {
    ++errors;
    LOG(WARN) << "Missing root checksum for " << key << ", computed " << record.ShortDebugString();
  }
  LOG(INFO) << "Examined " << examined << " root checksums";
  return errors;
}

}  // namespace

// Returns true only if all four checks found nothing. An empty `id_prefix` covers the whole store.
// `root_xor` may be null; otherwise it is set even when there are errors.
bool Checksum::Verify(const StoreReader& storage, uint64_t* root_xor,
                      const std::string& id_prefix) const {
  // The four checks share one snapshot, so a write during the run can't make the group records
  // disagree with the root records.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);

  Computed computed;
  Recompute(storage, id_prefix, &computed);
  uint64_t xor_of_roots = 0;
  int errors = 0;
  // Each check empties its own map as it goes, so the maps serve for one run only. All four run
  // even after errors, so the log shows every level.
  errors += CheckObjects(*db_, options, id_prefix, &computed.objects);
  errors += CheckRows(*db_, options, id_prefix, &computed.rows);
  errors += CheckGroups(*db_, options, id_prefix, &computed.groups);
  errors += CheckRoots(*db_, options, id_prefix, &computed.roots, &xor_of_roots);
  if (root_xor != nullptr) *root_xor = xor_of_roots;
  return errors == 0;
}

}  // namespace syncer
