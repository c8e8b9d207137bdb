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
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/table.h"

namespace syncer::testing {
namespace {

// leveldb's log format: blocks of 32 KiB, each a run of fragments with a 7-byte header
// (checksum: 4, length: 2, type: 1); a block's last bytes, too few for a header, are padding.
constexpr size_t kLogBlockSize = 32768;
constexpr size_t kLogHeaderSize = 7;
enum LogFragment : uint8_t { kZeroFragment = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
// A write batch: its first sequence (8 bytes) and its count (4), then the records, each a tag
// (deletion 0, value 1) and a length-prefixed key, and for a value a length-prefixed value.
constexpr size_t kBatchHeaderSize = 12;
enum RecordTag : uint8_t { kDeletion = 0, kValue = 1 };
// A table's internal key is the key and then 8 bytes: the sequence and, in its low byte, the tag.
constexpr size_t kInternalKeySuffix = 8;

// The most bytes one zeroing blanks: a few disk sectors.
constexpr uint64_t kMostZeroedBytes = 2048;

bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsTable(const std::string& name) { return EndsWith(name, ".ldb") || EndsWith(name, ".sst"); }
bool IsLog(const std::string& name) { return EndsWith(name, ".log"); }

// Reads a varint at `*at` of `text`, moving past it; false when it runs off the end.
bool ReadVarint(const std::string& text, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift <= 63 && *at < text.size(); shift += 7) {
    const auto byte = static_cast<uint8_t>(text[(*at)++]);
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool ReadLengthPrefixed(const std::string& text, size_t* at, std::string* out) {
  uint64_t length = 0;
  if (!ReadVarint(text, at, &length) || text.size() - *at < length) return false;
  *out = text.substr(*at, length);
  *at += length;
  return true;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls `visit` with each whole record of `log`, a file in leveldb's log format, as the reader of
// a sound file meets them: a fragment or header cut short ends the file, room set aside in advance
// ends its block. False, with `*error` set, when a fragment is of no known type or `visit` is.
bool ForEachLogRecord(const std::string& log, const std::function<bool(const std::string&)>& visit,
                      std::string* error) {
  std::string record;
  for (size_t at = 0; at < log.size();) {
    const size_t left_in_block = kLogBlockSize - at % kLogBlockSize;
    if (left_in_block < kLogHeaderSize) {
      at += left_in_block;
      continue;
    }
    if (log.size() - at < kLogHeaderSize) break;
    const size_t length = static_cast<uint8_t>(log[at + 4]) |
                          static_cast<size_t>(static_cast<uint8_t>(log[at + 5])) << 8;
    const auto type = static_cast<uint8_t>(log[at + 6]);
    if (type == kZeroFragment && length == 0) {
      at += left_in_block;
      continue;
    }
    if (log.size() - at - kLogHeaderSize < length) break;
    const std::string fragment = log.substr(at + kLogHeaderSize, length);
    at += kLogHeaderSize + length;
    switch (type) {
      case kFull:
        if (!visit(fragment)) return false;
        break;
      case kFirst:
        record = fragment;
        break;
      case kMiddle:
        record += fragment;
        break;
      case kLast:
        if (!visit(record + fragment)) return false;
        record.clear();
        break;
      default:
        *error = "a fragment of type " + std::to_string(type);
        return false;
    }
  }
  return true;
}

// The number in a file name such as "000012.ldb" or "MANIFEST-000013".
uint64_t FileNumber(const std::string& name) {
  const size_t digits = name.find_first_of("0123456789");
  return digits == std::string::npos ? 0 : std::strtoull(name.c_str() + digits, nullptr, 10);
}

// What a manifest says of the store's files: the tables that are live, and the first log that is.
struct LiveFiles {
  std::set<uint64_t> tables;
  uint64_t first_log = 0;
};

// Applies the version edits of the manifest `manifest` (leveldb's encoding: a tag, then its
// fields, for each change) to `live`; false with `*error` set when one does not parse.
bool ReadManifest(const std::string& manifest, LiveFiles* live, std::string* error) {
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
  uint64_t prev_log = 0;
  const bool read = ForEachLogRecord(
      manifest,
      [&](const std::string& edit) {
        for (size_t at = 0; at < edit.size();) {
          uint64_t tag = 0, level = 0, number = 0, size = 0;
          std::string text, more;
          bool ok = ReadVarint(edit, &at, &tag);
          switch (tag) {
            case kComparator:
              ok = ok && ReadLengthPrefixed(edit, &at, &text);
              break;
            case kLogNumber:
              ok = ok && ReadVarint(edit, &at, &live->first_log);
              break;
            case kPrevLogNumber:
              ok = ok && ReadVarint(edit, &at, &prev_log);
              break;
            case kNextFileNumber:
            case kLastSequence:
              ok = ok && ReadVarint(edit, &at, &number);
              break;
            case kCompactPointer:
              ok = ok && ReadVarint(edit, &at, &level) && ReadLengthPrefixed(edit, &at, &text);
              break;
            case kDeletedFile:
              ok = ok && ReadVarint(edit, &at, &level) && ReadVarint(edit, &at, &number);
              if (ok) live->tables.erase(number);
              break;
            case kNewFile:
              ok = ok && ReadVarint(edit, &at, &level) && ReadVarint(edit, &at, &number) &&
                   ReadVarint(edit, &at, &size) && ReadLengthPrefixed(edit, &at, &text) &&
                   ReadLengthPrefixed(edit, &at, &more);
              if (ok) live->tables.insert(number);
              break;
            default:
              ok = false;
          }
          if (!ok) {
            *error = "a version edit that does not parse";
            return false;
          }
        }
        return true;
      },
      error);
  // A log that an older manifest still named may hold writes not yet in a table.
  if (prev_log != 0) live->first_log = std::min(live->first_log, prev_log);
  return read;
}

}  // namespace

StoreFiles::StoreFiles(const std::string& path) {
  const std::filesystem::path folder(path);
  std::string current = ReadWholeFile(folder / "CURRENT");
  if (!current.empty() && current.back() == '\n') current.pop_back();
  LiveFiles live;
  if (current.empty() || !ReadManifest(ReadWholeFile(folder / current), &live, &error_)) {
    error_ = "CURRENT or its manifest " + current + ": " + error_;
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file()) continue;
    if (IsTable(name) ? live.tables.contains(FileNumber(name))
                      : IsLog(name) && FileNumber(name) >= live.first_log) {
      names.push_back(name);
    } else if (IsTable(name) || IsLog(name)) {
      obsolete_.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::sort(obsolete_.begin(), obsolete_.end());
  for (const std::string& name : names) {
    if (!(IsTable(name) ? ReadTable(path, name) : ReadLog(path, name))) return;
    files_.push_back(name);
  }
  const auto tables = static_cast<size_t>(std::count_if(files_.begin(), files_.end(), IsTable));
  if (tables != live.tables.size()) error_ = "the manifest names a table that is missing";
}

std::set<std::string> StoreFiles::FilesHolding(const std::string& key) const {
  std::set<std::string> files;
  const auto found = versions_.find(key);
  if (found == versions_.end()) return files;
  for (const StoredVersion& version : found->second) files.insert(version.file);
  return files;
}

std::string StoreFiles::FileOfNewest(const std::string& key) const {
  const auto found = versions_.find(key);
  if (found == versions_.end() || found->second.empty()) return "";
  return std::max_element(
             found->second.begin(), found->second.end(),
             [](const StoredVersion& a, const StoredVersion& b) { return a.sequence < b.sequence; })
      ->file;
}

std::string StoreFiles::Where(const std::string& key) const {
  const auto found = versions_.find(key);
  if (found == versions_.end()) return "nowhere";
  std::string where;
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
    if (std::any_of(it->second.begin(), it->second.end(), [&](const StoredVersion& version) {
          return version.value.find(text) != std::string::npos;
        })) {
      keys.push_back(it->first);
    }
  }
  return keys;
}

bool StoreFiles::ReadTable(const std::string& path, const std::string& name) {
  leveldb::Env* env = leveldb::Env::Default();
  const std::string file_path = path + "/" + name;
  uint64_t size = 0;
  leveldb::RandomAccessFile* raw_file = nullptr;
  leveldb::Status status = env->GetFileSize(file_path, &size);
  if (status.ok()) status = env->NewRandomAccessFile(file_path, &raw_file);
  const std::unique_ptr<leveldb::RandomAccessFile> file(raw_file);
  leveldb::Table* raw_table = nullptr;
  if (status.ok()) status = leveldb::Table::Open(leveldb::Options(), file.get(), size, &raw_table);
  const std::unique_ptr<leveldb::Table> table(raw_table);
  if (!status.ok()) {
    error_ = name + ": " + status.ToString();
    return false;
  }
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = false;
  const std::unique_ptr<leveldb::Iterator> it(table->NewIterator(options));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice internal_key = it->key();
    if (internal_key.size() < kInternalKeySuffix) {
      error_ = name + ": a key shorter than its sequence";
      return false;
    }
    const size_t key_size = internal_key.size() - kInternalKeySuffix;
    uint64_t packed = 0;  // Little-endian: the tag in the low byte, the sequence above it.
    for (size_t i = kInternalKeySuffix; i > 0; --i) {
      packed = packed << 8 | static_cast<uint8_t>(internal_key.data()[key_size + i - 1]);
    }
    const auto tag = static_cast<uint8_t>(packed & 0xff);
    StoredVersion version{name, packed >> 8, tag == kDeletion,
                          tag == kDeletion ? "" : it->value().ToString()};
    versions_[std::string(internal_key.data(), key_size)].push_back(std::move(version));
  }
  if (!it->status().ok()) {
    error_ = name + ": " + it->status().ToString();
    return false;
  }
  return true;
}

bool StoreFiles::ReadLog(const std::string& path, const std::string& name) {
  std::string error;
  if (!ForEachLogRecord(
          ReadWholeFile(std::filesystem::path(path) / name),
          [&](const std::string& batch) { return ReadBatch(name, batch); }, &error)) {
    if (error_.empty()) error_ = name + ": " + error;
    return false;
  }
  return true;
}

bool StoreFiles::ReadBatch(const std::string& name, const std::string& batch) {
  if (batch.size() < kBatchHeaderSize) {
    error_ = name + ": a write batch of " + std::to_string(batch.size()) + " bytes";
    return false;
  }
  uint64_t sequence = 0;  // Of the batch's first record, little-endian; the next ones count up.
  for (size_t i = 8; i > 0; --i) sequence = sequence << 8 | static_cast<uint8_t>(batch[i - 1]);
  for (size_t at = kBatchHeaderSize; at < batch.size(); ++sequence) {
    const auto tag = static_cast<uint8_t>(batch[at++]);
    StoredVersion version{name, sequence, tag == kDeletion, ""};
    std::string key;
    if ((tag != kDeletion && tag != kValue) || !ReadLengthPrefixed(batch, &at, &key) ||
        (tag == kValue && !ReadLengthPrefixed(batch, &at, &version.value))) {
      error_ = name + ": a write batch that does not parse";
      return false;
    }
    versions_[key].push_back(std::move(version));
  }
  return true;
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
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    if (IsTable(name)) tables.push_back(name);
    if (IsLog(name)) logs.push_back(name);
    if (name.starts_with("MANIFEST-")) manifests.push_back(name);
    has_current |= name == "CURRENT";
  }
  // Sorted, so that one seed picks the same files in every run.
  for (auto* names : {&tables, &logs, &manifests}) std::sort(names->begin(), names->end());
  const auto pick = [&](uint64_t n) { return n == 0 ? 0 : (*random)() % n; };
  const auto pick_from = [&](std::vector<std::string>* names) {
    const size_t i = pick(names->size());
    std::string name = (*names)[i];
    names->erase(names->begin() + static_cast<std::ptrdiff_t>(i));
    return name;
  };

  std::vector<FileDamage> done;
  const int files = pick(4) == 0 ? 2 : 1;
  for (int n = 0; n < files; ++n) {
    FileDamage damage;
    using Kind = FileDamage::Kind;
    // Most damage meets the tables, which hold most of the bytes.
    const uint64_t where = pick(10);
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
      continue;
    }
    const std::filesystem::path file = std::filesystem::path(path) / damage.file;
    const uint64_t size = std::filesystem::file_size(file);
    switch (damage.kind) {
      case Kind::kCut:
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
          damage.length = 1 + pick(std::min(kMostZeroedBytes, size - damage.offset));
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(damage.offset), damage.length,
                      '\0');
        } else {
          damage.length = 1;
          bytes[damage.offset] = static_cast<char>(bytes[damage.offset] ^ (1 << pick(8)));
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        break;
      }
    }
    done.push_back(damage);
  }
  return done;
}

}  // namespace syncer::testing
