// What the manifests in a store's folder say of the tables and logs beside them.
//
// A compaction replaces tables with new ones, and a flush a log with a table; leveldb deletes the
// files it replaced only once no read holds them, and at the latest when it next opens the store,
// so a kill or a close can leave them in the folder. They hold nothing that the store holds, but
// older versions of what it holds, and deletions that a compaction already applied are not in
// them: leveldb's repair, which takes every table and log in the folder for data, would bring the
// deleted records back. The manifests name the files that replaced them.
//
// Thread safety: stateless; the store must be closed.
#ifndef SYNCER_CORE_DB_REPAIR_STORE_MANIFEST_H_
#define SYNCER_CORE_DB_REPAIR_STORE_MANIFEST_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "leveldb/status.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

// The tables and logs in the folder `path` that a manifest says were replaced: those that a
// readable edit deleted and no later edit brought back, the logs older than the log that the live
// manifest (the one CURRENT names) names, and, when the live manifest reads whole to its end
// (every edit sound, none cut short, the records that an open needs among them), every table and
// log in the folder that it does not name live. The log number and the live tables come from the
// same manifest: a newer one that a kill left before CURRENT named it tells nothing. A manifest
// that cannot be read, or that breaks part way, tells only what it said before the break; a folder
// without one tells nothing.
// An error when the folder could not be listed, or CURRENT or a manifest could not be read for a
// failure of the system: what the manifests say is then not known.
leveldb::Status ReplacedFiles(leveldb::Env* env, const std::string& path,
                              std::vector<std::string>* replaced);

// What the manifest `file` names live: the numbers of its tables and of its logs.
struct ManifestFiles {
  std::set<uint64_t> tables;
  uint64_t log_number = 0;
  uint64_t prev_log_number = 0;
  // Read to its end and whole, with the records that an open needs (see ReplacedFiles).
  bool whole = false;
};
// An error when it cannot be read; a manifest that breaks part way reads as not whole.
leveldb::Status ReadManifestFiles(leveldb::Env* env, const std::string& file, ManifestFiles* files);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_STORE_MANIFEST_H_
