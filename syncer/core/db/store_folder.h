// What a store's folder holds, read as input. Another program, a restore or a damaged disk may
// have put anything there under any name: a link where a folder was, a file where a table was,
// a name leveldb never writes. The store takes only its own names, and nothing here follows a
// link: a link is seen, renamed or removed, never opened.
//
// Thread safety: stateless; the store's LOCK keeps two writers of the folder apart.
#ifndef SYNCER_CORE_DB_STORE_FOLDER_H_
#define SYNCER_CORE_DB_STORE_FOLDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/status.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::db {

enum class EntryKind { kMissing, kFile, kFolder, kOther };

// What `folder`/`name` is, without following a link: a link, a device or a socket is kOther. An
// Env that is not the disk's (a store in memory) has files and no links; there a folder is a name
// that other files' names begin with.
EntryKind KindOf(leveldb::Env* env, const std::string& folder, const std::string& name);

// The number in a store's file name ("000012.ldb", "000007.log", "MANIFEST-000004"); none for
// any other name, and none for a number too large for 64 bits, which leveldb never writes.
std::optional<uint64_t> StoreFileNumber(std::string_view name);

// Whether `name` is one of the files that make a store: a numbered table or log, a
// MANIFEST-<number>, or CURRENT.
bool IsStoreFileName(std::string_view name);

// The store's files that lie in `folder` as plain files, in name order; none when it cannot be
// listed.
std::vector<std::string> StoreFilesIn(leveldb::Env* env, const std::string& folder);

// A name in `folder` that nothing holds yet: `name`, or `name` with ".1", ".2" ... after it.
std::string FreeName(leveldb::Env* env, const std::string& folder, const std::string& name);

// Renames `folder`/`name`, whatever it is, to a free "<name>.aside" in the same folder, so that
// nothing it is or points at is lost or changed.
leveldb::Status MoveAside(leveldb::Env* env, const std::string& folder, const std::string& name);

// Makes `folder`/`name` a folder of the store, private to its owner: made when missing, and
// moved aside first when it is a file or a link.
leveldb::Status EnsurePrivateFolder(leveldb::Env* env, const std::string& folder,
                                    const std::string& name);

// Removes the folder `path` and everything in it, links as links, to a depth of a few folders.
leveldb::Status RemoveFolder(leveldb::Env* env, const std::string& path);

// Forces the names in the folder `path` (files made, renamed or removed there) to the disk, so
// that a power cut keeps them in the order they were made; nothing for a folder that is not on
// the disk.
void SyncFolder(const std::string& path);

// Writes `text` into the new file `file` and forces it to the disk. Whatever held that name
// before (a link, too) is removed first, never written through.
leveldb::Status WriteFileSynced(leveldb::Env* env, const std::string& file,
                                const std::string& text);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_FOLDER_H_
