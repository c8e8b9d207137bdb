#include "syncer/core/db/repair_mark.h"

#include <sstream>

#include "leveldb/env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The file is two lines of text: what is owed, then the reason. An earlier version wrote a line
// after them for each file its repair moved or made.
constexpr char kOwesRepair[] = "owes repair";
constexpr char kOwesRebuild[] = "owes rebuild";
constexpr char kReasonPrefix[] = "reason ";
constexpr char kMovedPrefix[] = "moved ";
constexpr char kCreatedPrefix[] = "created ";

std::string Format(const RepairMark& mark) {
  std::string text = mark.owed == RepairMark::Owed::kRebuild ? kOwesRebuild : kOwesRepair;
  text += "\n";
  std::string reason = mark.reason;
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  text += kReasonPrefix + reason + "\n";
  return text;
}

RepairMark Parse(const std::string& text) {
  RepairMark mark;
  mark.owed = RepairMark::Owed::kRepair;
  std::istringstream lines(text);
  std::string line;
  if (std::getline(lines, line) && line == kOwesRebuild) mark.owed = RepairMark::Owed::kRebuild;
  while (std::getline(lines, line)) {
    if (line.starts_with(kReasonPrefix)) {
      mark.reason = line.substr(sizeof(kReasonPrefix) - 1);
    } else if (line.starts_with(kMovedPrefix)) {
      mark.earlier_moved.push_back(line.substr(sizeof(kMovedPrefix) - 1));
    } else if (line.starts_with(kCreatedPrefix)) {
      mark.earlier_created.push_back(line.substr(sizeof(kCreatedPrefix) - 1));
    }
  }
  return mark;
}

}  // namespace

leveldb::Status ReadRepairMark(leveldb::Env* env, const std::string& path, RepairMark* mark) {
  *mark = RepairMark();
  switch (KindOf(env, path, kRepairMarkName)) {
    case EntryKind::kMissing:
      return leveldb::Status::OK();
    case EntryKind::kFile:
      break;
    default:
      // Not written by the store: it is not read, and the next write of the mark replaces it.
      mark->owed = RepairMark::Owed::kRepair;
      mark->reason = "a repair mark that is not a plain file";
      return leveldb::Status::OK();
  }
  std::string text;
  leveldb::Status status = leveldb::ReadFileToString(env, path + "/" + kRepairMarkName, &text);
  if (!status.ok()) return status;
  *mark = Parse(text);
  return status;
}

leveldb::Status WriteRepairMark(leveldb::Env* env, const std::string& path,
                                const RepairMark& mark) {
  const std::string file = path + "/" + kRepairMarkName;
  const EntryKind kind = KindOf(env, path, kRepairMarkName);
  if (kind == EntryKind::kFolder) {
    // A rename onto a folder fails, and a folder is not removed here: it goes aside.
    leveldb::Status status = MoveAside(env, path, kRepairMarkName);
    if (!status.ok()) return status;
  }
  if (mark.owed == RepairMark::Owed::kNothing) {
    return kind == EntryKind::kFile || kind == EntryKind::kOther ? env->RemoveFile(file)
                                                                 : leveldb::Status::OK();
  }
  const std::string temporary = file + ".new";
  leveldb::Status status = WriteFileSynced(env, temporary, Format(mark));
  if (status.ok()) status = env->RenameFile(temporary, file);
  if (!status.ok()) env->RemoveFile(temporary);
  return status;
}

}  // namespace syncer::db
