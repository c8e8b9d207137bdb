// The records of a store's tables and logs as the files hold them, each with the sequence number
// that leveldb gave it, and the newest of a few keys.
//
// leveldb numbers every record it takes, in the order it takes them, and keeps the number with
// the record in its logs and tables; its reads never show it. A store that a repair rebuilt from
// files it could not tell apart may hold a record that a later write had replaced: only the
// numbers tell which of two records was written last.
//
// Thread safety: stateless; the files are read as they are, also while the store is open.
#ifndef SYNCER_CORE_DB_RECORD_SEQUENCES_H_
#define SYNCER_CORE_DB_RECORD_SEQUENCES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "leveldb/status.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

class FolderEnv;

// One record as leveldb keeps it in a table or a log: its key, its sequence number, whether it is
// a deletion, and the value it puts (empty for a deletion). The views last for the call only.
struct FileRecord {
  std::string_view key;
  uint64_t sequence = 0;
  bool deletion = false;
  std::string_view value;
};
using RecordVisitor = std::function<void(const FileRecord&)>;

// Visits the records of the table `file` in the table's order, each block's checksum verified. An
// error when it cannot be opened as a table, when a key is too short to hold its sequence number
// (the walk stops there), or when a block failed its checksum (the walk goes on past it).
leveldb::Status ForEachTableRecord(leveldb::Env* env, const std::string& file,
                                   const RecordVisitor& visit);
// Visits the records of `batch`, one record of a log, in their order; false when it cannot be
// framed as a batch (the records before the break are visited).
bool ForEachBatchRecord(std::string_view batch, const RecordVisitor& visit);

// For each of `keys` that a readable record of the tables and logs in `folder` puts a value
// under, the highest sequence number of such a record, in `newest`. A record that cannot be read
// for damage (a block or a log record that fails its checksum, a file that is no table or log)
// tells nothing, nor does a file that is gone (a compaction replaced it meanwhile); a deletion
// puts nothing. A failure of the system (a listing or a read that the disk refused) is returned:
// what the records say is then not known.
leveldb::Status NewestPuts(FolderEnv* env, const std::string& folder,
                           const std::set<std::string>& keys,
                           std::map<std::string, uint64_t>* newest);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_RECORD_SEQUENCES_H_
