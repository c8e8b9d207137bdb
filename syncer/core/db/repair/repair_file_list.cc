/*
 * Turns a FileList into checksummed text and back. FormatFileList and ParseFileList share the
 * prefixes and ChecksumLine, so a change to either side's wording or order must be made on both.
 * Parsing checks the checksum over the raw text first, then the lines in their fixed order, and
 * gives up the whole list at the first mismatch.
 */
#include "syncer/core/db/repair/repair_file_list.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "syncer/core/db/log_file.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

constexpr char kKeepsMark[] = "mark";
constexpr char kKeepsNoMark[] = "no mark";
constexpr char kDamagePrefix[] = "damage ";
constexpr char kRepairPrefix[] = "repair ";
constexpr char kDamagedPrefix[] = "damaged ";
constexpr char kChecksumPrefix[] = "checksum ";

// The list ends in a line of the checksum of what comes before it: a list that the disk changed
// is not taken for the repaired store's.
std::string ChecksumLine(std::string_view text) {
  return std::string(kChecksumPrefix) + std::to_string(Crc32c(text)) + "\n";
}

}  // namespace

std::string FormatFileList(const FileList& list) {
  std::string text = std::string(list.keeps_mark ? kKeepsMark : kKeepsNoMark) + "\n";
  std::string damage = list.damage;
  // A line break here would start a line that the parser takes for a file's, so "a\nb" is written,
  // and read back, as "a b".
  std::replace(damage.begin(), damage.end(), '\n', ' ');
  text += kDamagePrefix + damage + "\n";
  if (!list.repair.empty()) text += kRepairPrefix + list.repair + "\n";
  const auto line = [](const ListedFile& file) {
    return file.name + " " + std::to_string(file.digest.size) + " " +
           std::to_string(file.digest.crc) + "\n";
  };
  for (const ListedFile& file : list.damaged) text += kDamagedPrefix + line(file);
  for (const ListedFile& file : list.files) text += line(file);
  return text + ChecksumLine(text);
}

std::optional<FileList> ParseFileList(const std::string& whole) {
  // The last match is taken because the damage text may itself contain "checksum ".
  const size_t last = whole.rfind(kChecksumPrefix);
  if (last == std::string::npos) return std::nullopt;
  const std::string text = whole.substr(0, last);
  // Comparing all that remains also rejects a missing final line break or bytes added after it.
  if (ChecksumLine(text) != whole.substr(last)) return std::nullopt;
  FileList list;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || (line != kKeepsMark && line != kKeepsNoMark)) {
    return std::nullopt;
  }
  list.keeps_mark = line == kKeepsMark;
  if (!std::getline(lines, line) || !line.starts_with(kDamagePrefix)) return std::nullopt;
  // sizeof counts the closing null: "damage " has 7 characters and a sizeof of 8.
  list.damage = line.substr(sizeof(kDamagePrefix) - 1);
  while (std::getline(lines, line)) {
    // The repair's name comes first, before any file.
    if (line.starts_with(kRepairPrefix)) {
      if (!list.repair.empty() || !list.damaged.empty() || !list.files.empty()) return std::nullopt;
      list.repair = line.substr(sizeof(kRepairPrefix) - 1);
      if (list.repair.empty()) return std::nullopt;
      continue;
    }
    const bool damaged = line.starts_with(kDamagedPrefix);
    std::istringstream fields(damaged ? line.substr(sizeof(kDamagedPrefix) - 1) : line);
    ListedFile file;
    std::string rest;
    // "CURRENT 16 77" passes; a missing number or a fourth word does not.
    if (!(fields >> file.name >> file.digest.size >> file.digest.crc) || (fields >> rest) ||
        !IsStoreFileName(file.name) || (damaged && !list.files.empty())) {
      return std::nullopt;
    }
    (damaged ? list.damaged : list.files).push_back(std::move(file));
  }
  // A list without files still parses, so callers judge whether it describes a whole store.
  return list;
}

// Searches only the repaired store's files; the pointer holds while list.files is unchanged.
const ListedFile* FindListed(const FileList& list, const std::string& name) {
  for (const ListedFile& file : list.files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace syncer::db
