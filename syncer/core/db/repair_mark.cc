#include "syncer/core/db/repair_mark.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>

#include "leveldb/env.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The file is lines of text: what is owed, the reason, then the name of the repair and whether
// its putting in place has begun, when there are. An earlier version wrote only the first two,
// and after them a line for each file its repair moved or made; a line that it does not know,
// a version reads as nothing, and a first line that it does not know as owing a repair.
constexpr char kOwesRepair[] = "owes repair";
constexpr char kOwesRebuild[] = "owes rebuild";
constexpr char kOwesWipe[] = "owes wipe";
constexpr char kReasonPrefix[] = "reason ";
constexpr char kRepairPrefix[] = "repair ";
constexpr char kPlacing[] = "placing";
constexpr char kMovedPrefix[] = "moved ";
// The bits of a repair's name, drawn 32 at a time.
constexpr int kRepairNameWords = 4;

std::string Format(const RepairMark& mark) {
  std::string text = mark.owed == RepairMark::Owed::kRebuild ? kOwesRebuild
                     : mark.owed == RepairMark::Owed::kWipe  ? kOwesWipe
                                                             : kOwesRepair;
  text += "\n";
  std::string reason = mark.reason;
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  text += kReasonPrefix + reason + "\n";
  if (!mark.repair.empty()) text += kRepairPrefix + mark.repair + "\n";
  if (mark.placing) text += std::string(kPlacing) + "\n";
  return text;
}

RepairMark Parse(const std::string& text) {
  RepairMark mark;
  mark.owed = RepairMark::Owed::kRepair;
  std::istringstream lines(text);
  std::string line;
  if (std::getline(lines, line)) {
    if (line == kOwesRebuild) mark.owed = RepairMark::Owed::kRebuild;
    if (line == kOwesWipe) mark.owed = RepairMark::Owed::kWipe;
  }
  while (std::getline(lines, line)) {
    if (line.starts_with(kReasonPrefix)) {
      mark.reason = line.substr(sizeof(kReasonPrefix) - 1);
    } else if (line.starts_with(kRepairPrefix)) {
      mark.repair = line.substr(sizeof(kRepairPrefix) - 1);
    } else if (line == kPlacing) {
      mark.placing = true;
    } else if (line.starts_with(kMovedPrefix)) {
      mark.earlier_moved.push_back(line.substr(sizeof(kMovedPrefix) - 1));
    }
  }
  return mark;
}

}  // namespace

std::string NewRepairName() {
  std::random_device source;
  std::string name;
  for (int i = 0; i < kRepairNameWords; ++i) {
    char word[9];
    std::snprintf(word, sizeof(word), "%08x", static_cast<uint32_t>(source()));
    name += word;
  }
  return name;
}

leveldb::Status ReadRepairMark(FolderEnv* env, const std::string& path, RepairMark* mark) {
  *mark = RepairMark();
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairMarkName, &kind);
  if (!status.ok()) return status;
  switch (kind) {
    case EntryKind::kMissing:
      return status;
    case EntryKind::kFile:
      break;
    default:
      // Not written by the store: it is not read, and the next write of the mark replaces it.
      mark->owed = RepairMark::Owed::kRepair;
      mark->reason = "a repair mark that is not a plain file";
      return status;
  }
  std::string text;
  status = leveldb::ReadFileToString(env, path + "/" + kRepairMarkName, &text);
  if (!status.ok()) return status;
  *mark = Parse(text);
  return status;
}

leveldb::Status WriteRepairMark(FolderEnv* env, const std::string& path, const RepairMark& mark) {
  const std::string file = path + "/" + kRepairMarkName;
  EntryKind kind = EntryKind::kMissing;
  leveldb::Status status = KindOf(env, path, kRepairMarkName, &kind);
  if (!status.ok()) return status;
  if (kind == EntryKind::kFolder) {
    // A rename onto a folder fails, and a folder is not removed here: it goes aside.
    status = MoveAside(env, path, kRepairMarkName);
    if (!status.ok()) return status;
  }
  const std::string temporary = std::string(kRepairMarkName) + ".new";
  if (mark.owed == RepairMark::Owed::kNothing) {
    EntryKind left = EntryKind::kMissing;
    status = KindOf(env, path, temporary, &left);
    if (!status.ok()) return status;
    const bool marked = kind == EntryKind::kFile || kind == EntryKind::kOther;
    if (!marked && left == EntryKind::kMissing) return status;
    // The mark goes last: what it owes is done only once nothing of it is left.
    status = ClearOwnName(env, path, temporary);
    if (status.ok() && marked) status = env->RemoveFile(file);
  } else {
    status = WriteFileSynced(env, path + "/" + temporary, Format(mark));
    if (status.ok()) status = env->RenameFile(path + "/" + temporary, file);
    if (!status.ok()) ClearOwnName(env, path, temporary);
  }
  // The mark says what the store owes only once its name is on the disk.
  if (status.ok()) status = env->SyncFolder(path);
  return status;
}

}  // namespace syncer::db
