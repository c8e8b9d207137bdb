// The files of tables that the store's Env (store_env.h) reads on the system's disk: read with
// pread, not mapped, so that a table cut short under the running store is damage and not the end
// of the process (store_env.h says why).
//
// Thread safety: as leveldb's random-access files, read from any thread at once.
#ifndef SYNCER_CORE_DB_PREAD_FILE_H_
#define SYNCER_CORE_DB_PREAD_FILE_H_

#include <string>

#include "leveldb/env.h"

namespace syncer::db {

// Opens `file` of the system's disk to read; `*result` is null on failure, which gives the
// system's error (folder_env.h).
leveldb::Status NewPreadFile(const std::string& file, leveldb::RandomAccessFile** result);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_PREAD_FILE_H_
