#include "syncer/core/database/preferences.h"

#include <string>

#include "proto/rollouts.pb.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"
#include "syncer/core/records/changes.h"

namespace syncer {

namespace {

constexpr char kRolloutStateName[] = "rollout_state";

}  // namespace

Preferences::Preferences(db::DB* db) : db_(db) {}

Preferences::~Preferences() = default;

bool Preferences::Put(const std::string& name, const std::string& value) {
  return db_->Put(db::WriteOptions(), PreferenceKey(name), value).ok();
}

std::string Preferences::Get(const std::string& name) const {
  std::string value;
  if (!db_->Get(db::ReadOptions(), PreferenceKey(name), &value).ok()) value.clear();
  return value;
}

void Preferences::GetAll(std::map<std::string, std::string>* out) const {
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  for (db::PrefixScan scan(*db_, options, kPreferenceSpace); scan.Valid(); scan.Next()) {
    (*out)[scan.suffix().ToString()] = scan.value().ToString();
  }
}

void Preferences::LoadRolloutStateLocked() {
  if (rollout_state_ != nullptr) return;
  rollout_state_ = std::make_unique<proto::rollouts::RolloutState>();
  if (!rollout_state_->ParsePartialFromString(Get(kRolloutStateName))) rollout_state_->Clear();
}

void Preferences::GetRolloutState(proto::rollouts::RolloutState* out) {
  Lock lock(&rollout_lock_);
  LoadRolloutStateLocked();
  out->CopyFrom(*rollout_state_);
}

void Preferences::SetRolloutState(const proto::rollouts::RolloutState& state, Changes* changes) {
  std::string bytes;
  if (!state.SerializePartialToString(&bytes)) bytes.clear();
  Put(kRolloutStateName, bytes);
  changes->set_rollout_state(state);
  Lock lock(&rollout_lock_);
  LoadRolloutStateLocked();
  rollout_state_->CopyFrom(state);
}

bool Preferences::EnableRolloutFlag(const std::string& flag) {
  proto::rollouts::RolloutState state;
  GetRolloutState(&state);
  const google::protobuf::FieldDescriptor* field =
      proto::rollouts::RolloutState::descriptor()->FindFieldByName(flag);
  if (field == nullptr || field->is_extension() ||
      field->type() != google::protobuf::FieldDescriptor::TYPE_BOOL || field->is_repeated()) {
    return false;
  }
  const google::protobuf::Reflection* reflection = state.GetReflection();
  if (reflection->GetBool(state, field)) return false;
  reflection->SetBool(&state, field, true);
  Changes changes(Source_Type_CHECKSUM);
  SetRolloutState(state, &changes);
  return true;
}

}  // namespace syncer
