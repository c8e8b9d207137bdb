// The store's key layout. Every record of the local replica lives under a text key whose first
// component names its key space, and every key is built here. These bytes and their order are
// the store's file format: changing any of them strands the records that are already stored.
//
// Components are joined with "/" (an index entry's id alone follows its sort key after "#"),
// with no escaping and no length prefixes: ids, row ids and parcel keys go in as they are.
// leveldb compares keys bytewise, so a space, or one list or one thread's rows inside it, is
// read by scanning its prefix (prefix_scan.h). A prefix for such a scan is the key of the form
// with its last component left empty.
//
// All functions are pure and thread-safe.
#ifndef SYNCER_CORE_DB_KEYS_H_
#define SYNCER_CORE_DB_KEYS_H_

#include <cstdint>
#include <string>

#include "leveldb/slice.h"

namespace proto::id {
enum Type : int;
}  // namespace proto::id

namespace syncer {

enum Parcel_Type : int;

// The first component of each key space.
inline constexpr char kObjectSpace[] = "object/";
inline constexpr char kDirtySpace[] = "dirty/";
inline constexpr char kTempIdSpace[] = "tempid/";
inline constexpr char kChunkSpace[] = "chunk/";
inline constexpr char kDirtyChunkSpace[] = "dchunk/";
inline constexpr char kFragmentSpace[] = "fragment/";
inline constexpr char kParcelDataSpace[] = "parcel/data/";
inline constexpr char kParcelPendingSpace[] = "parcel/pending/";
inline constexpr char kParcelDownloadSpace[] = "parcel/download/";
inline constexpr char kLocalDocumentSnapshotSpace[] = "local-document-snapshots/";
inline constexpr char kLocalDocumentSnapshotMetadataSpace[] = "local-document-snapshots-metadata/";
inline constexpr char kPreferenceSpace[] = "preference/";
inline constexpr char kIndexSpace[] = "index/";
inline constexpr char kChecksumObjectSpace[] = "checksum/object/";
inline constexpr char kChecksumRowSpace[] = "checksum/row/";
inline constexpr char kChecksumGroupSpace[] = "checksum/group/";
inline constexpr char kChecksumRootSpace[] = "checksum/root/";
inline constexpr char kChecksumSafeSpace[] = "checksum/safe/";
inline constexpr char kChecksumFreshSpace[] = "checksum/fresh/";
inline constexpr char kChecksumOpenedSpace[] = "checksum/opened/";
// The spaces whose records a download looks up for each object it writes, and a first download
// finds nearly all missing: those it reads ahead, and the parcels' data, where each document's
// thumbnail is looked up. The store counts the keys it writes there (written_keys.h).
inline constexpr const char* kCountedSpaces[] = {kObjectSpace,       kChecksumObjectSpace,
                                                 kDirtySpace,        kChecksumGroupSpace,
                                                 kChecksumRootSpace, kParcelDataSpace};

// Records that are a whole key: the running size of the stored document snapshots (decimal
// text), the store's client id and the highest client sequence handed out (decimal text).
inline constexpr char kLocalDocumentSnapshotsStorageSizeKey[] =
    "local-document-snapshots-storage-size/";
inline constexpr char kClientIdKey[] = "preference/client_id";
inline constexpr char kMaxClientSequenceKey[] = "preference/max_client_sequence";

// Objects. The kind segment is the kind's character (ID::CharFromType), or "sr" for linked CRM
// records. The kind is the one of the id, so a temporary id and the server id that replaces it
// may lie under different segments. Cell sections, navigation objects and unrecognised ids are
// never stored: passing their kinds ends the process, so callers refuse them first.
std::string ObjectKeyForType(proto::id::Type kind, const leveldb::Slice& id);
std::string ObjectKey(const leveldb::Slice& id);
std::string DirtyKey(const leveldb::Slice& id);
// The same three keys written over `*key`, which must not be null: a caller that builds many
// keeps the room of one string for each.
void SetObjectKey(const leveldb::Slice& id, std::string* key);
void SetDirtyKey(const leveldb::Slice& id, std::string* key);
void SetChecksumObjectKey(const leveldb::Slice& id, std::string* key);
std::string TempIdKey(const leveldb::Slice& temp_id);

// Spreadsheet rows: one cell chunk per row, keyed by the thread that holds the spreadsheet.
std::string ChunkPrefix(const leveldb::Slice& thread_id);
std::string ChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id);
std::string DirtyChunkPrefix(const leveldb::Slice& thread_id);
std::string DirtyChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id);
// `rest` is a chunk key without its space ("thread/row"). Returns the index of its first "/".
// Without one it logs a warning and returns 0, so the whole of `rest` reads as the row.
int FindChunkSeparatorIndex(const leveldb::Slice& rest);

