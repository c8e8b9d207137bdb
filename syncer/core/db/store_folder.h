// What a store's folder holds, read as input. Another program, a restore or a damaged disk may
// have put anything there under any name: a link where a folder was, a file where a table was,
// a name leveldb never writes. The store takes only its own names, and nothing here follows a
// link: a link is seen, renamed or removed, never opened.
//
// Every answer comes with the system's status: only "does not exist" says that a name is free
// (folder_env.h), and a listing or a look-up that failed fails the caller's work, which then
// leaves the folder as it was.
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
#include "syncer/core/db/folder_env.h"

namespace syncer::db {

// What `folder`/`name` is, without following a link (FolderEnv::LookUp).
leveldb::Status KindOf(FolderEnv* env, const std::string& folder, const std::string& name,
                       EntryKind* kind);

// The number in a store's file name ("000012.ldb", "000007.log", "MANIFEST-000004"); none for
// any other name, and none for a number too large for 64 bits, which leveldb never writes.
std::optional<uint64_t> StoreFileNumber(std::string_view name);

// Whether `name` is one of the files that make a store: a numbered table or log, a
// MANIFEST-<number>, or CURRENT.
bool IsStoreFileName(std::string_view name);

// The manifest that the text of a CURRENT file names: "MANIFEST-<number>" and a newline. None for
// any other text.
std::optional<std::string> ManifestNamedBy(std::string_view current);

// The store's files that lie in `folder` as plain files, in name order.
leveldb::Status StoreFilesIn(FolderEnv* env, const std::string& folder,
                             std::vector<std::string>* files);

// A name in `folder` that nothing holds: `name`, or `name` with ".1", ".2" ... after it.
leveldb::Status FreeName(FolderEnv* env, const std::string& folder, const std::string& name,
                         std::string* free);

// Renames `folder`/`name`, whatever it is, to a free "<name>.aside" in the same folder, so that
// nothing it is or points at is lost or changed. What it holds may be the user's data, as lost/
// does, and is kept as private first: a file loses the group's and others' rights, and so do a
// folder and the folders and files in it (KeepFolderPrivate, whose failure leaves it unmoved); a
// link is moved as it is, and what it points at is left alone.
leveldb::Status MoveAside(FolderEnv* env, const std::string& folder, const std::string& name);

// Frees the name of a file that the store makes for its own work (a probe, a log's cut, a new
// mark or list), which the store writes and then renames or removes: a plain file there is one
// that a kill left, and goes; anything else (a folder, a link) is moved aside.
leveldb::Status ClearOwnName(FolderEnv* env, const std::string& folder, const std::string& name);

// Makes the store's own folder `path` when it is missing, private to its owner (never its parents:
// the folder that holds it is the host's), and keeps one that is there, made private. On the
// system's disk a link to a folder is that folder, as the store's lock knows it (process_locks.h).
// The system's error otherwise, in its words: NotFound when the folder that should hold it is
// missing, "Not a directory" when a plain file lies in its place or in the path to it, and the
// folder's own error (no rights, a disk mounted read-only, a full disk, one that fails).
leveldb::Status MakeStoreFolder(FolderEnv* env, const std::string& path);

// Makes `folder`/`name` a folder of the store, private to its owner: made when missing, and
// moved aside first when it is a file or a link.
leveldb::Status EnsurePrivateFolder(FolderEnv* env, const std::string& folder,
                                    const std::string& name);

// Removes the folder `path` and everything in it, links as links, to a depth of a few folders.
// Only for a folder that the store made and whose every file it may remove. The file `last` in it,
// when given, goes after everything else, so that a folder that a kill stopped part way still
// holds it.
leveldb::Status RemoveFolder(FolderEnv* env, const std::string& path, const std::string& last = "");

// Takes the group's and others' rights from the folder `path`, and from the folders and files in
// it to a depth of a few folders, never through a link. A mode that cannot be changed (another
// account's) is left as it is, the same best effort as KeepExistingDirectoryPrivate; a listing or
// a look-up that fails is an error, and the caller leaves the folder where it is.
leveldb::Status KeepFolderPrivate(FolderEnv* env, const std::string& path);

// Writes `text` into the file `file`, which the store makes for its own work, and forces it to the
// disk. The name is cleared first (ClearOwnName) and the file made exclusively, so that nothing is
// written through a link, even one made meanwhile.
leveldb::Status WriteFileSynced(FolderEnv* env, const std::string& file, const std::string& text);

// The store's LOCK is opened, and made when missing, only as a plain file (process_locks.h never
// follows a link): a link or a folder under its name is moved aside first.
leveldb::Status SetAsideForeignLock(FolderEnv* env, const std::string& path);

// Whether the folder `path` holds any of a store's data files: a table, a log or a manifest.
leveldb::Status HoldsStoreData(FolderEnv* env, const std::string& path, bool* holds);

// Whether the folder `path` holds, under the name of one of a store's files, something that is
// not a plain file (a link, a folder): leveldb would follow it, so the store owes a repair, which
// moves it into the lost folder.
leveldb::Status HoldsForeignEntries(FolderEnv* env, const std::string& path, bool* holds);

// Whether the folder `path` holds a store's data while its CURRENT file, which names the live
// MANIFEST, is gone. Opening such a folder with create_if_missing would start an empty store
// there, and leveldb would then delete the old tables as obsolete. False for a missing or empty
// folder, and for one that holds only leveldb's info log and lock.
leveldb::Status LostCurrentFile(FolderEnv* env, const std::string& path, bool* lost);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_STORE_FOLDER_H_
