/*
 * Walks the dirty-chunk space in key order and cuts each key at its first slash, handing the
 * visitor slices instead of copies, so a visitor that keeps an id must copy it.
 */
#include "syncer/core/db/dirty_chunk_marks.h"

#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"

namespace syncer::db {

DirtyChunkMark SplitDirtyChunkMark(leveldb::Slice key, leveldb::Slice rest) {
  DirtyChunkMark mark{key, leveldb::Slice(), rest};
  const int separator = FindChunkSeparatorIndex(rest);  // 0, with a warning, when there is none.
  // Index 0 alone is ambiguous: "/r5" has its slash there, while "r5" has none and stays whole as
  // the row.
  if (separator > 0 || (!rest.empty() && rest[0] == '/')) {
    mark.thread_id = leveldb::Slice(rest.data(), separator);
    mark.row_id = leveldb::Slice(rest.data() + separator + 1, rest.size() - separator - 1);
  }
  return mark;
}

leveldb::Status ForEachDirtyChunkMark(const DB& db, const ReadOptions& options,
                                      const std::function<bool(const DirtyChunkMark&)>& visit) {
  PrefixScan scan(db, options, kDirtyChunkSpace);
  for (; scan.Valid(); scan.Next()) {
    if (!visit(SplitDirtyChunkMark(scan.key(), scan.suffix()))) break;
  }
  return scan.status();
}

}  // namespace syncer::db
