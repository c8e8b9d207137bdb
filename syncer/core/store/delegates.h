// The small interfaces through which the store reaches the layers above it. The application, the
// in-memory indexes and presence implement them; the store holds pointers it does not own.
//
// Thread safety: every call comes from the thread that writes, with the store's lock held, so an
// implementation takes its own locks after the store's.
#ifndef SYNCER_CORE_STORE_DELEGATES_H_
#define SYNCER_CORE_STORE_DELEGATES_H_

#include <map>
#include <set>
#include <string>

#include "syncer/core/checksum/write_status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

namespace db {
class WriteView;
}  // namespace db

class Changes;
class Type;

// The store's owner: it uploads dirty objects, runs the parcel loops and records metrics.
class NetworkDelegate : public WriteErrorReporter {
 public:
  // Asks for an upload of the dirty objects after `delay_seconds`.
  virtual void ScheduleSavePayloads(double delay_seconds) = 0;
  // A parcel download was requested: wakes the parcel download loop.
  virtual void ParcelsAdded() = 0;
  // A parcel was announced with its data: wakes the loop that processes pending parcels.
  virtual void PendingParcelsAdded() = 0;
  virtual void RecordMetric(const std::string& name,
                            const std::map<std::string, std::string>& arguments) = 0;

  // A failed commit is the metric "leveldb_write_error".
  void RecordWriteError(const std::string& error_message) override {
    RecordMetric("leveldb_write_error", {{"error_message", error_message}});
  }
};

// Whether someone else is looking at an object; decides how long typing may wait for its upload.
class PresenceSource {
 public:
  virtual ~PresenceSource() = default;
  virtual bool HasOtherActiveUsers(const std::string& object_id) = 0;
};

// Told what the store wrote, to keep the in-memory indexes (search, unread counts, contact
// lists) in step. It reads back through the store's read half, never writes to it.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // One object was stored: called once the batch that holds it committed, for its objects in
  // the order they were put, and never for a batch that failed or was dropped. `view` is that
  // batch's, for the observer's own reads of the store (StoreReader::Read) during the call: a
  // record that the write read or wrote, or that an earlier read through a view of the same run
  // of commits learned (a signal's reads of the user's own record, say), then costs no read of
  // the store. Null when there is none.
  virtual void ObjectWritten(const Type& type, const google::protobuf::Message& object,
                             const db::WriteView* view, Changes* changes) = 0;
  // A write of these kinds committed, after ObjectWritten for its objects. Temporary ids that
  // `changes` maps to server ids are gone.
  virtual void KindsWritten(const std::set<int>& kinds, Changes* changes) = 0;
  // A tombstone took the object `id` out of the store: called once its removal committed. No
  // KindsWritten follows.
  virtual void ObjectRemoved(const Type& type, const std::string& id, Changes* changes) {}
};

}  // namespace syncer

#endif  // SYNCER_CORE_STORE_DELEGATES_H_
