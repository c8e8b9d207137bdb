#include "syncer/core/db/repair_mark.h"

#include <sstream>

#include "leveldb/env.h"

namespace syncer::db {
namespace {

// The file is lines of text: what is owed, the reason, then one line a moved file.
constexpr char kOwesRepair[] = "owes repair";
constexpr char kOwesRebuild[] = "owes rebuild";
constexpr char kReasonPrefix[] = "reason ";
constexpr char kMovedPrefix[] = "moved ";
constexpr char kCreatedPrefix[] = "created ";

std::string MarkPath(const std::string& path) { return path + "/" + kRepairMarkName; }

// Writes `text` into a new file and forces it to the disk.
leveldb::Status WriteFileSynced(leveldb::Env* env, const std::string& file,
                                const std::string& text) {
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = env->NewWritableFile(file, &opened);
  if (!status.ok()) return status;
  status = opened->Append(text);
  if (status.ok()) status = opened->Sync();
  const leveldb::Status closed = opened->Close();
  delete opened;
  return status.ok() ? closed : status;
}

std::string Format(const RepairMark& mark) {
  std::string text = mark.owed == RepairMark::Owed::kRebuild ? kOwesRebuild : kOwesRepair;
  text += "\n";
  std::string reason = mark.reason;
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  text += kReasonPrefix + reason + "\n";
  for (const std::string& name : mark.moved) text += kMovedPrefix + name + "\n";
  for (const std::string& name : mark.created) text += kCreatedPrefix + name + "\n";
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
      mark.moved.push_back(line.substr(sizeof(kMovedPrefix) - 1));
    } else if (line.starts_with(kCreatedPrefix)) {
      mark.created.push_back(line.substr(sizeof(kCreatedPrefix) - 1));
    }
  }
  return mark;
}

}  // namespace

leveldb::Status ReadRepairMark(leveldb::Env* env, const std::string& path, RepairMark* mark) {
  *mark = RepairMark();
  const std::string file = MarkPath(path);
  if (!env->FileExists(file)) return leveldb::Status::OK();
  std::string text;
  leveldb::Status status = leveldb::ReadFileToString(env, file, &text);
  if (!status.ok()) return status;
  *mark = Parse(text);
  return status;
}

leveldb::Status WriteRepairMark(leveldb::Env* env, const std::string& path,
                                const RepairMark& mark) {
  const std::string file = MarkPath(path);
  if (mark.owed == RepairMark::Owed::kNothing) {
    return env->FileExists(file) ? env->RemoveFile(file) : leveldb::Status::OK();
  }
  const std::string temporary = file + ".new";
  leveldb::Status status = WriteFileSynced(env, temporary, Format(mark));
  if (status.ok()) status = env->RenameFile(temporary, file);
  if (!status.ok()) env->RemoveFile(temporary);
  return status;
}

}  // namespace syncer::db
