#include "syncer/core/db/repair/store_manifest.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "leveldb/env.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_folder.h"

namespace syncer::db {
namespace {

// The tags of a manifest's edits, as leveldb writes them.
enum Tag : uint64_t {
  kComparator = 1,
  kLogNumber = 2,
  kNextFileNumber = 3,
  kLastSequence = 4,
  kCompactPointer = 5,
  kDeletedFile = 6,
  kNewFile = 7,
  kPrevLogNumber = 9,
};

bool SkipLengthPrefixed(std::string_view* in) {
  std::string_view ignored;
  return ReadLengthPrefixed(in, &ignored);
}

// What one manifest says, as far as it reads.
struct ManifestState {
  std::set<std::pair<uint64_t, uint64_t>> live;  // Level and number of each live table.
  std::set<uint64_t> deleted;                    // Numbers that an edit deleted.
  uint64_t log_number = 0;
  uint64_t prev_log_number = 0;
  // The records that leveldb's open cannot do without, as the first edit of a manifest holds
  // them.
  bool has_comparator = false;
  bool has_log_number = false;
  bool has_next_file = false;
  bool has_last_sequence = false;
  // Read to its end and whole: every edit understood, the records above among them, none cut
  // short and no zeros where an edit could be. A length that the disk changed can make the rest
  // of a manifest look like a record that a kill cut short, and a stretch that it blanked to the
  // end looks like room the file was given past its last edit; either way what the lost edits
  // named live would be taken for replaced.
  bool whole = false;
};

// Applies the edit `record`; false when it cannot be read as one.
bool ApplyEdit(std::string_view record, ManifestState* state) {
  while (!record.empty()) {
    uint64_t tag = 0, level = 0, number = 0, ignored = 0;
    if (!ReadVarint(&record, &tag)) return false;
    bool ok = true;
    switch (tag) {
      case kComparator:
        ok = SkipLengthPrefixed(&record);
        state->has_comparator = true;
        break;
      case kLogNumber:
        ok = ReadVarint(&record, &state->log_number);
        state->has_log_number = true;
        break;
      case kPrevLogNumber:
        ok = ReadVarint(&record, &state->prev_log_number);
        break;
      case kNextFileNumber:
        ok = ReadVarint(&record, &ignored);
        state->has_next_file = true;
        break;
      case kLastSequence:
        ok = ReadVarint(&record, &ignored);
        state->has_last_sequence = true;
        break;
      case kCompactPointer:
        ok = ReadVarint(&record, &level) && SkipLengthPrefixed(&record);
        break;
      case kDeletedFile:
        ok = ReadVarint(&record, &level) && ReadVarint(&record, &number);
        if (ok) {
          state->live.erase({level, number});
          state->deleted.insert(number);
        }
        break;
      case kNewFile:
        ok = ReadVarint(&record, &level) && ReadVarint(&record, &number) &&
             ReadVarint(&record, &ignored) && SkipLengthPrefixed(&record) &&
             SkipLengthPrefixed(&record);
        if (ok) state->live.insert({level, number});
        break;
      default:
        return false;
    }
    if (!ok) return false;
  }
  return true;
}

// With `missing_is_empty`, a file that the system says is missing reads as empty: it says
// nothing. Any other failure is returned.
leveldb::Status ReadManifest(leveldb::Env* env, const std::string& file, ManifestState* state,
                             bool missing_is_empty) {
  *state = ManifestState();
  LogRecords log;
  leveldb::Status status = ReadLogFile(env, file, &log);
  if (missing_is_empty && status.IsNotFound()) return leveldb::Status::OK();
  if (!status.ok()) return status;
  for (const std::string& record : log.records) {
    if (!ApplyEdit(record, state)) return status;
  }
  state->whole = !log.damaged && !log.cut_short && !log.zero_filled && state->has_comparator &&
                 state->has_log_number && state->has_next_file && state->has_last_sequence;
  return status;
}

}  // namespace

leveldb::Status ReadManifestFiles(leveldb::Env* env, const std::string& file,
                                  ManifestFiles* files) {
  *files = ManifestFiles();
  ManifestState state;
  leveldb::Status status = ReadManifest(env, file, &state, /*missing_is_empty=*/false);
  if (!status.ok()) return status;
  for (const auto& [level, number] : state.live) files->tables.insert(number);
  files->log_number = state.log_number;
  files->prev_log_number = state.prev_log_number;
  files->whole = state.whole;
  return status;
}

leveldb::Status ReplacedFiles(leveldb::Env* env, const std::string& path,
                              std::vector<std::string>* replaced) {
  replaced->clear();
  std::vector<std::string> children;
  leveldb::Status status = env->GetChildren(path, &children);
  if (!status.ok()) return status;
  std::sort(children.begin(), children.end());
  // The live manifest is the one CURRENT names; without a CURRENT that it could read, the
  // newest, which is the one that an open wrote last.
  std::string current;
  status = leveldb::ReadFileToString(env, path + "/CURRENT", &current);
  if (!status.ok() && !status.IsNotFound()) return status;
  if (status.ok() && !current.empty() && current.back() == '\n') {
    current.pop_back();
  } else {
    current.clear();
  }
  std::string newest;
  std::optional<uint64_t> newest_number;
  for (const std::string& name : children) {
    const std::optional<uint64_t> number = StoreFileNumber(name);
    if (!name.starts_with("MANIFEST-") || !number) continue;
    if (!newest_number || *number > *newest_number) {
      newest = name;
      newest_number = number;
    }
  }
  if (std::find(children.begin(), children.end(), current) == children.end()) current = newest;

  // The log number and the live tables come from the same manifest, the live one: a kill while
  // an open wrote a newer manifest leaves one that names a newer log, while CURRENT still names
  // the old manifest, whose log (and the table made from it) hold the last life's edits.
  std::set<uint64_t> replaced_tables;
  uint64_t logs_below = 0;
  std::optional<ManifestState> live;
  for (const std::string& name : children) {
    if (!name.starts_with("MANIFEST-") || !StoreFileNumber(name)) continue;
    ManifestState state;
    status = ReadManifest(env, path + "/" + name, &state, /*missing_is_empty=*/true);
    if (!status.ok()) return status;
    std::set<uint64_t> live_numbers;
    for (const auto& [level, number] : state.live) live_numbers.insert(number);
    for (const uint64_t number : state.deleted) {
      if (!live_numbers.contains(number)) replaced_tables.insert(number);
    }
    if (name != current) continue;
    // Log numbers only grow: every log older than the one that the live manifest names has been
    // flushed.
    logs_below = state.log_number;
    if (state.whole) live = state;
  }
  if (live) {
    // A table that an uncommitted manifest deleted may still be live in the committed one.
    std::erase_if(replaced_tables, [&](uint64_t number) {
      return std::any_of(live->live.begin(), live->live.end(),
                         [&](const auto& file) { return file.second == number; });
    });
  }

  for (const std::string& name : children) {
    if (!IsTableOrLogName(name)) continue;
    const std::optional<uint64_t> number = StoreFileNumber(name);
    if (!number) continue;
    const bool log = name.ends_with(".log");
    bool gone = false;
    if (log) {
      gone = *number < logs_below && !(live && *number == live->prev_log_number);
    } else {
      gone = replaced_tables.contains(*number);
      if (live) {
        gone = gone || std::none_of(live->live.begin(), live->live.end(),
                                    [&](const auto& file) { return file.second == *number; });
      }
    }
    if (gone) replaced->push_back(name);
  }
  return leveldb::Status::OK();
}

}  // namespace syncer::db
