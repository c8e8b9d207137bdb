// The sync cursors kept as preferences, the requests filled from them, the claim of local edits
// into an upload and the storing of its answer, and the forwards to the store and checksums.

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "proto/api.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/dirty_chunk_marks.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/type.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

constexpr char kUpdateCheckpointUsec[] = "update_checkpoint_usec";
constexpr char kUpdateCheckpointVersion[] = "update_checkpoint_version";
constexpr char kMinUpdatedUsec[] = "min_updated_usec";
constexpr char kBacklogUpdatedUsec[] = "backlog_updated_usec";
constexpr char kCompoundRecipe3Checksum[] = "compound_recipe3_checksum";

}  // namespace

bool Database::ReadCursor(const std::string& name, std::optional<int64_t>* cursor) {
  cursor->reset();
  std::string value;
  const leveldb::Status read = preferences_->Lookup(name, &value);
  // A request without its cursor asks the service for everything from the beginning.
  if (!read.ok() && !read.IsNotFound()) return false;
  if (!value.empty()) *cursor = std::atoll(value.c_str());
  return true;
}

bool Database::FillPartialRequest(proto::api::PartialRequest* request) {
  std::optional<int64_t> min_updated;
  if (!ReadCursor(kMinUpdatedUsec, &min_updated)) return false;
  if (min_updated) request->set_min_updated_usec(*min_updated);
  request->set_use_recipe3(true);
  return true;
}

bool Database::FillUpdateRequest(proto::api::UpdateRequest* request) {
  std::optional<int64_t> checkpoint;
  std::optional<int64_t> version;
  if (!ReadCursor(kUpdateCheckpointUsec, &checkpoint) ||
      !ReadCursor(kUpdateCheckpointVersion, &version)) {
    return false;
  }
  if (checkpoint) request->set_checkpoint_usec(*checkpoint);
  if (version)
    request->set_checkpoint_version(static_cast<int32_t>(static_cast<uint64_t>(*version)));
  return true;
}

bool Database::FillBacklogRequest(proto::api::BacklogRequest* request) {
  std::optional<int64_t> backlog_updated;
  if (!ReadCursor(kBacklogUpdatedUsec, &backlog_updated)) return false;
  request->set_use_element_index(true);
  if (backlog_updated) request->set_backlog_updated_usec(*backlog_updated);
  return true;
}

bool Database::FillRestoreVersionRequest(proto::api::RestoreVersionRequest* request,
                                         const std::string& message_id) {
  std::optional<int64_t> min_updated;
  if (!ReadCursor(kMinUpdatedUsec, &min_updated)) return false;
  if (min_updated) request->set_min_updated_usec(*min_updated);
  request->set_message_id(message_id);
  request->set_revert_to_previous(true);
  Message message;
  Thread thread;
  ReadResult read = storage_->reader().Lookup(message_id, &message, false);
  if (read == ReadResult::kFound)
    read = storage_->reader().Lookup(message.thread_id(), &thread, false);
  if (read == ReadResult::kFailed) return false;
  if (read == ReadResult::kFound && thread.has_secret_path()) {
    request->set_secret_path(thread.secret_path());
  }
  return true;
}

bool Database::FillChecksumRequest(proto::api::ChecksumRequest* request,
                                   const std::string& root_id) {
  proto::api::SyncerResponse filter;
  filter.add_root_ids_to_sync(root_id);
  if (!checksum_->GetAllRootData(request, filter)) return false;
  request->set_interactive_request(true);
  if (ID::Type(root_id) != proto::id::THREAD) return true;
  // Without the secret path of a thread shared by link the service would refuse it.
  Thread thread;
  const ReadResult read = storage_->reader().Lookup(root_id, &thread, false);
  if (read == ReadResult::kFailed) return false;
  if (read == ReadResult::kFound && thread.has_secret_path()) {
    request->set_secret_path(thread.secret_path());
  }
  return true;
}

bool Database::FillChecksumRequestFromResponse(
    proto::api::ChecksumRequest* request, const proto::api::SyncerResponse& response,
    const google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>& states) {
  if (!checksum_->GetAllRootData(request, response)) return false;
  if (states.empty()) return true;
  std::map<std::string, proto::api::RootData*> by_root;
  for (proto::api::RootData& root_data : *request->mutable_root_data()) {
    by_root[root_data.root_id()] = &root_data;
  }
  for (const proto::api::LoadObjectState& state : states) {
    auto found = by_root.find(state.id());
    if (found == by_root.end()) continue;
    if (!FillElementData(state.id(), state.challenge_ids(),
                         found->second->mutable_element_data())) {
      return false;
    }
    found->second->set_user_action_id(state.user_action_id());
    found->second->set_user_action_sequence(state.user_action_sequence() + 1);
  }
  return true;
}

bool Database::FillElementData(
    const std::string& object_id, const google::protobuf::RepeatedPtrField<std::string>& ids,
    google::protobuf::RepeatedPtrField<proto::api::ElementData>* element_data) {
  std::map<std::string, std::set<std::string>> cells_by_row;
  for (const std::string& id : ids) {
    if (ID::IsCellSectionId(id)) cells_by_row[ID::GetRowId(id)].insert(id);
  }
  std::map<std::string, uint64_t> checksums;
  if (!checksum_->ReadObjectChecksums(ids, &checksums)) return false;
  for (const auto& [id, checksum] : checksums) {
    proto::api::ElementData* entry = element_data->Add();
    entry->set_id(id);
    entry->set_part_checksum(checksum);
  }
  for (const auto& [row_id, cell_ids] : cells_by_row) {
    CellChunk chunk;
    const ReadResult read = storage_->reader().LookupCellChunk(object_id, row_id, &chunk, false);
    if (read == ReadResult::kFailed) return false;
    if (read == ReadResult::kNotFound) continue;
    for (const auto& row : chunk.rows()) {
      for (const auto& cell : row.cells()) {
        if (cell_ids.count(cell.cell_section().id()) == 0) continue;
        proto::api::ElementData* entry = element_data->Add();
        entry->set_id(cell.cell_section().id());
        entry->set_part_checksum(cell.cell_section().part_checksum());
      }
    }
  }
  return true;
}

