/*
 * Opening a user's store starts here: the folder, service domain and leveldb options are worked
 * out from the user id and the API address, then OpenStore takes over. CreateMembers builds the
 * objects over the open db::DB and joins them by raw pointers, while Close lets them go, users
 * before what they use. A write in Storage reaches the Observer, which passes it to IndexHooks,
 * and these feed the in-memory indexes. The static helpers need no open Database.
 */
#include "syncer/core/database/database.h"

#include <iterator>
#include <string>

#include "leveldb/status.h"
#include "proto/rollouts.pb.h"
#include "re2/re2.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/repair/destroy_db.h"
#include "syncer/core/db/store_lock.h"
#include "syncer/core/indexes/index_hooks.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/indexes/presence.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/delegates.h"
#include "syncer/core/store/storage.h"

namespace syncer {

// The store needs its observer when it is made, and the hooks need the store's reader.
class Database::Observer final : public WriteObserver {
 public:
  void set_target(WriteObserver* target) { target_ = target; }

  void ObjectWritten(const Type& type, const google::protobuf::Message& object,
                     const db::WriteView* view, Changes* changes) override {
    // Null until CreateMembers calls set_target; a write before that reaches no index.
    if (target_ != nullptr) target_->ObjectWritten(type, object, view, changes);
  }
  void KindsWritten(const std::set<int>& kinds, Changes* changes) override {
    if (target_ != nullptr) target_->KindsWritten(kinds, changes);
  }
  void ObjectRemoved(const Type& type, const std::string& id, Changes* changes) override {
    if (target_ != nullptr) target_->ObjectRemoved(type, id, changes);
  }

