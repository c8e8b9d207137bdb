// The marks of the spreadsheet rows edited here and not yet uploaded: one key
// "dchunk/<thread>/<row>" a row (keys.h), walked in key order.
//
// Thread safety: as PrefixScan; the walk belongs to the calling thread.
#ifndef SYNCER_CORE_DB_DIRTY_CHUNK_MARKS_H_
#define SYNCER_CORE_DB_DIRTY_CHUNK_MARKS_H_

#include <functional>

#include "leveldb/slice.h"
#include "leveldb/status.h"

namespace syncer::db {

class DB;
class ReadOptions;

// One mark, valid during its visit only.
struct DirtyChunkMark {
  leveldb::Slice key;  // As stored.
  // Empty for a mark stored without a thread ("dchunk//row", or "dchunk/row" from an older
  // version), which still gives its row.
  leveldb::Slice thread_id;
  leveldb::Slice row_id;
};

// Splits a mark's key; `rest` is the key after the space's prefix.
DirtyChunkMark SplitDirtyChunkMark(leveldb::Slice key, leveldb::Slice rest);

// Visits every mark until `visit` returns false. Not OK when a read error ended the walk.
leveldb::Status ForEachDirtyChunkMark(const DB& db, const ReadOptions& options,
                                      const std::function<bool(const DirtyChunkMark&)>& visit);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_DIRTY_CHUNK_MARKS_H_
