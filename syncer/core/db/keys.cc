/*
 * Builds the byte strings that records are stored under by joining a space's prefix, ids and
 * separators into one flat key. leveldb by default orders keys byte by byte, so the layout decides
 * which records a scan meets side by side: a slash closes an owner's id, and times and sort values
 * become eight bytes that keep their order. Each Set function writes the same layout as its
 * returning twin, but into a string the caller can reuse. Nothing here reads the database or keeps
 * state between calls.
 */
#include "syncer/core/db/keys.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "proto/id.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

// The one kind whose code lies beyond the 62 kind characters and yet is stored.
constexpr char kLinkedRecordSegment[] = "sr";

// Row buckets: one character for the base-62 value of a row id's character 6, in steps of 16.
constexpr std::string_view kRowBucketCharacters = "AQgw";
// 62 values in steps of 16 need four buckets: 0 to 15 take index 0, and 61 / 16 = 3 is the last
// index of the bucket characters.
constexpr int kRowBucketStep = 16;
constexpr size_t kRowBucketIdLength = 8;
constexpr size_t kRowBucketCharacterIndex = 6;
constexpr char kRowBucketEnd[] = "AA";
constexpr int kBase62Digits = 62;

constexpr int kSortKeyBytes = 8;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Writes the parts over `*key`, growing it at most once. No part may lie in `*key`. Copied in
// place rather than appended: keys are built for every record of every write.
void SetJoined(std::initializer_list<leveldb::Slice> parts, std::string* key) {
  // The sizes are summed first because the resize may move the buffer and the copies overwrite it;
  // a part lying in the key would be read after it was gone.
  size_t size = 0;
  for (const leveldb::Slice& part : parts) size += part.size();
  key->resize(size);
  char* out = key->data();
  for (const leveldb::Slice& part : parts) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
}

// One allocation a key: keys are built for every record of every write.
std::string Join(std::initializer_list<leveldb::Slice> parts) {
  std::string key;
  SetJoined(parts, &key);
  return key;
}

std::string Join(const leveldb::Slice& a, const leveldb::Slice& b) { return Join({a, b}); }

std::string Join(const leveldb::Slice& a, const leveldb::Slice& b, const leveldb::Slice& c) {
  return Join({a, b, c});
}

std::string Join(const leveldb::Slice& a, const leveldb::Slice& b, const leveldb::Slice& c,
                 const leveldb::Slice& d) {
  return Join({a, b, c, d});
}

// "<space><type letter>/"
std::string ParcelTypePrefix(const char* space, Parcel_Type type) {
  // Type 0 gives 'A' and 25 gives 'Z'; 26 would already leave the capital letters.
  CHECK((int)type < 26);
  std::string prefix = space;
  prefix += static_cast<char>('A' + static_cast<int>(type));
  prefix += '/';
  return prefix;
}

// The linked kind is handled before CharFromType is asked for a character. Its two-letter segment
// cannot run into a one-letter kind's keys, since those have a slash where its second letter
// stands.
void SetObjectKeyForType(proto::id::Type kind, const leveldb::Slice& id, std::string* key) {
  if (kind == proto::id::BRIGHTLANE_RECORD) {
    SetJoined({kObjectSpace, kLinkedRecordSegment, "/", id}, key);
    return;
  }
  const char kind_char = ID::CharFromType(kind);
  SetJoined({kObjectSpace, leveldb::Slice(&kind_char, 1), "/", id}, key);
}

}  // namespace

std::string ObjectKeyForType(proto::id::Type kind, const leveldb::Slice& id) {
  std::string key;
  SetObjectKeyForType(kind, id, &key);
  return key;
}

std::string ObjectKey(const leveldb::Slice& id) { return ObjectKeyForType(ID::Type(id), id); }

std::string DirtyKey(const leveldb::Slice& id) { return Join(kDirtySpace, id); }

// Lets a loop over many ids keep one string and its capacity. The id must not point into that
// string.
void SetObjectKey(const leveldb::Slice& id, std::string* key) {
  SetObjectKeyForType(ID::Type(id), id, key);
}

void SetDirtyKey(const leveldb::Slice& id, std::string* key) { SetJoined({kDirtySpace, id}, key); }

void SetChecksumObjectKey(const leveldb::Slice& id, std::string* key) {
  SetJoined({kChecksumObjectSpace, id}, key);
}

