// Which tables and logs in a store's folder were replaced, as the records they hold show it, for
// a folder whose live manifest lost the edits that would say (store_manifest.h).
//
// A compaction writes the records of its input tables that still count into new tables, each with
// the key and sequence number it had, and drops the rest: a version that a newer one of the same
// key replaced, and, where nothing older can lie below, a deletion with what it deleted. A flush
// writes every record of a log into a table, with its sequence number. No two tables that a store
// holds live share a record. So:
//
//   - A table is replaced when a table numbered above it holds one of its records, and the
//     tables numbered above it that hold its records reach, in key order, at least as far as its
//     last readable record: the compaction that made them read all of it. (A compaction cut short
//     by a kill leaves new tables that end part way through; its inputs are then kept.)
//   - The tables that lay at level 0 in what the live manifest still reads, with key ranges that
//     overlap, one after the other, went into one compaction together: leveldb compacts level 0
//     by such runs. When one of them is replaced, so is each of the others that the new tables
//     reach past: it may hold nothing that counts any more, only what the compaction dropped.
//   - A log is replaced when tables numbered above it hold every one of its records.
//
// What is read is input: a record that cannot be read tells nothing, and a file that cannot be
// read as a table or a log is replaced by nothing here.
//
// Thread safety: stateless; the store must be closed.
#ifndef SYNCER_CORE_DB_STORE_RECORDS_H_
#define SYNCER_CORE_DB_STORE_RECORDS_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

// A table that the live manifest places at level 0, with the range of the user keys it holds.
struct LevelZeroTable {
  uint64_t number = 0;
  std::string smallest;
  std::string largest;
};

// The numbers of the tables and logs among `files` (names of the store's files in the folder
// `path`) that their records show were replaced, as above. `level_zero` are the tables that the
// live manifest, as far as it reads, places at level 0.
std::set<uint64_t> ReplacedByTheirRecords(leveldb::Env* env, const std::string& path,
                                          const std::vector<std::string>& files,
                                          const std::vector<LevelZeroTable>& level_zero);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_RECORDS_H_
