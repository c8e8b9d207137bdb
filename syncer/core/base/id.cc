#include "syncer/core/base/id.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "syncer/core/base/log.h"
#include "syncer/core/base/random.h"

namespace syncer::ID {
namespace {

constexpr std::string_view kTempPrefix = "temp:";
constexpr std::string_view kTempCellSectionPrefix = "temp:s:";
constexpr std::string_view kNewSectionPrefix = "temp:C:";
constexpr std::string_view kCellSectionPrefix = "s:";
constexpr std::string_view kNavigationPrefix = "navigation:";
constexpr std::string_view kBrightlaneRecordPrefix = "sr:";

// Shortest forms: a temporary id has at least one character after its kind character, a
// temporary cell or new-section id at least two after its prefix, the others at least one.
constexpr size_t kMinTempIdSize = 7;
constexpr size_t kMinPrefixedSectionIdSize = 9;
constexpr size_t kServerIdSize = 11;

// Character 3 of a server id: the kind character of the geo, US_WEST or PRIVATE_CLUSTER.
constexpr char kUsWestGeo = 'A';
constexpr char kPrivateClusterGeo = '9';

bool HasPrefix(std::string_view id, std::string_view prefix, size_t min_size) {
  return id.size() >= min_size && id.starts_with(prefix);
}

bool HasTempPrefix(std::string_view id) { return HasPrefix(id, kTempPrefix, kMinTempIdSize); }

bool HasNewSectionPrefix(std::string_view id) {
  return HasPrefix(id, kNewSectionPrefix, kMinPrefixedSectionIdSize);
}

bool HasTempCellPrefix(std::string_view id) {
  return HasPrefix(id, kTempCellSectionPrefix, kMinPrefixedSectionIdSize);
}

// Whether a text without ';' (the row part of a cell id) is a temporary id. Without a column it
// cannot be a new cell section, so only the "temp:C:" form keeps it from being temporary.
bool IsTempIdWithoutSeparator(std::string_view id) {
  return HasTempPrefix(id) && !HasNewSectionPrefix(id);
}

bool IsNewSection(std::string_view id) {
  // A cell id is a new section when neither its row nor its column is temporary. The row holds no
  // ';' and is answered at once; a column that is itself a temporary-looking cell id is temporary
  // exactly when it is not a new section, so the question moves on to it. A loop, not recursion,
  // as the interface can send ids of any length.
  for (;;) {
    if (!HasTempCellPrefix(id)) return HasNewSectionPrefix(id);
    const size_t separator = id.find(';');
    if (separator == std::string_view::npos) return false;  // Malformed: no column.
    const std::string_view row =
        id.substr(kTempCellSectionPrefix.size(), separator - kTempCellSectionPrefix.size());
    if (IsTempIdWithoutSeparator(row)) return false;
    const std::string_view column = id.substr(separator + 1);
    if (!HasTempPrefix(column)) return true;
    id = column;
  }
}

std::string_view View(leveldb::Slice id) { return std::string_view(id.data(), id.size()); }

}  // namespace

proto::id::Type Type(leveldb::Slice slice) {
  const std::string_view id = View(slice);
  // A server id first: nearly every id asked about is one, and every other form begins with a
  // prefix that holds a ':', which a server id never does.
  if (id.size() == kServerIdSize && (id[3] == kUsWestGeo || id[3] == kPrivateClusterGeo) &&
      id.find(':') == std::string_view::npos) {
    return TypeFromChar(id[4]);
  }
  if (id.starts_with(kCellSectionPrefix) || HasTempCellPrefix(id)) return proto::id::CELL_SECTION;
  const bool new_section = IsNewSection(id);
  if (HasTempPrefix(id) && !new_section) return TypeFromChar(id[kTempPrefix.size()]);
  if (new_section) return proto::id::SECTION;
  if (HasPrefix(id, kNavigationPrefix, kNavigationPrefix.size() + 1)) {
    return proto::id::NAVIGATION_OBJECT;
  }
  if (HasPrefix(id, kBrightlaneRecordPrefix, kBrightlaneRecordPrefix.size() + 1)) {
    return proto::id::BRIGHTLANE_RECORD;
  }
  if (id.size() == kServerIdSize && (id[3] == kUsWestGeo || id[3] == kPrivateClusterGeo)) {
    return TypeFromChar(id[4]);
  }
  return kNoType;
}

bool IsTempId(leveldb::Slice id) { return HasTempPrefix(View(id)) && !IsNewSection(View(id)); }

bool IsNewSectionId(leveldb::Slice id) { return IsNewSection(View(id)); }

bool HasTempCellSectionPrefix(leveldb::Slice id) { return HasTempCellPrefix(View(id)); }

bool IsCellSectionId(leveldb::Slice id) {
  return View(id).starts_with(kCellSectionPrefix) || HasTempCellPrefix(View(id));
}

bool IsNavigationId(leveldb::Slice id) {
  return HasPrefix(View(id), kNavigationPrefix, kNavigationPrefix.size() + 1);
}

bool IsBrightlaneRecordSyncerId(leveldb::Slice id) {
  return HasPrefix(View(id), kBrightlaneRecordPrefix, kBrightlaneRecordPrefix.size() + 1);
}

bool IsMessageId(leveldb::Slice id) { return Type(id) == proto::id::MESSAGE; }

bool IsValid(leveldb::Slice id) { return proto::id::Type_IsValid(Type(id)); }

bool IsValidTempId(leveldb::Slice id) {
  return IsTempId(id) && proto::id::Type_IsValid(TypeFromChar(id[kTempPrefix.size()]));
}

std::string GetRowId(const std::string& id) {
  const size_t start =
      HasTempCellPrefix(id) ? kTempCellSectionPrefix.size() : kCellSectionPrefix.size();
  if (id.size() < start) return std::string();
  const size_t separator = id.find(';');
  if (separator == std::string::npos || separator < start) return id.substr(start);
  return id.substr(start, separator - start);
}

std::string GetColId(const std::string& id) {
  const size_t separator = id.find(';');
  return separator == std::string::npos ? id : id.substr(separator + 1);
}

proto::id::Type TypeFromChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 'A' && byte <= 'Z') return static_cast<proto::id::Type>(byte - 'A');
  if (byte >= 'a' && byte <= 'z') return static_cast<proto::id::Type>(byte - 'a' + 26);
  if (byte >= '0' && byte <= '9') return static_cast<proto::id::Type>(byte - '0' + 52);
  return kNoType;
}

