// The list of the repaired store's files, which a repair writes into its work folder as the one
// step that makes its result whole (repair.h). It names the mark that the store is to keep, what
// called for the repair, and each file of the repaired store with its size and checksum, and it
// ends in a checksum of its own: a list that the disk changed is not taken for the repaired
// store's.
//
// Thread safety: plain values and pure functions.
#ifndef SYNCER_CORE_DB_REPAIR_FILE_LIST_H_
#define SYNCER_CORE_DB_REPAIR_FILE_LIST_H_

#include <optional>
#include <string>
#include <vector>

#include "syncer/core/db/file_copies.h"

namespace syncer::db {

// The list's name in the work folder.
inline constexpr char kFileListName[] = "REPAIR-FILES";

struct ListedFile {
  std::string name;
  Digest digest;
};

struct FileList {
  bool keeps_mark = false;
  std::string damage;
  std::vector<ListedFile> files;  // The repaired store's, CURRENT last.
};

// The list's text: a line that says whether the store keeps a mark, one of what called for the
// repair, a line for each file (its name, its size and the CRC-32C of its bytes), and the checksum
// of the lines before it.
std::string FormatFileList(const FileList& list);
// None for a text that FormatFileList did not write, or that changed since.
std::optional<FileList> ParseFileList(const std::string& text);
// The listed file of that name; null when none is.
const ListedFile* FindListed(const FileList& list, const std::string& name);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_REPAIR_FILE_LIST_H_
