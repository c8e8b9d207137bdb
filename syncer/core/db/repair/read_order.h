// The order in which the repaired store's reads take its tables (step 5 of repair.h).
//
// leveldb's repair puts every table that it keeps in level 0, where a read of a key takes the
// table of the highest number that holds it for the one with its newest record. The numbers need
// not follow the records: the tables made of logs are numbered in the order in which the folder
// lists the logs (and a damaged log's clean copy is numbered above the logs after it), and a
// table that a compaction wrote for a deeper level may bear a higher number than a flush that
// holds newer records of its keys. Such a store answers a read with an older version than its
// newest, or with a record that was deleted since, and an edit written over that is lost. Its
// iterators are right: they merge the tables by the records' sequence numbers.
//
// Thread safety: stateless; the caller holds the store's LOCK, and nothing else has the folder
// open.
#ifndef SYNCER_CORE_DB_REPAIR_READ_ORDER_H_
#define SYNCER_CORE_DB_REPAIR_READ_ORDER_H_

#include <string>

#include "leveldb/options.h"
#include "leveldb/status.h"

namespace syncer::db {

// Makes every read of the repaired store in `folder` answer the newest record of its key, as its
// iterators do: each key that a read would answer otherwise is written again, its newest value
// or its deletion, above every table. The sound tables stay as they are. An error when a table or
// a read failed, or the writes did; the folder must then not be put in place.
leveldb::Status PutNewestRecordsFirst(const std::string& folder, const leveldb::Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_READ_ORDER_H_
