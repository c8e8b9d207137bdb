/*
 * Stores each preference as one record and keeps a parsed copy of one of them, the rollout state,
 * in memory. Lookup is the read beneath both Get and the cache, and its status decides whether the
 * cache may be filled. A flag change starts from a copy of the cached state and passes through
 * SetRolloutState to the store, then the Changes, then the cache.
 */
#include "syncer/core/database/preferences.h"

#include <string>

#include "proto/rollouts.pb.h"
#include "syncer/core/base/log.h"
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

leveldb::Status Preferences::Lookup(const std::string& name, std::string* value) const {
  leveldb::Status status = db_->Get(db::ReadOptions(), PreferenceKey(name), value);
  if (status.ok()) return status;
  // Get returns this string without checking the status, so a failed read must leave nothing in
  // it.
  value->clear();
  if (!status.IsNotFound()) {
    LOG(ERROR) << "Could not read the preference " << name << ": " << status.ToString();
  }
  return status;
}

std::string Preferences::Get(const std::string& name) const {
  std::string value;
  Lookup(name, &value);
  return value;
}

bool Preferences::GetAll(std::map<std::string, std::string>* out) const {
  // Pins the walk to one moment, so a concurrent Put cannot mix into it; declared before the scan,
  // it is released after it.
  const std::unique_ptr<db::Snapshot> snapshot = db_->GetSnapshot();
  db::ReadOptions options;
  options.set_snapshot(*snapshot);
  db::PrefixScan scan(*db_, options, kPreferenceSpace);
  for (; scan.Valid(); scan.Next()) (*out)[scan.suffix().ToString()] = scan.value().ToString();
  // The loop ends alike at the last entry and on an error; only the status tells which.
  if (scan.status().ok()) return true;
  LOG(ERROR) << "Could not read the preferences: " << scan.status().ToString();
  return false;
}

leveldb::Status Preferences::LoadRolloutStateLocked() {
  if (rollout_state_ != nullptr) return leveldb::Status::OK();
  std::string bytes;
  leveldb::Status status = Lookup(kRolloutStateName, &bytes);
  // A state read as empty for a failed read would stay for the store's life, and the next
  // change of one flag would store it without the others.
  if (!status.ok() && !status.IsNotFound()) return status;
  rollout_state_ = std::make_unique<proto::rollouts::RolloutState>();
  // A failed parse can leave the fields read before the damage, so they are dropped. After
  // NotFound the bytes are empty and parse as a state with no field set.
  if (!rollout_state_->ParsePartialFromString(bytes)) rollout_state_->Clear();
  return leveldb::Status::OK();
}

leveldb::Status Preferences::LoadRolloutState() {
  Lock lock(&rollout_lock_);
  return LoadRolloutStateLocked();
}

bool Preferences::GetRolloutState(proto::rollouts::RolloutState* out) {
  Lock lock(&rollout_lock_);
  if (!LoadRolloutStateLocked().ok()) {
    out->Clear();
    return false;
  }
  out->CopyFrom(*rollout_state_);
  return true;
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
  if (!GetRolloutState(&state)) return false;
  const google::protobuf::FieldDescriptor* field =
      proto::rollouts::RolloutState::descriptor()->FindFieldByName(flag);
  // Reflection's GetBool and SetBool abort on a field that is not a singular bool, so a string
  // field's name, for instance, must stop here.
  if (field == nullptr || field->is_extension() ||
      field->type() != google::protobuf::FieldDescriptor::TYPE_BOOL || field->is_repeated()) {
    return false;
  }
  const google::protobuf::Reflection* reflection = state.GetReflection();
  // A flag already on costs no store write.
  if (reflection->GetBool(state, field)) return false;
  reflection->SetBool(&state, field, true);
  Changes changes(Source_Type_CHECKSUM);
  SetRolloutState(state, &changes);
  return true;
}

}  // namespace syncer