std::string TempIdKey(const leveldb::Slice& temp_id) { return Join(kTempIdSpace, temp_id); }

// The closing slash keeps a scan for thread "ab" from also meeting the rows of thread "abc".
std::string ChunkPrefix(const leveldb::Slice& thread_id) {
  return Join(kChunkSpace, thread_id, "/");
}

std::string ChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
  return Join(kChunkSpace, thread_id, "/", row_id);
}

std::string DirtyChunkPrefix(const leveldb::Slice& thread_id) {
  return Join(kDirtyChunkSpace, thread_id, "/");
}

std::string DirtyChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
  return Join(kDirtyChunkSpace, thread_id, "/", row_id);
}

// The first slash decides, so "t/r/x" gives 1: a row id may hold a slash, a thread id may not. A
// result of 0 means either a leading slash or none, and the caller has to look at the first
// character to tell them apart.
int FindChunkSeparatorIndex(const leveldb::Slice& rest) {
  const std::string_view text(rest.data(), rest.size());
  const size_t separator = text.find('/');
  if (separator == std::string_view::npos) {
    LOG(WARN) << "Failed to find separator index: " << text;
    return 0;
  }
  return static_cast<int>(separator);
}

std::string FragmentKey(const leveldb::Slice& collection_id, const leveldb::Slice& fragment_id) {
  return Join(kFragmentSpace, collection_id, "/", fragment_id);
}

std::string ParcelKey(Parcel_Type type, const leveldb::Slice& key) {
  return Join(ParcelTypePrefix(kParcelDataSpace, type), key);
}

std::string ParcelPendingKey(Parcel_Type type, const leveldb::Slice& key) {
  return Join(ParcelTypePrefix(kParcelPendingSpace, type), key);
}

// The version comes last, so the versions of one parcel lie together.
std::string ParcelDownloadKey(Parcel_Type type, const leveldb::Slice& key,
                              const leveldb::Slice& version) {
  return Join(ParcelTypePrefix(kParcelDownloadSpace, type), key, "/", version);
}

std::string LocalDocumentSnapshotPrefix(const leveldb::Slice& document_id) {
  return Join(kLocalDocumentSnapshotSpace, document_id, "/");
}

// The time's bytes end the key, so a forward scan of one document's prefix meets its snapshots
// oldest first.
std::string LocalDocumentSnapshotKey(const leveldb::Slice& document_id, int64_t time_usec) {
  return Join(LocalDocumentSnapshotPrefix(document_id), TimeKey(time_usec));
}

std::string LocalDocumentSnapshotMetadataKey(int64_t time_usec) {
  return Join(kLocalDocumentSnapshotMetadataSpace, TimeKey(time_usec));
}

std::string PreferenceKey(const leveldb::Slice& name) { return Join(kPreferenceSpace, name); }

std::string IndexListPrefix(const leveldb::Slice& list) { return Join(kIndexSpace, list, "/"); }

// Entries with equal sort keys fall in order of id. A sort key made by Uint64SortKey is raw bytes
// and may itself contain '#', so such a key is to be split by length, not by searching for the
// mark.
std::string IndexKey(const leveldb::Slice& list, const leveldb::Slice& sort_key,
                     const leveldb::Slice& id) {
  return Join(IndexListPrefix(list), sort_key, "#", id);
}