char CharFromType(proto::id::Type type) {
  CHECK(type < 62);
  if (type < 26) return static_cast<char>('A' + type);
  if (type < 52) return static_cast<char>('a' + (type - 26));
  return static_cast<char>('0' + (type - 52));
}

std::string NewTempId(proto::id::Type type) {
  static const std::string* const prefix = new std::string(kTempPrefix);
  std::string id = *prefix + RandomHex128();
  id[kTempPrefix.size()] = CharFromType(type);
  return id;
}

std::string NewTempThreadId(const std::string& shard) { return "temp:A:" + shard + RandomHex128(); }

int RandomShardValue() {
  // The top of the range is 2^15 and is drawn too; it encodes like 0.
  constexpr uint32_t kMaxShardValue = 1u << 15;
  return static_cast<int>(RandomUint32UpTo(kMaxShardValue));
}

std::string EncodeShard(unsigned value) {
  static constexpr char kShardCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return {kShardCharacters[value >> 10 & 0x1f], kShardCharacters[value >> 5 & 0x1f],
          kShardCharacters[value & 0x1f]};
}

std::string RandomHex128() {
  std::vector<uint32_t> values(4);
  RandomUint32s(&values);
  char text[33];
  std::snprintf(text, sizeof(text), "%08x%08x%08x%08x", values[0], values[1], values[2], values[3]);
  return text;
}

std::string NewId(proto::id::Type type, const std::string& prefix) {
  std::vector<uint32_t> draws(8);
  RandomUint32s(&draws);
  // A random letter: 0-25 give 'a'-'z', 26-51 'A'-'Z'.
  const auto letter = [](uint32_t draw) {
    const uint32_t index = draw % 52;
    return static_cast<char>(index < 26 ? 'a' + index : 'A' + (index - 26));
  };
  std::string id(kServerIdSize, 'A');
  if (prefix.empty()) {
    for (int i = 0; i < 3; ++i) id[i] = letter(draws[i]);
    id[3] = kUsWestGeo;
  } else {
    CHECK(prefix.size() >= 4);
    id.replace(0, 4, prefix, 0, 4);
  }
  id[4] = CharFromType(type);
  id[5] = 'A';
  for (int i = 6; i < 11; ++i) id[i] = letter(draws[i - 3]);
  return id;
}

}  // namespace syncer::ID
