#include "syncer/app/sync/checksum_loop.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "proto/api.pb.h"
#include "proto/id.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// While the checksums agree, the server is still asked this often, in case both sides moved.
constexpr int64_t kProbeIntervalMicros = 300'000'000;
// After a confirmed match, a new mismatch waits this long: it is most likely an answer still
// on its way.
constexpr int64_t kMatchGraceMicros = 300'000'000;
// The load-object states that the server has not sent again for this long are dropped.
constexpr double kLoadObjectStateLifetimeMicros = 600'000'000.0;
// The pace while the checksums agree, after a failed call, and while a mismatch persists.
constexpr double kIdleSeconds = 20;
// The pace while the server sees nothing to sync and the checksums still differ.
constexpr double kZeroResultSeconds = 10;

std::string KindName(const std::string& root_id) {
  const proto::id::Type kind = ID::Type(root_id);
  return proto::id::Type_IsValid(kind) ? proto::id::Type_Name(kind) : std::string();
}

}  // namespace

ChecksumLoop::ChecksumLoop(API* api, Database* database, Delegate* delegate,
                           MetricsRecorder* metrics, Clock* clock)
    : Loop(clock),
      api_(api),
      database_(database),
      delegate_(delegate),
      metrics_(metrics),
      load_object_states_(
          std::make_unique<google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>>()) {}

ChecksumLoop::~ChecksumLoop() { Stop(); }

void ChecksumLoop::OnStart() { last_match_usec_ = 0; }

void ChecksumLoop::ExecuteUpdate() {
  // One reading of the clock decides the whole gate.
  const int64_t now = clock()->NowMicros();
  // A probe or a match later than now means the system's time was set back since: its interval
  // counts from now, or the probes would stop for as long as the clock lags.
  last_probe_usec_ = std::min(last_probe_usec_, now);
  last_match_usec_ = std::min(last_match_usec_, now);
  if (!database_->ChecksumsDiffer()) {
    // With no root checksum at all there is nothing to confirm.
    if (database_->XorRootChecksums() != 0) OnChecksumMatch();
    if (now - last_probe_usec_ < kProbeIntervalMicros) {
      ScheduleAgain(kIdleSeconds);
      return;
    }
  }
  if (database_->ChecksumsDiffer() && last_match_usec_ > 0 &&
      now - last_match_usec_ < kMatchGraceMicros) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  last_probe_usec_ = now;
  Probe();
}

