// The record format of leveldb's write-ahead logs and manifests, read with the checksum of every
// record verified and written anew.
//
// A log is a run of 32 KiB blocks; a block holds fragments, each a 7-byte header (a masked
// CRC-32C of its type and bytes, its length, its type) and its bytes; a record is one fragment or
// a first, middle and last ones. leveldb's own repair reads logs without their checksums, so a
// changed byte in a log would be taken for data: the repair reads them here first.
//
// Thread safety: stateless; any thread may call it.
#ifndef SYNCER_CORE_DB_LOG_FILE_H_
#define SYNCER_CORE_DB_LOG_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/status.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

class FolderEnv;

struct LogRecords {
  // The whole records whose every fragment's checksum holds, in their order.
  std::vector<std::string> records;
  // Whether a fragment failed its checksum, or the framing broke, before the end of the file. A
  // record cut short at the very end, as a kill in the middle of a write leaves it, is no damage.
  bool damaged = false;
  // Whether the file ends in a record cut short. A kill leaves one; so does a length that the
  // disk changed to reach past the end, and then the records after it are lost.
  bool cut_short = false;
  // Whether zeros stand where a record could begin, to the end of a block or of the file: the
  // room a file was given past its last write, or a stretch that the disk blanked. Read as the
  // end of what was written, as leveldb reads them; what stood there is unknown.
  bool zero_filled = false;
};

// Reads the log `file` through `env`; an error when the file cannot be read.
leveldb::Status ReadLogFile(leveldb::Env* env, const std::string& file, LogRecords* log);

// Writes `records` into the new file `file` in the log format, and forces it to the disk. The
// file must not exist: it is made exclusively, never through a link (FolderEnv::NewExclusiveFile).
leveldb::Status WriteLogFile(FolderEnv* env, const std::string& file,
                             const std::vector<std::string>& records);

// Reads a varint, as leveldb writes the numbers of its records, off the front of `in`; false
// when `in` ends first or the number runs past 64 bits.
bool ReadVarint(std::string_view* in, uint64_t* value);
// Reads a varint length and that many bytes off the front of `in` into `bytes`; false when `in`
// holds fewer.
bool ReadLengthPrefixed(std::string_view* in, std::string_view* bytes);

// CRC-32C (Castagnoli) of `data`, continuing `crc`, as leveldb checksums its records and blocks.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_LOG_FILE_H_
