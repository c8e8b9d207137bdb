// Storing the server's answers, and the cache of the root checksums it reported.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/indexes/presence.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// A burst of answers walks the cache once a minute at most.
constexpr int64_t kPruneIntervalSec = 60;
// A reported root checksum answers RootIdIsChecksummed for this long after its last report.
constexpr int64_t kReportedChecksumLifetimeSec = 300;

}  // namespace

bool Database::ApplyTombstonesAndRebuilds(const proto::api::SyncerResponse& response,
                                          Changes* changes) {
  // What the answer brings again is replaced in place, never removed first.
  std::set<std::string> resent;
  if (!response.group_tombstones().empty()) {
    ForEachPayloadObject(response.payloads(),
                         [&](const std::string& id, const Type&, const google::protobuf::Message&) {
                           resent.insert(id);
                           return true;
                         });
  }
  bool ok = true;
  for (const proto::id::GroupTombstone& tombstone : response.group_tombstones()) {
    ok = storage_->Tombstone(tombstone, changes, resent) && ok;
  }
  for (const proto::id::RebuildChecksumsForRoot& rebuild : response.rebuild_checksums_for_root()) {
    ok = storage_->RebuildChecksumsForRoot(rebuild, changes) && ok;
  }
  return ok;
}

void Database::MarkIfChecksumMatches(const std::string& root_id, uint64_t reported) {
  // The server names only permanent roots; a temporary id would never match a stored root.
  if (ID::IsTempId(root_id)) return;
  if (checksum_->IsRootIdChecksummed(root_id)) return;
  if (reported != 0 && reported == checksum_->ReadRootChecksum(root_id)) {
    checksum_->MarkRootIdChecksummed(root_id);
  }
}

GroupSequences Database::SequencesShownIn(const proto::api::ChecksumRequest& request) {
  GroupSequences shown;
  for (const proto::api::RootData& root : request.root_data()) {
    for (const proto::api::GroupData& group : root.group_data()) {
      int64_t& highest = shown[{root.root_id(), group.id_type()}];
      highest = std::max(highest, group.max_sequence());
    }
  }
  return shown;
}

GroupSequences Database::SequencesShownIn(const proto::api::ObjectRequest& request) {
  GroupSequences shown;
  for (const proto::api::GroupData& group : request.group_data()) {
    int64_t& highest = shown[{request.id(), group.id_type()}];
    highest = std::max(highest, group.max_sequence());
  }
  return shown;
}

bool Database::ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes,
                                   Source_Type source) {
  return ApplySyncerResponse(response, changes, source, {});
}

bool Database::ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes,
                                   Source_Type source, const GroupSequences& shown) {
  if (!response.root_ids_to_destroy().empty()) {
    checksum_->AddIgnoredRootIds(response.root_ids_to_destroy());
  }
  if (!response.root_ids_to_sync().empty()) {
    checksum_->RemoveIgnoredRootIds(response.root_ids_to_sync());
  }
  const Payload& payload = response.payloads();
  if (response.has_compound_recipe3_checksum() && response.compound_recipe3_checksum() != 0) {
    preferences_->Put("compound_recipe3_checksum",
                      std::to_string(response.compound_recipe3_checksum()));
  }
  if (!payload.sessions().empty() || !payload.presence_updates().empty()) {
    presence_->Update(payload.sessions(), payload.presence_updates(), changes);
  }
  if (payload.has_rollout_state()) preferences_->SetRolloutState(payload.rollout_state(), changes);
  const bool removed = ApplyTombstonesAndRebuilds(response, changes);
  {
    Lock lock(&lock_);
    const int64_t now = clock_->NowMicros() / 1'000'000;
    for (const proto::api::RootChecksum& reported : response.root_checksums()) {
      reported_root_checksums_[reported.id()] = {reported.recipe3_root_checksum(), now};
    }
    if (now - reported_root_checksums_pruned_sec_ > kPruneIntervalSec) {
      for (auto it = reported_root_checksums_.begin(); it != reported_root_checksums_.end();) {
        if (now - it->second.received_sec > kReportedChecksumLifetimeSec) {
          it = reported_root_checksums_.erase(it);
        } else {
          ++it;
        }
      }
      reported_root_checksums_pruned_sec_ = now;
    }
  }
  const bool written = storage_->WritePayload(payload, changes, response.group_tombstones(), shown);
  for (const proto::api::RootChecksum& reported : response.root_checksums()) {
    if (ID::Type(reported.id()) == proto::id::THREAD) {
      MarkIfChecksumMatches(reported.id(), reported.recipe3_root_checksum());
    }
  }
  for (const Thread& thread : payload.threads()) {
    MarkIfChecksumMatches(thread.id(), thread.recipe3_root_checksum());
  }
  // An answer part of which the store refused is not stored: the cursors and markers stay where
  // they were, so that the answer comes again.
  if (!written || !removed) return false;
  // The backlog cursor, like the others, moves only once the data it covers is stored: a
  // cursor past a failed write would skip those changes for good.
  if (payload.has_backlog_updated_usec()) {
    preferences_->Put("backlog_updated_usec", std::to_string(payload.backlog_updated_usec()));
  }
  if (payload.has_min_updated_usec() && (source == Source_Type_PARTIAL || !Empty())) {
    preferences_->Put("min_updated_usec", std::to_string(payload.min_updated_usec()));
  }
  if (payload.has_update_checkpoint_usec() && (source == Source_Type_PARTIAL || !Empty())) {
    preferences_->Put("update_checkpoint_usec", std::to_string(payload.update_checkpoint_usec()));
  }
  bool result = true;
  for (const proto::api::RootData& root_data : response.group_marker_updates()) {
    result = checksum_->UpdateGroupMarkers(root_data, changes, storage_->mutex()) && result;
  }
  return result;
}

bool Database::RootIdIsChecksummed(const std::string& root_id) {
  uint64_t reported = 0;
  {
    Lock lock(&lock_);
    auto found = reported_root_checksums_.find(root_id);
    if (found == reported_root_checksums_.end()) return false;
    reported = found->second.checksum;
  }
  return checksum_->ReadRootChecksum(root_id) == reported;
}

}  // namespace syncer
