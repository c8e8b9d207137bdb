// Second names, copies and checksums of a store's files, for the repair that builds the repaired
// store beside the damaged one.
//
// Thread safety: stateless; any thread may call them.
#ifndef SYNCER_CORE_DB_REPAIR_FILE_COPIES_H_
#define SYNCER_CORE_DB_REPAIR_FILE_COPIES_H_

#include <cstdint>
#include <string>

#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

// A second name for the file `from` at `to`, on the same disk; a copy where the disk (or an Env
// that is not the disk's) cannot link. A link shares the file: neither leveldb's repair nor its
// open writes into a file it did not make, so the damaged store's files stay as they were. `to`
// must not exist: the copy is made exclusively, never through a link.
leveldb::Status LinkOrCopy(FolderEnv* env, const std::string& from, const std::string& to);

// The size and CRC-32C of what a file holds.
struct Digest {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const Digest&) const = default;
};

leveldb::Status DigestOf(FolderEnv* env, const std::string& file, Digest* digest);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_FILE_COPIES_H_
