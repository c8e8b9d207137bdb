// The sequence numbers that leveldb gave the records of a few keys, read from a store's files.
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
#include <map>
#include <set>
#include <string>

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

// For each of `keys` that a readable record of the tables and logs in `folder` puts a value
// under, the highest sequence number of such a record. A record that cannot be read (a block or
// a log record that fails its checksum, a file that is no table or log) tells nothing; a deletion
// puts nothing.
std::map<std::string, uint64_t> NewestPuts(leveldb::Env* env, const std::string& folder,
                                           const std::set<std::string>& keys);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_RECORD_SEQUENCES_H_