std::string FragmentKey(const leveldb::Slice& collection_id, const leveldb::Slice& fragment_id);

// Parcels. The type segment is one letter, 'A' plus the type; a type beyond 'Z' ends the
// process.
std::string ParcelKey(Parcel_Type type, const leveldb::Slice& key);
std::string ParcelPendingKey(Parcel_Type type, const leveldb::Slice& key);
std::string ParcelDownloadKey(Parcel_Type type, const leveldb::Slice& key,
                              const leveldb::Slice& version);

// Local document snapshots, keyed by their time (TimeKey), so oldest first.
std::string LocalDocumentSnapshotPrefix(const leveldb::Slice& document_id);
std::string LocalDocumentSnapshotKey(const leveldb::Slice& document_id, int64_t time_usec);
std::string LocalDocumentSnapshotMetadataKey(int64_t time_usec);

std::string PreferenceKey(const leveldb::Slice& name);

// Index lists: "index/" + list + "/" + sort key + "#" + id. A list name may contain "/" and a
// sort key any byte, so readers cut the id off by its length (the record's value is the id).
std::string IndexListPrefix(const leveldb::Slice& list);
std::string IndexKey(const leveldb::Slice& list, const leveldb::Slice& sort_key,
                     const leveldb::Slice& id);

// Sort keys: 8 raw bytes that leveldb's bytewise order sorts as the numbers they encode.
// Uint64SortKey: big-endian, every bit inverted when descending.
std::string Uint64SortKey(uint64_t value, bool descending);
// Always descending: larger first, every non-negative before every negative, +0.0 and -0.0
// alike.
std::string DoubleSortKey(double value);
// Inverts Uint64SortKey for the same flag; 0 for a key that is not 8 bytes.
uint64_t DecodeSortKey(const leveldb::Slice& key, bool descending);
// The ascending sort key of a time: its 8 bytes, most significant first, bits as they are.
std::string TimeKey(int64_t time_usec);

// Checksum records and markers.
std::string ChecksumObjectKey(const leveldb::Slice& id);
std::string ChecksumRowPrefix(const leveldb::Slice& root_id);
std::string ChecksumRowKey(const leveldb::Slice& root_id, const leveldb::Slice& row_id);
// The row part of a row checksum key: up to 8 characters of the row id, one character for the
// base-62 value of its character 6 (in steps of 16), then "AA". Rows whose ids share their
// first 8 characters share a bucket.
std::string RowBucket(const leveldb::Slice& row_id);
std::string ChecksumGroupPrefix(const leveldb::Slice& root_id);
std::string ChecksumGroupKey(const leveldb::Slice& root_id, int32_t kind);
std::string ChecksumRootPrefix();
std::string ChecksumRootKey(const leveldb::Slice& root_id);
std::string ChecksumSafeKey(const leveldb::Slice& root_id);
std::string ChecksumFreshKey(const leveldb::Slice& root_id);
// The group, root and fresh keys written over `*key`, which must not be null, as above.
void SetChecksumGroupKey(const leveldb::Slice& root_id, int32_t kind, std::string* key);
void SetChecksumRootKey(const leveldb::Slice& root_id, std::string* key);
void SetChecksumFreshKey(const leveldb::Slice& root_id, std::string* key);
std::string ChecksumOpenedKey(const leveldb::Slice& root_id);

}  // namespace syncer

#endif  // SYNCER_CORE_DB_KEYS_H_
