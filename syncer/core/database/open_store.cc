// How the start opens a store whose files may be damaged, from Database::Open (database.cc) to the
// open of the store's wrapper (db/db.h): the store's repair mark says what an earlier life still
// owes (db/repair_mark.h), a store that fails to open for damage owes a repair too (db/repair/),
// and a repair is always followed by the rebuild (repair_rebuild.cc) before the mark goes. Every
// step leaves on disk what is still owed, so that a start after a kill, or after a failure of the
// system part way, finishes it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/status.h"
#include "leveldb/write_batch.h"
#include "platform/clock.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/folder_env.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_commit.h"
#include "syncer/core/db/repair_mark.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"
#include "syncer/core/db/store_lock.h"
#include "syncer/core/db/unmarked_damage.h"
#include "syncer/core/store/storage.h"

namespace syncer {

using db::RepairMark;

namespace {

void LogRepaired(const std::string& path, const std::vector<std::string>& set_aside) {
  std::string moved;
  for (const std::string& name : set_aside) moved += " " + name;
  LOG(INFO) << "SYNCER Repaired DB at " << path
            << (moved.empty() ? std::string() : ", setting aside in lost/:" + moved);
}

// Set once the tables of every earlier repair of the store were merged.
constexpr char kRepairedTablesMerged[] = "repaired_tables_merged";

// An earlier version's repair left every table in level 0 in the order of leveldb's repair, whose
// numbers, by which a read takes them, need not follow their records (db/repair/read_order.h): a
// read could answer an older record than the newest, until a compaction merged them. A store
// with a lost folder had a repair; it is compacted whole once, before anything reads it.
leveldb::Status MergeTablesOfEarlierRepairs(db::DB* db, const std::string& path, Clock* clock) {
  db::EntryKind lost = db::EntryKind::kMissing;
  leveldb::Status status = db->env()->LookUp(path + "/" + db::kLostFolderName, &lost);
  if (!status.ok() || lost == db::EntryKind::kMissing) return status;
  // Written once and never deleted: no table holds an older version of it.
  const std::string marker = PreferenceKey(kRepairedTablesMerged);
  std::string value;
  status = db->Get(db::ReadOptions(), marker, &value);
  if (!status.IsNotFound()) return status;
  LOG(INFO) << "SYNCER Merging the tables of the repairs of " << path;
  db->CompactAll();
  // A compaction gives no status back; leveldb hands what it met to the next write.
  return db->Put(db::WriteOptions(), marker, std::to_string(clock->NowMicros()));
}

}  // namespace

bool Database::OpenStore(bool wipe_first, leveldb::Status* open_status,
                         leveldb::Status* repair_status) {
  start_failure_ = leveldb::Status::OK();
  db::FolderEnv* env = options_->env();
  const auto fail = [&](const leveldb::Status& why) {
    start_failure_ = why;
    Close();
    // A start that failed lets the store go: the next start, or another instance, takes it.
    store_lock_.reset();
    return false;
  };
  const auto fail_first = [&](const std::string& what, const leveldb::Status& why) {
    LOG(ERROR) << "SYNCER " << what << " " << path_ << ": " << why.ToString();
    if (open_status != nullptr) *open_status = why;
    return fail(why);
  };

  // Every change that the start makes, and the store's whole life after it, is made under the
  // store's LOCK: another instance that starts meanwhile finds the store in use and changes
  // nothing.
  leveldb::Status status;
  if (!store_lock_) {
    // The LOCK lies in the store's folder, made here private to the user (leveldb would make it
    // readable by every local account). Its failure is the folder's own: the LOCK's open after
    // it would only say that the folder is missing.
    status = db::MakeStoreFolder(env, path_);
    if (!status.ok()) return fail_first("Could not make the folder of", status);
    status = db::StoreLock::Take(*options_, path_, &store_lock_);
    if (!status.ok()) return fail_first("Could not lock", status);
  }
  // Under the lock that the start goes on holding: nothing opens the store between the two. A
  // wipe that failed leaves the old store, which the caller did not ask to open. So is a wipe
  // that a kill or a failure of the system cut short finished, before anything else: what it
  // left is not to be repaired back. One that cannot be finished now fails the start, and its
  // mark still owes it.
  bool wipe = wipe_first;
  if (!wipe) {
    RepairMark owed;
    status = db::ReadRepairMark(env, path_, &owed);
    if (!status.ok()) return fail_first("Could not read the repair mark of", status);
    wipe = owed.owed == RepairMark::Owed::kWipe;
    if (wipe) LOG(WARN) << "SYNCER The store at " << path_ << " owes the end of a wipe";
  }
  if (wipe) {
    status = Wipe(path_, *options_);
    if (!status.ok()) return fail_first("Could not destroy the old store at", status);
  }

  // A repaired store that a kill left part way into its place is put there first.
  std::optional<db::FinishedRepair> finished;
  status = db::FinishRepair(path_, *options_, &finished);
  if (!status.ok()) return fail_first("Could not finish the repair of", status);
  if (finished) {
    // The repair of an earlier start that a kill stopped once it was whole: this start made it.
    last_repair_ = StoreRepair{finished->damage, leveldb::Status::OK(), finished->set_aside};
    LogRepaired(path_, finished->set_aside);
  }
  RepairMark mark;
  status = db::ReadRepairMark(env, path_, &mark);
  if (!status.ok()) return fail_first("Could not read the repair mark of", status);
  if (const std::string unmarked = db::UnmarkedDamage(env, path_);
      mark.owed == RepairMark::Owed::kNothing && !unmarked.empty()) {
    // Damage that a life of the store in this process met while the disk refused its mark.
    mark.owed = RepairMark::Owed::kRepair;
    mark.reason = unmarked;
  }
  bool holds_data = false;
  if (mark.owed != RepairMark::Owed::kNothing) {
    status = db::HoldsStoreData(env, path_, &holds_data);
    if (!status.ok()) return fail_first("Could not list", status);
  }
  if (mark.owed != RepairMark::Owed::kNothing && !holds_data) {
    // A store destroyed since, or never made: nothing is left to repair. (A repair never takes
    // the store's files away before the repaired ones are in place.)
    LOG(WARN) << "SYNCER Dropping the repair mark of " << path_ << ", which holds no store";
    mark = RepairMark();
    status = db::WriteRepairMark(env, path_, mark);
    if (!status.ok()) return fail_first("Could not clear the repair mark of", status);
  }
  if (mark.owed != RepairMark::Owed::kRepair) {
    bool foreign = false;
    status = db::HoldsForeignEntries(env, path_, &foreign);
    if (!status.ok()) return fail_first("Could not list", status);
    if (foreign) {
      // leveldb would follow it; the repair (which includes the rebuild) moves it aside.
      mark.owed = RepairMark::Owed::kRepair;
      mark.reason = "a link or a folder under the name of one of the store's files";
    }
  }

  if (mark.owed == RepairMark::Owed::kRepair) {
    LOG(ERROR) << "SYNCER The store at " << path_ << " owes a repair: " << mark.reason;
    if (open_status != nullptr) {
      *open_status = leveldb::Status::Corruption(path_, "owes a repair: " + mark.reason);
    }
  } else {
    // A store whose CURRENT file is gone must not be created anew over its own tables: it is
    // opened as it is, which fails, and then repaired from its tables and logs.
    const bool create = options_->leveldb_options().create_if_missing;
    bool lost_current = false;
    if (create) {
      status = db::LostCurrentFile(env, path_, &lost_current);
      if (!status.ok()) return fail_first("Could not list", status);
    }
    if (lost_current) {
      LOG(ERROR) << "SYNCER The store at " << path_ << " has lost its CURRENT file";
      options_->set_create_if_missing(false);
    }
    status = db::DB::Open(*options_, path_, &db_);
    options_->set_create_if_missing(create);
    if (open_status != nullptr) *open_status = status;
    if (!status.ok()) {
      // Without CURRENT, leveldb reports the store as missing; that is the case to repair.
      if (!db::IsStoreDamage(status, path_) && !(lost_current && status.IsInvalidArgument())) {
        LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
        return fail(status);
      }
      mark.owed = RepairMark::Owed::kRepair;
      mark.reason = status.ToString();
    }
  }

  if (mark.owed == RepairMark::Owed::kRepair) {
    db_.reset();
    if (!Repair(mark.reason, repair_status)) return fail(last_repair_->status);
    db::ForgetUnmarkedDamage(path_);
    // The repaired store is in place and owes its rebuild, which follows.
    status = db::ReadRepairMark(env, path_, &mark);
    if (!status.ok()) return fail_first("Could not read the repair mark of", status);
    status = db::DB::Open(*options_, path_, &db_);
    if (!status.ok()) {
      LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
      return fail(status);
    }
  }
  if (mark.owed == RepairMark::Owed::kRebuild) {
    LOG(ERROR) << "SYNCER The store at " << path_ << " owes the rebuild after its repair";
  }

  CHECK(db_);
  LOG(INFO) << "SYNCER Opened DB at " << path_;
  db_->set_damage_listener([this](const leveldb::Status& damage, const leveldb::Status& marked) {
    OnDamage(damage, marked);
  });
  status = MergeTablesOfEarlierRepairs(db_.get(), path_, clock_);
  if (db::IsStoreDamage(status, path_)) {
    // The store noted it and marked itself: the start-up load repairs it, as it repairs damage
    // that a read meets, and the merge comes again over the repaired store.
    LOG(ERROR) << "SYNCER The merge of the repaired tables of " << path_
               << " met damage: " << status.ToString();
  } else if (!status.ok()) {
    return fail_first("Could not merge the repaired tables of", status);
  }
  status = CreateMembers();
  if (!status.ok()) {
    LOG(ERROR) << "SYNCER Could not read the rollout state of " << path_ << ": "
               << status.ToString();
    return fail(status);
  }
  if (mark.owed == RepairMark::Owed::kRebuild) {
    // A repaired store is rebuilt where it is.
    if (!RebuildAfterRepair()) {
      // The mark still owes it: the next start rebuilds, whatever this one left.
      const leveldb::Status damage = ReadDamage();
      LOG(ERROR) << "SYNCER The rebuild of the repaired DB at " << path_
                 << " failed; the next start makes it again";
      return fail(damage.ok() ? leveldb::Status::IOError(path_, "the rebuild of its repair failed")
                              : damage);
    }
    // The rebuild's writes are on the disk before the mark that owes them goes: a power cut
    // must not leave the store without them and owing nothing.
    leveldb::WriteBatch nothing;
    db::WriteOptions synced;
    synced.set_sync(true);
    status = db_->Write(synced, &nothing);
    if (status.ok()) status = db::WriteRepairMark(env, path_, RepairMark());
    if (!status.ok()) {
      // Harmless: the next start makes the same rebuild once more.
      LOG(WARN) << "SYNCER Could not clear the repair mark of " << path_ << ": "
                << status.ToString();
    }
  }
  return true;
}

bool Database::Repair(const std::string& reason, leveldb::Status* repair_status) {
  StoreRepair report;
  report.damage = reason;
  std::unique_ptr<db::RepairInProgress> repair;
  report.status = db::RepairInProgress::Begin(path_, *options_, reason, &repair);
  if (report.status.ok()) {
    // The repaired store goes in place owing its rebuild, which the open makes: a kill before the
    // rebuild ended leaves it owed.
    report.status =
        repair->Put(RepairMark{RepairMark::Owed::kRebuild, repair->reason()}, &report.set_aside);
    repair.reset();
  }
  if (repair_status != nullptr) *repair_status = report.status;
  last_repair_ = report;
  if (!report.status.ok()) {
    LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << report.status.ToString();
    return false;
  }
  LogRepaired(path_, report.set_aside);
  return true;
}

void Database::OnDamage(const leveldb::Status& damage, const leveldb::Status& marked) {
  LOG(ERROR) << "SYNCER The store at " << path_ << " met damage: " << damage.ToString()
             << "; it is repaired at the next start";
  if (!marked.ok()) {
    LOG(ERROR) << "SYNCER Could not mark " << path_ << " for repair: " << marked.ToString();
  }
  if (damage_listener_) damage_listener_(damage);
}

bool Database::InitializeObjectsWithRepair(Payload* payload) {
  const bool loaded = InitializeObjects(payload);
  const leveldb::Status damage = ReadDamage();
  if (damage.ok()) {
    start_failure_ = loaded ? leveldb::Status::OK() : LoadFailure();
    return loaded;
  }
  CHECK(network_delegate_ == nullptr);
  LOG(ERROR) << "SYNCER The start-up load of " << path_ << " met damage: " << damage.ToString();
  const bool parcels_enabled = storage_->parcels_enabled();
  // The store is closed and opened again under the LOCK that the start holds.
  Close();
  // The store marked itself when it met the damage; once more, should that write have failed.
  const leveldb::Status marked = db::WriteRepairMark(
      options_->env(), path_, RepairMark{RepairMark::Owed::kRepair, damage.ToString()});
  if (!marked.ok()) {
    LOG(ERROR) << "SYNCER Could not mark " << path_ << " for repair: " << marked.ToString();
    start_failure_ = marked;
    return false;
  }
  if (!OpenStore(false, nullptr, nullptr)) return false;
  // The first run's marker may have been set aside with the rest; then that run comes again.
  if (parcels_enabled && !EnableThumbnailParcels()) return false;
  payload->Clear();
  const bool reloaded = InitializeObjects(payload);
  if (!ReadDamage().ok()) {
    // The store marked itself again: the next start repairs once more.
    LOG(ERROR) << "SYNCER The repaired DB at " << path_
               << " still cannot be read: " << ReadDamage().ToString();
    start_failure_ = ReadDamage();
    return false;
  }
  if (!reloaded) start_failure_ = LoadFailure();
  return reloaded;
}

leveldb::Status Database::ReadDamage() const { return db_->FirstDamage(); }

leveldb::Status Database::LoadFailure() const {
  return load_failure_.ok() ? leveldb::Status::IOError(path_, "the start-up load failed")
                            : load_failure_;
}

}  // namespace syncer
