/*
 * Indexes every version of every key in a closed store's live tables and logs, and separately
 * damages such files at random. The StoreFiles constructor splits the folder's files into live and
 * replaced ones and hands the live ones to ReadTable or ReadLog, which both append to versions_.
 * The query methods then search only that map and never touch the disk again. Reading ends at the
 * first failure, so error() has to be checked before an answer is relied on. DamageAtRandom keeps
 * no state but the caller's generator, and changes the files in place.
 */
#include "testing/store_files.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "leveldb/env.h"
#include "syncer/core/db/log_file.h"
#include "syncer/core/db/record_sequences.h"
#include "syncer/core/db/repair/store_manifest.h"

namespace syncer::testing {
namespace {

// The most bytes one zeroing blanks: a few disk sectors.
constexpr uint64_t kMostZeroedBytes = 2048;

bool EndsWith(const std::string& name, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a shorter name. It is strict,
  // so a file named just ".log" does not count as a log.
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsTable(const std::string& name) { return EndsWith(name, ".ldb") || EndsWith(name, ".sst"); }
bool IsLog(const std::string& name) { return EndsWith(name, ".log"); }

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

StoreFiles::StoreFiles(const std::string& path) {
  std::vector<std::string> replaced;
  // Which files are live has to be known before the folder is listed. On failure every list and
  // the index stay empty, with only error_ set.
  const leveldb::Status listed = db::ReplacedFiles(leveldb::Env::Default(), path, &replaced);
  if (!listed.ok()) {
    error_ = listed.ToString();
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(IsTable(name) || IsLog(name))) continue;
    if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) {
      obsolete_.push_back(name);
    } else {
      names.push_back(name);
    }
  }
  // A directory is listed in no particular order. Sorting fixes the order of reading, and with it
  // the order of the versions under each key.
  std::sort(names.begin(), names.end());
  std::sort(obsolete_.begin(), obsolete_.end());
  for (const std::string& name : names) {
    // A name enters files_ only after its file was read whole. Versions from the files before it
    // stay in the index when this returns early.
    if (!(IsTable(name) ? ReadTable(path, name) : ReadLog(path, name))) return;
    files_.push_back(name);
  }
}

std::set<std::string> StoreFiles::FilesHolding(const std::string& key) const {
  std::set<std::string> files;
  const auto found = versions_.find(key);
  if (found == versions_.end()) return files;
  for (const StoredVersion& version : found->second) files.insert(version.file);
  return files;
}

// A deletion counts as a version here: with a value at #90 in 000005.ldb and a deletion at #140 in
// 000007.log, the answer is 000007.log.
std::string StoreFiles::FileOfNewest(const std::string& key) const {
  const auto found = versions_.find(key);
  if (found == versions_.end() || found->second.empty()) return "";
  return std::max_element(
             found->second.begin(), found->second.end(),
             [](const StoredVersion& a, const StoredVersion& b) { return a.sequence < b.sequence; })
      ->file;
}

std::map<std::string, std::string> StoreFiles::NewestValues(const std::string& prefix) const {
  std::map<std::string, std::string> values;
  // The map is sorted, so the keys with the prefix lie side by side from lower_bound on, and the
  // first key without it ends the walk. An empty prefix takes in the whole map.
  for (auto it = versions_.lower_bound(prefix);
       it != versions_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->second.empty()) continue;
    const StoredVersion& newest = *std::max_element(
        it->second.begin(), it->second.end(),
        [](const StoredVersion& a, const StoredVersion& b) { return a.sequence < b.sequence; });
    // The newest version is chosen before deletions are left out. Skipping deletions earlier would
    // bring back the older value beneath one.
    if (!newest.deleted) values[it->first] = newest.value;
  }
  return values;
}

std::string StoreFiles::Where(const std::string& key) const {
  const auto found = versions_.find(key);
  if (found == versions_.end()) return "nowhere";
  std::string where;
  // Versions appear in the order they were read, file by file, not by sequence.
  for (const StoredVersion& version : found->second) {
    if (!where.empty()) where += ", ";
    where += version.file + " #" + std::to_string(version.sequence) +
             (version.deleted ? " deleted" : "");
  }
  return where;
}

std::vector<std::string> StoreFiles::KeysNaming(const std::string& prefix,
                                                const std::string& text) const {
  std::vector<std::string> keys;
  for (auto it = versions_.lower_bound(prefix);
       it != versions_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    // Older versions are searched too, so a key is listed even when its newest value no longer
    // holds the text.
    if (std::any_of(it->second.begin(), it->second.end(), [&](const StoredVersion& version) {
          return version.value.find(text) != std::string::npos;
        })) {
      keys.push_back(it->first);
    }
  }
  return keys;
}

bool StoreFiles::ReadTable(const std::string& path, const std::string& name) {
  const leveldb::Status status = db::ForEachTableRecord(
      leveldb::Env::Default(), path + "/" + name, [&](const db::FileRecord& record) {
        versions_[std::string(record.key)].push_back(
            {name, record.sequence, record.deletion, std::string(record.value)});
      });
  if (!status.ok()) {
    error_ = name + ": " + status.ToString();
    return false;
  }
  return true;
}

