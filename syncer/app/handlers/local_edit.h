// One local edit of a handler: it reads the records it changes, keeps one working copy of each,
// marks their changed fields dirty and stores every changed record in one write, so that the
// save loop uploads them.
//
//   LocalEdit edit(database->storage(), changes);  // Holds the store's lock from here.
//   Message* message = edit.Find<Message>(request.message_id(), false);
//   if (message == nullptr) return false;
//   message->set_deleted(true);
//   edit.MarkDirty(message, "deleted");
//   return edit.Commit();
//
// The store's lock is held from the construction to the destruction, so no other edit and no
// upload claim or answer can come between a read and the write built on it. The lock is
// recursive, so the store's own writes take it again. Hence: never construct an edit before a
// server call, and take the handlers' own lock_ (when needed) before the edit, never inside it.
//
// A record is found only under an id of its own kind: an id of another kind is not found. A
// record found twice, also once under its temporary id and once under the server id that
// replaced it, is the same working copy. Records are written in the order they were first
// changed.
//
// An edit is built on what its handler read: once a read of the store on the edit's thread has
// failed since the edit began (a record or a list, through the edit or not), whatever it would
// write may rest on a record taken for one that is not there, or on a list cut short, and no
// commit of the edit writes anything.
//
// Not thread-safe: one edit belongs to one handler call.
#ifndef SYNCER_APP_HANDLERS_LOCAL_EDIT_H_
#define SYNCER_APP_HANDLERS_LOCAL_EDIT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/id.pb.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace syncer {

class Changes;
class Storage;

class LocalEdit {
 public:
  // Takes the store's lock. Neither is owned; both outlive the edit.
  LocalEdit(Storage* storage, Changes* changes);
  // Releases the lock. Changes not committed are dropped.
  ~LocalEdit();
  LocalEdit(const LocalEdit&) = delete;
  LocalEdit& operator=(const LocalEdit&) = delete;

  // The working copy of the stored record `id` of the kind of `T`; null when `id` is not of that
  // kind or nothing is stored under it. With `follow_temp_id`, a temporary id whose record now
  // has a server id finds that record.
  template <typename T>
  T* Find(const std::string& id, bool follow_temp_id) {
    return static_cast<T*>(FindRecord(id, T::descriptor(), follow_temp_id));
  }

  // A new record of the kind of `T`, made from `fields`: a new temporary id, and a dirty list
  // of exactly [1], the mark of a record created here. It counts as changed.
  template <typename T>
  T* Create(const T& fields) {
    return static_cast<T*>(CreateRecord(fields, ""));
  }
  // The same under a temporary id the caller made: one that carries more than its kind, such
  // as a new document's thread id with its shard.
  template <typename T>
  T* Create(const T& fields, const std::string& temp_id) {
    return static_cast<T*>(CreateRecord(fields, temp_id));
  }

  // Appends the number of the top-level field `field_name` of the record to its dirty list,
  // also when it is there already, and counts the record as changed. The record is one of this
  // edit's working copies, and the field one of its class: anything else is a fault of the
  // handler and ends the process.
  void MarkDirty(google::protobuf::Message* record, const char* field_name);
  // Counts the record as changed without a dirty number: a field only this client keeps.
  void MarkChanged(google::protobuf::Message* record);

  // Stores the records changed since the last commit in one write with the edit's collector,
  // also when there are none (so a failing store is reported), and answers the write's result.
  // The edit stays usable, and the lock held, for a further step that builds on what was stored.
  // False, with nothing written and the collector told of a store error, once a read has failed
  // (see above).
  bool Commit();
  // Whether a record changed since the last commit.
  bool HasChanges() const { return !changed_.empty(); }

  Storage* storage() const { return storage_; }
  Changes* changes() const { return changes_; }

 private:
  google::protobuf::Message* FindRecord(const std::string& id,
                                        const google::protobuf::Descriptor* descriptor,
                                        bool follow_temp_id);
  // Under `temp_id`, or a new temporary id when it is empty.
  google::protobuf::Message* CreateRecord(const google::protobuf::Message& fields,
                                          const std::string& temp_id);
  // The kind whose records are of this class.
  static proto::id::Type KindOf(const google::protobuf::Descriptor* descriptor);

  Storage* const storage_;
  Changes* const changes_;
  // FailedReadsOnThisThread when the edit began.
  const uint64_t failed_reads_;
  // Working copies by record id, and the ids they were asked for by.
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> records_;
  std::map<std::string, std::string> found_as_;
  // The records changed since the last commit, in the order first changed.
  std::vector<const google::protobuf::Message*> changed_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_LOCAL_EDIT_H_
