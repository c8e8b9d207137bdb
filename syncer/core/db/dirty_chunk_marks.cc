#include "syncer/core/db/dirty_chunk_marks.h"

#include <cstring>

#include "syncer/core/db/keys.h"
#include "syncer/core/db/prefix_scan.h"

namespace syncer::db {

leveldb::Status ForEachDirtyChunkMark(const DB& db, const ReadOptions& options,
                                      const std::function<bool(const DirtyChunkMark&)>& visit) {
  PrefixScan scan(db, options, kDirtyChunkSpace);
  for (; scan.Valid(); scan.Next()) {
    const leveldb::Slice rest = scan.suffix();
    const char* slash = static_cast<const char*>(std::memchr(rest.data(), '/', rest.size()));
    DirtyChunkMark mark{scan.key(), leveldb::Slice(), rest};
    if (slash != nullptr) {
      const size_t thread_size = slash - rest.data();
      mark.thread_id = leveldb::Slice(rest.data(), thread_size);
      mark.row_id = leveldb::Slice(slash + 1, rest.size() - thread_size - 1);
    }
    if (!visit(mark)) break;
  }
  return scan.status();
}

}  // namespace syncer::db
