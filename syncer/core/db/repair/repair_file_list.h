// The list of the repaired store's files, which a repair writes into its work folder as the one
// step that makes its result whole (repair.h). It names the mark that the store is to keep, what
// called for the repair, the repair itself (by the name that the store's mark gives it), the
// damaged store that it was built from (its CURRENT and the manifest that CURRENT named, as the
// repair read them), and each file of the repaired store with its size and checksum, and it ends
// in a checksum of its own: a list that the disk changed is not taken for the repaired store's.
// Only a list of the repair that the store's mark owes, beside the damaged store that it names,
// is put in place (repair_commit.h).
//
// Thread safety: plain values and pure functions.
#ifndef SYNCER_CORE_DB_REPAIR_REPAIR_FILE_LIST_H_
#define SYNCER_CORE_DB_REPAIR_REPAIR_FILE_LIST_H_

#include <optional>
#include <string>
#include <vector>

#include "syncer/core/db/repair/file_copies.h"

namespace syncer::db {

// The list's name in the work folder.
inline constexpr char kFileListName[] = "REPAIR-FILES";

struct ListedFile {
  std::string name;
  Digest digest;
  bool operator==(const ListedFile&) const = default;
};

struct FileList {
  bool keeps_mark = false;
  std::string damage;
  // The repair's name (RepairMark::repair); empty in a list of an earlier version, which no mark
  // owes.
  std::string repair;
  // The damaged store's CURRENT and the manifest that it named, those of them that were plain
  // files, as the repair read them (CurrentAndManifest).
  std::vector<ListedFile> damaged;
  std::vector<ListedFile> files;  // The repaired store's, CURRENT last.
};

// The list's text: a line that says whether the store keeps a mark, one of what called for the
// repair, one of the repair's name, a line for each file of the damaged store and then for each
// of the repaired store (its name, its size and the CRC-32C of its bytes), and the checksum of
// the lines before it. An earlier version wrote no name and no damaged store's files.
std::string FormatFileList(const FileList& list);
// None for a text that FormatFileList did not write, or that changed since.
std::optional<FileList> ParseFileList(const std::string& text);
// The listed file of that name; null when none is.
const ListedFile* FindListed(const FileList& list, const std::string& name);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_REPAIR_FILE_LIST_H_