// The most significant byte goes first, so comparing bytes compares the numbers: 258 ends in 01 02
// and sorts after 255, which ends in 00 FF. Descending stores the complement: 2 ends in FD and
// comes before 1, which ends in FE.
std::string Uint64SortKey(uint64_t value, bool descending) {
  if (descending) value = ~value;
  std::string key(kSortKeyBytes, '\0');
  for (int i = kSortKeyBytes - 1; i >= 0; --i) {
    key[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return key;
}

// By leading bits, -2.0 maps to 0x4000, -1.0 to 0x4010 and 1.0 to 0xBFF0, which is ascending
// order; the descending key then puts 1.0 first. DecodeSortKey gives back these mapped bits, not
// the double.
std::string DoubleSortKey(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  // Non-negative numbers move above every negative one; a negative number's negation orders it
  // by magnitude. Inverted, larger numbers come first. -0.0 negates to itself and lands on +0.0.
  const uint64_t ascending = (bits & kSignBit) == 0 ? bits ^ kSignBit : ~bits + 1;
  return Uint64SortKey(ascending, /*descending=*/true);
}

// `descending` must match the call that made the key. A key of any other length gives 0 in both
// directions, the same answer as the key of a real 0.
uint64_t DecodeSortKey(const leveldb::Slice& key, bool descending) {
  if (key.size() != kSortKeyBytes) return 0;
  uint64_t value = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed, and
  // would overwrite the higher bytes already gathered.
  for (int i = 0; i < kSortKeyBytes; ++i) value = (value << 8) | static_cast<uint8_t>(key[i]);
  return descending ? ~value : value;
}

// Times from zero up sort in order; a negative one becomes a huge unsigned value and sorts after
// them all.
std::string TimeKey(int64_t time_usec) {
  return Uint64SortKey(static_cast<uint64_t>(time_usec), /*descending=*/false);
}

std::string ChecksumObjectKey(const leveldb::Slice& id) { return Join(kChecksumObjectSpace, id); }

std::string ChecksumRowPrefix(const leveldb::Slice& root_id) {
  return Join(kChecksumRowSpace, root_id, "/");
}

// The key names a bucket, not a row: rows that share a bucket share this key.
std::string ChecksumRowKey(const leveldb::Slice& root_id, const leveldb::Slice& row_id) {
  return Join(ChecksumRowPrefix(root_id), RowBucket(row_id));
}

// Ids of eight characters or more that agree in their first eight share a bucket, as character 6
// is among those. A value of 20 there gives 20 / 16 = 1, so 'Q' follows the eight characters.
std::string RowBucket(const leveldb::Slice& row_id) {
  std::string bucket(row_id.data(), std::min(row_id.size(), kRowBucketIdLength));
  // Server row ids always have a base-62 character 6. A row id from elsewhere may be shorter or
  // carry another character there: it gets the first bucket rather than a byte from past the
  // end of the bucket characters.
  char bucket_character = kRowBucketCharacters[0];
  if (row_id.size() > kRowBucketCharacterIndex) {
    const int value = ID::TypeFromChar(row_id[kRowBucketCharacterIndex]);
    if (value < kBase62Digits) bucket_character = kRowBucketCharacters[value / kRowBucketStep];
  }
  bucket += bucket_character;
  bucket += kRowBucketEnd;
  return bucket;
}

std::string ChecksumGroupPrefix(const leveldb::Slice& root_id) {
  return Join(kChecksumGroupSpace, root_id, "/");
}

// The kind is written as decimal text, so groups sort as text: 10 comes before 2.
void SetChecksumGroupKey(const leveldb::Slice& root_id, int32_t kind, std::string* key) {
  // digits10 is 9 for int32_t; the two extra places hold a tenth digit and a minus sign, so the 11
  // characters of -2147483648 fit. to_chars writes no terminator, hence the length taken from its
  // end pointer.
  char digits[std::numeric_limits<int32_t>::digits10 + 2];
  const char* const end = std::to_chars(digits, digits + sizeof digits, kind).ptr;
  SetJoined({kChecksumGroupSpace, root_id, "/", leveldb::Slice(digits, end - digits)}, key);
}

std::string ChecksumGroupKey(const leveldb::Slice& root_id, int32_t kind) {
  std::string key;
  SetChecksumGroupKey(root_id, kind, &key);
  return key;
}

std::string ChecksumRootPrefix() { return kChecksumRootSpace; }

// The root id ends the key, so a root has a single entry in this space, found by a direct read.
std::string ChecksumRootKey(const leveldb::Slice& root_id) {
  return Join(kChecksumRootSpace, root_id);
}

void SetChecksumRootKey(const leveldb::Slice& root_id, std::string* key) {
  SetJoined({kChecksumRootSpace, root_id}, key);
}

std::string ChecksumSafeKey(const leveldb::Slice& root_id) {
  return Join(kChecksumSafeSpace, root_id);
}

std::string ChecksumFreshKey(const leveldb::Slice& root_id) {
  return Join(kChecksumFreshSpace, root_id);
}

void SetChecksumFreshKey(const leveldb::Slice& root_id, std::string* key) {
  SetJoined({kChecksumFreshSpace, root_id}, key);
}

std::string ChecksumOpenedKey(const leveldb::Slice& root_id) {
  return Join(kChecksumOpenedSpace, root_id);
}

}  // namespace syncer