bool Database::SavePayloads(proto::api::SavePayloadsRequest* request, Changes* changes) {
  Payload* payload = request->mutable_payloads();
  std::string client_sequence_id;
  int64_t client_sequence = 0;
  if (!storage_->ClaimDirtyObjects(payload, &client_sequence_id, &client_sequence, changes)) {
    return false;
  }
  request->set_client_sequence_id(client_sequence_id);
  request->set_compress_request(true);
  request->set_client_sequence(client_sequence);
  std::set<std::string> thread_ids;
  ForEachPayloadObject(
      *payload, [&](const std::string&, const Type& type, const google::protobuf::Message& object) {
        const std::string root_id = type.root_id(object);
        if (ID::Type(root_id) == proto::id::THREAD) thread_ids.insert(root_id);
        return true;
      });
  for (const FolderObject& object : payload->folder_objects()) {
    if (object.object_type() == proto::folders::FolderObjectEnum_Type_THREAD) {
      thread_ids.insert(object.object_id());
    }
  }
  for (const auto& cells : payload->document_cell_sections()) thread_ids.insert(cells.thread_id());
  for (const std::string& thread_id : thread_ids) {
    Thread thread;
    const ReadResult read = storage_->reader().Lookup(thread_id, &thread, false);
    if (read == ReadResult::kFailed) {
      // The service would refuse the edits of a thread shared by link without its secret path:
      // the claim goes back, and the upload is tried again.
      LOG(ERROR) << "Could not read the thread " << thread_id << " of an upload";
      payload->Clear();
      storage_->RestorePendingObjects();
      return false;
    }
    if (read == ReadResult::kFound && thread.has_secret_path()) {
      proto::api::SavePayloadsRequest_SecretPath* entry = request->add_secret_paths();
      entry->set_thread_id(thread.id());
      entry->set_secret_path(thread.secret_path());
    }
  }
  return true;
}

bool Database::ApplySavePayloadsResponse(const proto::api::SavePayloadsRequest& request,
                                         const proto::api::SyncerResponse& response,
                                         Changes* changes) {
  if (response.payloads().has_rollout_state()) {
    preferences_->SetRolloutState(response.payloads().rollout_state(), changes);
  }
  return storage_->SavePayloads(request.payloads(), response.payloads(), changes);
}

bool Database::Empty() {
  if (!preferences_->Get(kMinUpdatedUsec).empty()) return false;
  return preferences_->Get(kUpdateCheckpointUsec).empty();
}

bool Database::IsDirty() {
  // A store whose marks cannot be read is not known to hold no edit that waits for its upload.
  const db::PrefixScan marks(*db_, db::ReadOptions(), kDirtySpace);
  if (marks.Valid() || !marks.status().ok()) return true;
  bool chunk_marked = false;
  const leveldb::Status walked =
      db::ForEachDirtyChunkMark(*db_, db::ReadOptions(), [&](const db::DirtyChunkMark&) {
        chunk_marked = true;
        return false;
      });
  return chunk_marked || !walked.ok();
}

bool Database::ChecksumsDiffer() {
  // Checksums that could not be read are not known to agree: a match would mark roots safe.
  std::string stored;
  const leveldb::Status read = preferences_->Lookup(kCompoundRecipe3Checksum, &stored);
  if (!read.ok() && !read.IsNotFound()) return true;
  uint64_t xor_value = 0;
  if (!checksum_->ForEachRootChecksum(
          [&](const std::string&, uint64_t hash) { xor_value ^= hash; })) {
    return true;
  }
  if (stored.empty()) return xor_value != 0;
  return xor_value != std::strtoull(stored.c_str(), nullptr, 10);
}

bool Database::Write(const google::protobuf::Message& object, Changes* changes) {
  return storage_->Write(object, changes);
}

bool Database::Write(const std::vector<const google::protobuf::Message*>& objects,
                     Changes* changes) {
  return storage_->Write(objects, changes);
}

bool Database::RestorePendingObjects() { return storage_->RestorePendingObjects(); }

ReadResult Database::ReadParcelDownloads(proto::api::GetParcelsRequest* request) {
  return storage_->ReadParcelDownloads(request->mutable_parcels());
}

ReadResult Database::ReadPendingParcels(std::vector<Parcel>* parcels) {
  return storage_->ReadPendingParcels(parcels);
}

ReadResult Database::ReadResourceManifestParcels(std::vector<Parcel>* parcels) {
  return storage_->ReadResourceManifestParcels(parcels);
}

bool Database::SaveParcel(const Parcel& parcel, Changes* changes) {
  return storage_->SaveParcel(parcel, changes);
}

bool Database::AddRootChecksums(proto::api::ChecksumRequest* request) {
  return checksum_->AddRootChecksums(request);
}

uint64_t Database::XorRootChecksums() { return checksum_->XorRootChecksums(); }

bool Database::IsRootIdChecksummed(const std::string& root_id) {
  return checksum_->IsRootIdChecksummed(root_id);
}

bool Database::MarkRootIdChecksummed(const std::string& root_id) {
  return checksum_->MarkRootIdChecksummed(root_id);
}

}  // namespace syncer
