// The read half of the store: one object by id (following a temporary id to the server id that
// replaced it) or many in one pass, the cell chunk of a spreadsheet row, every stored object of one
// kind, every stored object and cell section, and the fragments. The store's writer builds on it.
//
// The bool reads answer "found". The write paths use the Lookup forms, which tell a record that
// is not stored from one that could not be read, so that a read error never passes for an
// absent record; a writer that reads through the bool forms (a handler's edit) counts on
// FailedReadsOnThisThread instead. A value that does not parse is used as far as it parsed,
// except where said.
//
// Thread safety: reads run on any thread at the same time as writes, without the store's lock:
// a point read sees the last committed batch, and a walk reads over a snapshot of its own.
// ReadFragments alone holds the store's lock for its walk.
#ifndef SYNCER_CORE_RECORDS_STORE_READER_H_
#define SYNCER_CORE_RECORDS_STORE_READER_H_

#include <functional>
#include <string>
#include <vector>

#include "leveldb/slice.h"
#include "proto/id.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace proto::fragments {
class Fragment;
}  // namespace proto::fragments

namespace syncer {

namespace db {
class DB;
class WriteView;
}  // namespace db

class CellChunk;
class Mutex;
class Payload;
class Type;

enum class ReadResult { kFound, kNotFound, kFailed };

// How many reads through a StoreReader or an Index (index.h) failed on the calling thread for
// another reason than a missing record, since the thread began. A writer that decides on what it
// reads notes the count before its first read and commits nothing once it moved: a record or a
// list that could not be read may have passed for one that is not there, or for a shorter one.
// Each thread has a count of its own.
uint64_t FailedReadsOnThisThread();
// Counts one such read; the readers call it.
void CountFailedRead();

// The id names a kind of proto::id::Type.
bool IsValidObjectId(leveldb::Slice id);
// A temporary id whose kind character names a kind of proto::id::Type.
bool IsValidTempId(leveldb::Slice id);

class StoreReader {
 public:
  using KindVisitor = std::function<void(leveldb::Slice id, const google::protobuf::Message&)>;
  using ObjectVisitor =
      std::function<void(const Type&, leveldb::Slice id, const google::protobuf::Message&)>;

  // Neither is owned; both must outlive this object. `store_mutex` is the store's write lock.
  StoreReader(const db::DB* db, Mutex* store_mutex) : db_(db), store_mutex_(store_mutex) {}

  // Reads the object `id` into `message`. With `resolve`, a temporary id that is no longer
  // stored is followed to the server id that replaced it. Navigation ids, cell-section ids (read
  // through their chunk) and ids of no kind are never stored; neither is an id whose kind is not
  // the message's: all of these read as not found. With `view`, the write's view that a writer
  // holding the store's lock hands out (to its observer, say), the records are read through it:
  // as the write leaves them, and without a read of the store for those the write has read or
  // read ahead.
  bool Read(leveldb::Slice id, google::protobuf::Message* message, bool resolve,
            const db::WriteView* view = nullptr) const;
  ReadResult Lookup(leveldb::Slice id, google::protobuf::Message* message, bool resolve,
                    const db::WriteView* view = nullptr) const;
  // Reads each object `ids[i]` into `messages[i]` as Lookup does, and says how each read went.
  // The records are read in key order with one iterator, which steps from one to the next
  // instead of seeking each: the ids of one document's sections share their first characters,
  // so they lie together in the store. They are read over one view of the store; the temporary
  // ids that this view does not hold are then followed one by one, as is every id that Lookup
  // would refuse. `ids` and `messages` have the same size.
  std::vector<ReadResult> LookupMany(const std::vector<std::string>& ids,
                                     const std::vector<google::protobuf::Message*>& messages,
                                     bool resolve) const;

  // Reads the chunk of one spreadsheet row. With `resolve`, temporary thread and row ids are
  // followed to their server ids.
  bool ReadCellChunk(leveldb::Slice thread_id, leveldb::Slice row_id, CellChunk* chunk,
                     bool resolve) const;
  ReadResult LookupCellChunk(leveldb::Slice thread_id, leveldb::Slice row_id, CellChunk* chunk,
                             bool resolve) const;

  // Found when an object is stored under this temporary id; not found for an id that is not a
  // temporary one of a kind with objects.
  ReadResult FindTempObject(leveldb::Slice id) const;

  // Visits every stored object of `kind` in ascending id order with one reused message.
  // LoadType adds them to `payload` instead. Neither takes cell sections. Both read without
  // filling the block cache, and return false when a read error cut the walk short.
  bool ReadType(proto::id::Type kind, const KindVisitor& visit) const;
  bool LoadType(proto::id::Type kind, Payload* payload) const;

  // Visits every stored object whose id begins with `id_prefix` and that parses whole (CRM
  // records excepted), then every cell section of the chunks whose key begins with
  // "chunk/" + `id_prefix`, each with its `thread_id` set from the chunk's key.
  bool ForEachObject(const ObjectVisitor& visit, const std::string& id_prefix = "") const;

  // Appends the fragments stored under `prefix` (by default all of them).
  bool ReadFragments(const std::string& prefix,
                     std::vector<proto::fragments::Fragment>* fragments) const;
  bool ReadFragments(std::vector<proto::fragments::Fragment>* fragments) const;

 private:
  // Gets `key`, through `view` when there is one; logs a failure that is not a missing key.
  ReadResult Get(const std::string& key, std::string* value,
                 const db::WriteView* view = nullptr) const;
  // Reads the record of `id` into `message` when `id` is of the message's kind.
  ReadResult ReadRecord(leveldb::Slice id, google::protobuf::Message* message,
                        const db::WriteView* view = nullptr) const;
  ReadResult ReadChunk(leveldb::Slice thread_id, leveldb::Slice row_id, CellChunk* chunk) const;

  const db::DB* const db_;
  Mutex* const store_mutex_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_STORE_READER_H_
