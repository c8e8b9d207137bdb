#include "syncer/core/db/unmarked_damage.h"

#include <map>
#include <string>

#include "leveldb/env.h"
#include "leveldb/status.h"
#include "platform/mutex.h"

namespace syncer::db {
namespace {

// Damage met that no mark on disk tells of, and the store's CURRENT file then.
struct Unmarked {
  std::string reason;
  std::string current;
};

// The damage met that no mark on disk tells of, by store folder.
struct UnmarkedDamages {
  Mutex mutex;
  std::map<std::string, Unmarked> by_path;  // Guarded by mutex.
};

// The text of the store's CURRENT file, empty when there is none; an error when it could not be
// read.
leveldb::Status CurrentOf(leveldb::Env* env, const std::string& path, std::string* text) {
  text->clear();
  const leveldb::Status status = leveldb::ReadFileToString(env, path + "/CURRENT", text);
  return status.IsNotFound() ? leveldb::Status::OK() : status;
}

UnmarkedDamages& AllUnmarked() {
  static UnmarkedDamages* const damages = new UnmarkedDamages;
  return *damages;
}

}  // namespace

std::string UnmarkedDamage(leveldb::Env* env, const std::string& path) {
  std::string current;
  const leveldb::Status read = CurrentOf(env, path, &current);
  Lock lock(&AllUnmarked().mutex);
  const auto found = AllUnmarked().by_path.find(path);
  if (found == AllUnmarked().by_path.end()) return "";
  // A CURRENT that could not be read says nothing of whether the store changed since.
  if (read.ok() && found->second.current != current) {
    AllUnmarked().by_path.erase(found);
    return "";
  }
  return found->second.reason;
}

void ForgetUnmarkedDamage(const std::string& path) {
  Lock lock(&AllUnmarked().mutex);
  AllUnmarked().by_path.erase(path);
}

void KeepUnmarkedDamage(leveldb::Env* env, const std::string& path, const std::string& reason) {
  std::string current;
  CurrentOf(env, path, &current);
  Lock lock(&AllUnmarked().mutex);
  AllUnmarked().by_path[path] = Unmarked{reason, current};
}

}  // namespace syncer::db