 private:
  WriteObserver* target_ = nullptr;
};

Database::Database(std::optional<int64_t> snapshot_capacity, Clock* clock)
    : clock_(clock), snapshot_capacity_(snapshot_capacity) {}

// The LOCK is released only after Close has let db_ go, so no other instance can take the store
// while this one still has it open.
Database::~Database() {
  Close();
  store_lock_.reset();
  options_.reset();
}

// Leaves path_, options_ and store_lock_ in place, so InitializeObjectsWithRepair can reopen the
// same store without giving up the LOCK. A second call does nothing, since resetting an empty
// pointer is harmless.
void Database::Close() {
  // Those that use others go first.
  index_.reset();
  // The observer keeps its raw pointer to the hooks after this, so no write may run during Close.
  hooks_.reset();
  storage_.reset();
  observer_.reset();
  presence_.reset();
  preferences_.reset();
  local_indexes_.reset();
  checksum_.reset();
  db_.reset();
}

std::string Database::StorePath(const std::string& user_id, const std::string& directory,
                                const std::string& api_base_url) {
  return directory + "/" + user_id + "." + (IsDevelopmentHost(api_base_url) ? "local." : "") +
         kStoreVersion;
}

bool Database::IsDevelopmentHost(const std::string& api_base_url) {
  if (api_base_url.find("localhost") != std::string::npos) return true;
  if (api_base_url.find(settings::kDevelopmentHostSuffix) != std::string::npos) return true;
  static const RE2 kAddress(R"(https?://\d+\.\d+\.\d+\.\d+(?::\d+)?/?)");
  return RE2::FullMatch(api_base_url, kAddress);
}

std::string Database::ServiceDomain(const std::string& api_base_url) {
  static const RE2 kProductionAddress(R"(https?://(?:api\.)?([a-z0-9-\.]+)/?)");
  std::string host;
  if (!IsDevelopmentHost(api_base_url) && RE2::FullMatch(api_base_url, kProductionAddress, &host)) {
    return host;
  }
  return settings::kDefaultServiceDomain;
}

db::Options Database::StoreOptions() {
  db::Options options;
  options.set_max_open_files(kMaxOpenFiles);
  options.set_filter_policy_bloom();
  options.set_paranoid_checks(true);
  options.set_counted_spaces({std::begin(kCountedSpaces), std::end(kCountedSpaces)});
  return options;
}

leveldb::Status Database::Wipe(const std::string& path, const db::Options& options) {
  LOG(INFO) << "Destroying old database files at: " << path;
  leveldb::Status status = db::DestroyDB(path, options);
  if (!status.ok()) LOG(ERROR) << "Failed to destroy the database: " << status.ToString();
  return status;
}

bool Database::WipeDatabase(const std::string& path) { return Wipe(path, db::Options()).ok(); }

bool Database::WipeDatabase(const std::string& user_id, const std::string& directory,
                            const std::string& api_base_url) {
  // The address must be of the same sort as the one given to Open, or the path names the other
  // folder.
  return WipeDatabase(StorePath(user_id, directory, api_base_url));
}

std::unique_ptr<db::StoreKeep> Database::HoldStore(const std::string& user_id,
                                                   const std::string& directory,
                                                   const std::string& api_base_url) {
  const std::string path = StorePath(user_id, directory, api_base_url);
  std::unique_ptr<db::StoreKeep> keep;
  const leveldb::Status status = db::StoreKeep::Take(db::Options(), path, &keep);
  if (!status.ok())
    LOG(ERROR) << "Could not hold the store at " << path << ": " << status.ToString();
  return keep;
}

bool Database::Open(const std::string& user_id, const std::string& directory,
                    const std::string& api_base_url, bool wipe_first, bool create_if_missing,
                    leveldb::Status* open_status, leveldb::Status* repair_status) {
  CHECK(!db_);
  user_id_ = user_id;
  path_ = StorePath(user_id, directory, api_base_url);
  service_domain_ = ServiceDomain(api_base_url);
  // Kept as a member because a reopen after a repair uses the same options.
  options_ = std::make_unique<db::Options>(StoreOptions());
  options_->set_create_if_missing(create_if_missing);
  if (env_ != nullptr) options_->set_env(env_);
  options_->set_clock(clock_);
  return OpenStore(wipe_first, open_status, repair_status);
}

leveldb::Status Database::CreateMembers() {
  preferences_ = std::make_unique<Preferences>(db_.get());
  // The indexes are made with the user's flags, and the handlers' writes follow them.
  leveldb::Status read = preferences_->LoadRolloutState();
  // Damage is dropped from the result so that the start goes on to the load, where ReadDamage
  // still reports it and the repair follows. Other failures are returned, but only once every
  // member has been made.
  if (!ReadDamage().ok()) read = leveldb::Status::OK();
  proto::rollouts::RolloutState rollout_state;
  preferences_->GetRolloutState(&rollout_state);
  local_indexes_ = std::make_unique<LocalIndexes>(user_id_, rollout_state, clock_);
  presence_ = std::make_unique<Presence>(user_id_, clock_);
  checksum_ = std::make_unique<Checksum>(db_.get());
  observer_ = std::make_unique<Observer>();
  Storage::Parts parts;
  parts.db = db_.get();
  parts.checksum = checksum_.get();
  parts.observer = observer_.get();
  parts.presence = presence_.get();
  parts.user_id = user_id_;
  parts.clock = clock_;
  // Only an absent capacity takes the default; an explicit 0 is passed on as 0.
  parts.local_document_snapshot_capacity =
      snapshot_capacity_.value_or(Storage::kDefaultSnapshotCapacity);
  storage_ = std::make_unique<Storage>(parts);
  // The hooks hold a pointer to the store's own reader, so they must be destroyed before storage_.
  hooks_ = std::make_unique<IndexHooks>(&storage_->reader(), local_indexes_.get());
  observer_->set_target(hooks_.get());
  index_ = std::make_unique<Index>(db_.get());

  local_indexes_->SetServiceDomain(service_domain_);
  return read;
}

void Database::SetNetworkDelegate(NetworkDelegate* delegate) {
  // Every write calls the delegate with the store's lock held, so once this returns no write is
  // still using the previous one, and its owner may go.
  Lock lock(storage_->mutex());
  // Kept here too, so that InitializeObjectsWithRepair can check that none is set: the members it
  // makes anew would not know the delegate.
  network_delegate_ = delegate;
  storage_->set_delegate(delegate);
  checksum_->set_delegate(delegate);
}

// Needs an open store, unlike the plain accessors, which return null without one. The pointer dies
// with local_indexes_ in Close.
Autocomplete* Database::autocomplete() const { return &local_indexes_->autocomplete(); }

}  // namespace syncer