bool StoreFiles::ReadLog(const std::string& path, const std::string& name) {
  db::LogRecords log;
  const leveldb::Status status = db::ReadLogFile(leveldb::Env::Default(), path + "/" + name, &log);
  // A log can be read with an ok status and still be marked damaged. Either case is refused before
  // any of its batches reaches the index.
  if (!status.ok() || log.damaged) {
    error_ = name + ": " + (status.ok() ? "damaged" : status.ToString());
    return false;
  }
  for (const std::string& batch : log.records) {
    if (!ReadBatch(name, batch)) return false;
  }
  return true;
}

bool StoreFiles::ReadBatch(const std::string& name, const std::string& batch) {
  const bool framed = db::ForEachBatchRecord(batch, [&](const db::FileRecord& record) {
    versions_[std::string(record.key)].push_back(
        {name, record.sequence, record.deletion, std::string(record.value)});
  });
  if (!framed) error_ = name + ": a write batch that does not parse";
  return framed;
}

std::string FileDamage::Describe() const {
  switch (kind) {
    case Kind::kCut:
      return file + " cut to " + std::to_string(offset) + " bytes";
    case Kind::kZeroed:
      return file + ": " + std::to_string(length) + " bytes zeroed at " + std::to_string(offset);
    case Kind::kFlipped:
      return file + ": a bit flipped at " + std::to_string(offset);
    case Kind::kDeleted:
      return file + " deleted";
  }
  return file;
}

std::vector<FileDamage> DamageAtRandom(const std::string& path, std::mt19937* random) {
  std::vector<std::string> tables, logs, manifests;
  bool has_current = false;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    // Empty files are passed over, as a flip or a zeroing needs at least one byte to change.
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    if (IsTable(name)) tables.push_back(name);
    if (IsLog(name)) logs.push_back(name);
    if (name.starts_with("MANIFEST-")) manifests.push_back(name);
    has_current |= name == "CURRENT";
  }
  // Sorted, so that one seed picks the same files in every run.
  for (auto* names : {&tables, &logs, &manifests}) std::sort(names->begin(), names->end());
  // Gives a number from 0 to n - 1. For n of 0 it returns 0 without drawing from the generator.
  const auto pick = [&](uint64_t n) { return n == 0 ? 0 : (*random)() % n; };
  const auto pick_from = [&](std::vector<std::string>* names) {
    const size_t i = pick(names->size());
    std::string name = (*names)[i];
    // Taking the name off its list keeps a second round from damaging the same file. The list must
    // not be empty, which each caller tests first.
    names->erase(names->begin() + static_cast<std::ptrdiff_t>(i));
    return name;
  };

  std::vector<FileDamage> done;
  // One call in four tries for two files.
  const int files = pick(4) == 0 ? 2 : 1;
  for (int n = 0; n < files; ++n) {
    FileDamage damage;
    using Kind = FileDamage::Kind;
    // Most damage meets the tables, which hold most of the bytes.
    const uint64_t where = pick(10);
    // A kind of file that is absent passes its share on to the next branch: a draw of 3 with no
    // tables left goes to the logs, since 3 is also below 8.
    if (where < 6 && !tables.empty()) {
      damage.file = pick_from(&tables);
      damage.kind = std::array{Kind::kCut, Kind::kZeroed, Kind::kFlipped, Kind::kDeleted}[pick(4)];
    } else if (where < 8 && !logs.empty()) {
      damage.file = pick_from(&logs);
      damage.kind = std::array{Kind::kCut, Kind::kZeroed, Kind::kFlipped}[pick(3)];
    } else if (where < 9 && !manifests.empty()) {
      damage.file = pick_from(&manifests);
      damage.kind = std::array{Kind::kDeleted, Kind::kZeroed, Kind::kFlipped}[pick(3)];
    } else if (has_current) {
      damage.file = "CURRENT";
      has_current = false;
      damage.kind = pick(2) == 0 ? Kind::kDeleted : Kind::kFlipped;
    } else if (!tables.empty()) {
      damage.file = pick_from(&tables);
      damage.kind = Kind::kFlipped;
    } else {
      // The round ends with nothing recorded, so the result can hold fewer entries than rounds.
      continue;
    }
    const std::filesystem::path file = std::filesystem::path(path) / damage.file;
    const uint64_t size = std::filesystem::file_size(file);
    switch (damage.kind) {
      case Kind::kCut:
        // The offset is below the size, so a cut always shortens the file.
        damage.offset = pick(size);
        std::filesystem::resize_file(file, damage.offset);
        break;
      case Kind::kDeleted:
        std::filesystem::remove(file);
        break;
      case Kind::kZeroed:
      case Kind::kFlipped: {
        std::string bytes = ReadWholeFile(file);
        damage.offset = pick(size);
        if (damage.kind == Kind::kZeroed) {
          // The length stops at the end of the file, so its size is kept: in a file of 5000 bytes
          // with offset 4900, between 1 and 100 bytes are zeroed.
          damage.length = 1 + pick(std::min(kMostZeroedBytes, size - damage.offset));
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(damage.offset), damage.length,
                      '\0');
        } else {
          damage.length = 1;
          // Exclusive or with a single set bit always changes the byte: 0x41 with bit 3 becomes
          // 0x49.
          bytes[damage.offset] = static_cast<char>(bytes[damage.offset] ^ (1 << pick(8)));
        }
        // The temporary stream closes at the end of this statement, so the bytes are handed over
        // before a next round starts.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        break;
      }
    }
    done.push_back(damage);
  }
  return done;
}

}  // namespace syncer::testing
