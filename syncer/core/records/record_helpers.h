// Helpers that work on one record in memory: dirty and pending marks, client-only fields, cell
// chunks, cell ids and section position paths. They touch no store key except where a batch is
// passed. Pure functions over what they are given; callers hold the store's lock when the
// records belong to a write.
#ifndef SYNCER_CORE_RECORDS_RECORD_HELPERS_H_
#define SYNCER_CORE_RECORDS_RECORD_HELPERS_H_

#include <functional>
#include <map>
#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace syncer {

class CellChunk;
class Section;

// Fields numbered from here up hold state that only this client computes; uploads clear them.
inline constexpr int kFirstLocalField = 200;

// The upload of the record starts: `pending` becomes the sorted union of `dirty` and `pending`
// without repeats, and `dirty` empties. The message carries the common record header.
void MoveDirtyToPending(google::protobuf::Message* message);
// The upload was abandoned: false, and nothing changes, without pending marks; otherwise `dirty`
// becomes the sorted union of both lists, `pending` empties, and true.
bool MovePendingToDirty(google::protobuf::Message* message);
// Clears every field numbered kFirstLocalField or more.
void ClearLocalFields(google::protobuf::Message* message);

// Whether `predicate` holds for the section of any cell; a cell without one is tested as an
// empty section.
bool AnyCellSection(const CellChunk& chunk, const std::function<bool(const Section&)>& predicate);
// Any cell section of the chunk is dirty or pending.
bool ChunkHasDirtyCells(const CellChunk& chunk);
// A cell's row and column: its two parent ids when it has exactly two, else taken from its id.
std::string GetCellRowId(const Section& section);
std::string GetCellColId(const Section& section);

// The section's positions from its outermost container down to itself, joined by "-". The first
// parent id names the container followed further up; the others name the containers between,
// outermost first. Parents missing from `sections` are skipped, and the walk stops at a missing
// container or one already visited (a cycle of parents). Empty for a null section.
std::string PositionPath(const Section* section, const std::map<std::string, Section*>& sections);

// Prepares a chunk that was just read or made for a write: fills its empty thread and document
// ids and its empty container id (from a non-empty `container_id`), and gives a chunk without
// rows its row. False, logged, when its row is another one; a temporary id and a server id are
// taken for the same row.
bool InitializeChunk(const std::string& thread_id, const std::string& document_id,
                     const std::string& container_id, const std::string& row_id, CellChunk* chunk);
// The server replaced temporary ids: sets the real ids (arguments) where the chunk, which holds
// a row, still has temporary ones. When that moves the chunk to another key, its records under
// the old key are deleted in `batch`; the caller writes it under the new one. Whether the chunk
// changed.
bool ResolveChunkTempIds(const std::string& thread_id, const std::string& document_id,
                         const std::string& row_id, CellChunk* chunk, leveldb::WriteBatch* batch);

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_RECORD_HELPERS_H_