void ChecksumLoop::Probe() {
  proto::api::ChecksumRequest full;
  // A list cut short by a read error would show the service roots as missing.
  if (!database_->AddRootChecksums(&full)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  if (Stopping()) return;

  proto::api::ChecksumRequest filter;
  BuildFilterRequest(full, &filter);
  proto::api::SyncerResponse answer;
  if (!api_->ChecksumFilter(filter, &answer)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  if (Stopping()) return;
  if (!answer.filter_base_checksum_found()) {
    // The server no longer holds the base: send every root.
    ResetFilterBase();
    answer.Clear();
    if (!api_->ChecksumFilter(full, &answer)) {
      ScheduleAgain(kIdleSeconds);
      return;
    }
  }
  if (Stopping()) return;
  if (answer.next_filter_base_checksum() != 0) {
    SetFilterBase(answer.next_filter_base_checksum(), full);
  }
  if (Stopping()) return;
  if (!answer.root_ids_to_destroy().empty()) ResetFilterBase();
  const bool compound_dirty = answer.compound_recipe3_checksum_dirty();
  {
    Changes changes(Source_Type_PARTIAL);
    if (database_->ApplySyncerResponse(answer, &changes, Source_Type_CHECKSUM)) {
      delegate_->ApplyChanges(changes);
    }
  }
  if (Stopping()) return;

  if (!answer.root_ids_to_sync().empty()) {
    SyncRoots(answer);
    return;
  }
  if (!database_->ChecksumsDiffer()) {
    OnChecksumMatch();
    ScheduleAgain(kIdleSeconds);
  } else if (!answer.root_ids_to_destroy().empty()) {
    ScheduleAgain(0);
  } else {
    if (!compound_dirty) {
      LOG(ERROR) << "CHECKSUM Server returned no root IDs to sync, "
                 << "but our checksums don't match";
      metrics_->RecordMetric("checksum_loop", {{"loop_type", "zero"}});
    }
    ScheduleAgain(kZeroResultSeconds);
  }
}

void ChecksumLoop::SyncRoots(const proto::api::SyncerResponse& filter_answer) {
  if (Stopping()) return;
  {
    const double oldest =
        static_cast<double>(clock()->NowMicros()) - kLoadObjectStateLifetimeMicros;
    google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> kept;
    for (const proto::api::LoadObjectState& state : *load_object_states_) {
      const auto received = load_object_state_times_.find(state.id());
      if (received != load_object_state_times_.end() &&
          static_cast<double>(received->second) >= oldest) {
        *kept.Add() = state;
      }
    }
    load_object_states_->Swap(&kept);
  }
  proto::api::ChecksumRequest request;
  if (!database_->FillChecksumRequestFromResponse(&request, filter_answer, *load_object_states_)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  if (Stopping()) return;

  proto::api::SyncerResponse answer;
  if (!api_->Checksum(request, &answer)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  if (Stopping()) return;
  bool stored = false;
  {
    Changes changes(Source_Type_PARTIAL);
    stored = database_->ApplySyncerResponse(answer, &changes, Source_Type_CHECKSUM,
                                            Database::SequencesShownIn(request));
    if (stored) {
      changes.Log(Source_Type_CHECKSUM);
      delegate_->ApplyChanges(changes);
    }
  }
  VerifyProbes(answer);
  UpdateLoadObjectStates(answer);
  if (Stopping()) return;
  if (!database_->ChecksumsDiffer()) {
    OnChecksumMatch();
    ScheduleAgain(kIdleSeconds);
    return;
  }
  // A round whose answer the disk refused says nothing of the server: it is tried again like a
  // failed call, and neither starts nor extends a run of equal results.
  if (!stored) {
    LOG(WARN) << "CHECKSUM Could not store the checksum answer; trying again later";
    ScheduleAgain(kIdleSeconds);
    return;
  }

  // The same mismatch after another round means that the round repaired nothing.
  const uint64_t root_xor = database_->XorRootChecksums();
  if (last_root_checksum_xor_ == root_xor) {
    ++same_result_count_;
  } else {
    last_root_checksum_xor_ = root_xor;
    same_result_count_ = 0;
  }
  if (same_result_count_ > 0) {
    LOG(WARN) << "CHECKSUM Detected possible infinite checksum loop "
              << "(checksum returned same result " << same_result_count_ << " times in a row)";
    metrics_->RecordMetric("checksum_loop", {{"loop_type", "mismatch"}});
    ScheduleAgain(kIdleSeconds);
  } else {
    ScheduleAgain(0);
  }
}

void ChecksumLoop::OnChecksumMatch() {
  Changes changes(Source_Type_CHECKSUM);
  database_->checksum()->PromoteFreshRoots(&changes, database_->storage()->mutex());
  delegate_->ApplyChanges(changes);
  metrics_->RecordMetric("checksum_match");
  last_match_usec_ = clock()->NowMicros();
}

void ChecksumLoop::SetFilterBase(uint64_t checksum, const proto::api::ChecksumRequest& full) {
  filter_base_checksum_ = checksum;
  filter_base_request_ = std::make_unique<proto::api::ChecksumRequest>();
  *filter_base_request_->mutable_root_data() = full.root_data();
}

void ChecksumLoop::ResetFilterBase() {
  filter_base_checksum_ = 0;
  filter_base_request_.reset();
}

void ChecksumLoop::BuildFilterRequest(const proto::api::ChecksumRequest& full,
                                      proto::api::ChecksumRequest* filter) const {
  *filter = full;
  if (filter_base_request_ == nullptr) return;
  filter->clear_root_data();
  filter->set_filter_base_checksum(filter_base_checksum_);
  std::map<std::string, uint64_t> base;
  for (const proto::api::RootData& root : filter_base_request_->root_data()) {
    base[root.root_id()] = root.checksum();
  }
  for (const proto::api::RootData& root : full.root_data()) {
    const auto known = base.find(root.root_id());
    if (known != base.end() && known->second == root.checksum()) continue;
    proto::api::RootData* changed = filter->add_root_data();
    changed->set_root_id(root.root_id());
    changed->set_checksum(root.checksum());
    changed->set_never_matched(root.never_matched());
  }
}

void ChecksumLoop::VerifyProbes(const proto::api::SyncerResponse& answer) {
  // Built on the first probe that disagrees, for all of this pass.
  std::unique_ptr<std::set<std::string>> dirty_roots;
  for (const proto::api::RootProbe& probe : answer.checksum_probes()) {
    std::string reason;
    const bool matches = database_->checksum()->CheckRootForProbe(database_->storage()->reader(),
                                                                  probe, &reason, &dirty_roots);
    std::map<std::string, std::string> labels = {{"type", KindName(probe.root_id())},
                                                 {"source", probe.source()},
                                                 {"root_id", probe.root_id()}};
    if (matches) {
      metrics_->RecordMetric("checksum_probe_pass", labels);
    } else if (!reason.empty()) {
      labels["reason"] = reason;
      metrics_->RecordMetric("checksum_probe_skip", labels);
    } else {
      metrics_->RecordMetric("checksum_probe_fail", labels);
    }
  }
}

void ChecksumLoop::UpdateLoadObjectStates(const proto::api::SyncerResponse& answer) {
  const int64_t now = clock()->NowMicros();
  std::set<std::string> answered;
  for (const proto::api::LoadObjectState& state : answer.load_object_states()) {
    answered.insert(state.id());
    load_object_state_times_[state.id()] = now;
  }
  for (const std::string& id : answer.load_object_ids_to_delete()) answered.insert(id);
  for (const proto::api::RootData& root : answer.group_marker_updates()) {
    answered.insert(root.root_id());
  }
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> states =
      answer.load_object_states();
  for (const proto::api::LoadObjectState& state : *load_object_states_) {
    if (answered.count(state.id()) == 0) *states.Add() = state;
  }
  load_object_states_->Swap(&states);
}

}  // namespace syncer
