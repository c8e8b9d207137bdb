// The damage that a DB met in the store's files and could not mark for repair (db.h), kept for
// the life of the process so that the next start in it repairs the store all the same.
//
// Thread safety: thread-safe; one mutex of the process guards what is kept.
#ifndef SYNCER_CORE_DB_UNMARKED_DAMAGE_H_
#define SYNCER_CORE_DB_UNMARKED_DAMAGE_H_

#include <string>

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

// Damage that a DB of the store at `path` met and could not mark for repair (the disk refused the
// mark), kept for the life of the process so that a later open of the store in it repairs all
// the same; empty when none is kept. It holds only while the store's CURRENT file (read through
// `env`) is as it was then: every open of the store writes a new one, so another program that
// opened or repaired the store since has made it stale. A mark written for the store since, a
// repair that ended and DestroyDB forget it. Thread-safe.
std::string UnmarkedDamage(leveldb::Env* env, const std::string& path);
void ForgetUnmarkedDamage(const std::string& path);
// Keeps `reason` as the damage of the store at `path` that no mark tells of, beside the store's
// CURRENT file as `env` reads it now.
void KeepUnmarkedDamage(leveldb::Env* env, const std::string& path, const std::string& reason);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_UNMARKED_DAMAGE_H_
