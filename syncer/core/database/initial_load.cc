// Start-up loading and the look-ups of single objects, cells, lists and parcels.

#include <memory>
#include <string>
#include <vector>

#include "proto/fragments.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/section_resolution.h"
#include "syncer/core/indexes/index_hooks.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// The payload of a store made by the first download holds about 11 MB for 1,000 threads and
// 5,000 people. Blocks start at a size that a small store fills once and grow to one that keeps
// a large store's blocks in the hundreds, each still a size that malloc hands back to the system
// when it is let go.
google::protobuf::ArenaOptions StartupArenaOptions() {
  constexpr size_t kFirstBlockBytes = 64 << 10;
  constexpr size_t kLargestBlockBytes = 1 << 20;
  google::protobuf::ArenaOptions options;
  options.start_block_size = kFirstBlockBytes;
  options.max_block_size = kLargestBlockBytes;
  return options;
}

}  // namespace

StartupPayload::StartupPayload()
    : arena_(StartupArenaOptions()),
      payload_(google::protobuf::Arena::CreateMessage<Payload>(&arena_)) {}

bool Database::InitializeObjects(Payload* payload) {
  load_failure_ = leveldb::Status::OK();
  if (!RunUpgrades()) return false;
  bool contacts_whole = true;
  bool all_whole = true;
  for (proto::id::Type kind : kInitialObjectTypes) {
    const bool whole = storage_->reader().LoadType(kind, payload);
    all_whole = all_whole && whole;
    // The contact lists are built from what was loaded: they must know when that is partial.
    if (kind == proto::id::CONTACT) contacts_whole = whole;
  }
  if (!all_whole && ReadDamage().ok()) {
    // A walk that the system cut short, not damage: the objects it did not reach are in the
    // store all the same, and a start that went on without them would answer the window as if
    // they were not.
    LOG(ERROR) << "SYNCER The start-up load of " << path_ << " met a failure of the system";
    return false;
  }
  // The workgroup members' table and the safe set are read from the store here, and kept while
  // the store is open: a member left out would pass for none, and a root for incomplete. The start
  // stops, as for a walk of the objects cut short.
  const bool members_whole = hooks_->Load(*payload, contacts_whole);
  if ((!members_whole || !checksum_->LoadSafeRootIds()) && ReadDamage().ok()) {
    LOG(ERROR) << "SYNCER The start-up load of " << path_ << " met a failure of the system";
    return false;
  }
  return true;
}

bool Database::InitializeIndexes(const Payload& payload, Changes* changes) {
  hooks_->FillAutocomplete(payload, changes);
  return true;
}

bool Database::LoadObject(const std::string& id, google::protobuf::Message* message,
                          bool resolve_temp_id) {
  return storage_->Read(id, message, resolve_temp_id);
}

std::vector<bool> Database::LoadObjects(const std::vector<std::string>& ids,
                                        const std::vector<google::protobuf::Message*>& messages,
                                        bool resolve_temp_id) {
  const std::vector<ReadResult> results =
      storage_->reader().LookupMany(ids, messages, resolve_temp_id);
  std::vector<bool> found(results.size());
  for (size_t i = 0; i < results.size(); ++i) found[i] = results[i] == ReadResult::kFound;
  return found;
}

bool Database::HasObject(const std::string& id, bool resolve_temp_id) {
  std::unique_ptr<google::protobuf::Message> message;
  switch (ID::Type(id)) {
    case proto::id::THREAD:
      message = std::make_unique<Thread>();
      break;
    case proto::id::FOLDER:
      message = std::make_unique<Folder>();
      break;
    case proto::id::USER:
      message = std::make_unique<User>();
      break;
    case proto::id::MESSAGE:
      message = std::make_unique<Message>();
      break;
    case proto::id::SECTION:
      message = std::make_unique<Section>();
      break;
    case proto::id::CONTACT:
      message = std::make_unique<Contact>();
      break;
    default:
      LOG(ERROR) << "Type is not included.";
      return false;
  }
  return storage_->Read(id, message.get(), resolve_temp_id);
}

bool Database::LoadCellSection(const std::string& cell_section_id, Section* section) {
  if (ID::Type(cell_section_id) != proto::id::CELL_SECTION) {
    LOG(WARN) << "Invalid cell section id: " << cell_section_id;
    return false;
  }
  const std::string row_id = ID::GetRowId(cell_section_id);
  const std::string col_id = ID::GetColId(cell_section_id);
  Section row;
  if (!storage_->Read(row_id, &row, true)) return false;
  CellChunk chunk;
  if (!storage_->ReadCellChunk(&chunk, true, row.thread_id(), row_id)) return false;
  for (const auto& chunk_row : chunk.rows()) {
    for (const auto& cell : chunk_row.cells()) {
      if (cell.col_id() == col_id) {
        section->CopyFrom(cell.cell_section());
        return true;
      }
    }
  }
  return false;
}

bool Database::ReadCellChunk(const std::string& container_id, const std::string& row_id,
                             CellChunk* chunk) {
  return storage_->ReadCellChunk(chunk, true, container_id, row_id);
}

void Database::ReadIndex(const std::string& list, std::vector<std::string>* ids) {
  ids->clear();
  if (local_indexes_->GetIndex(list, ids)) return;
  ids->clear();
  index_->Read(list, ids);
}

void Database::ReadIndexEntries(const std::string& list,
                                std::vector<std::pair<std::string, std::string>>* entries) {
  index_->ReadEntries(list, entries);
}

bool Database::ReadParcel(Parcel_Type type, const std::string& key, Parcel* parcel) {
  return storage_->ReadParcel(type, parcel, key);
}

bool Database::ReadFragments(std::vector<proto::fragments::Fragment>* fragments) {
  return storage_->reader().ReadFragments(fragments);
}

bool Database::VerifyChecksums(uint64_t* result, const std::string& filter) {
  return checksum_->Verify(storage_->reader(), result, filter);
}

void Database::ResolveSection(Section* section, const SectionsResolveDataSource& source) {
  syncer::ResolveSection(section, source);
}

void Database::ResolveSection(Section* section) {
  std::vector<std::string> ids;
  ReadIndex("Section/" + section->document_id(), &ids);
  const std::map<std::string, int> positions = SectionPositions(ids);
  ResolveSection(section, &ids, &positions);
}

void Database::ResolveSection(Section* section, const std::vector<std::string>* ids,
                              const std::map<std::string, int>* positions) {
  syncer::ResolveSection(section,
                         DatabaseSectionsResolveDataSource(&storage_->reader(), ids, positions));
}

void Database::ResolveAnnotationSections(Message* message) {
  if (!message->has_annotation() || !message->annotation().is_last_for_annotation()) return;
  Message_Annotation_Snippet* snippet = message->mutable_annotation()->mutable_snippet();
  for (Section& section : *snippet->mutable_sections()) {
    syncer::ResolveSection(&section,
                           MessageAnnotationSectionsResolveDataSource(&snippet->sections()));
  }
  for (Section& section : *snippet->mutable_abbreviated_sections()) {
    syncer::ResolveSection(
        &section, MessageAnnotationSectionsResolveDataSource(&snippet->abbreviated_sections()));
  }
}

}  // namespace syncer
