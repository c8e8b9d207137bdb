// The change collector: everything that one operation changed (a handler call of the interface,
// the application of one server answer, one pass of a background loop). The store's writes, the
// index records, the in-memory indexes, presence and the parcel code report into it; at the end
// its owner logs it and, unless it is empty, sends it to the interface as a ChangesData.
//
// A plain value: no lock, copyable. It belongs to one thread at a time; the code that reports
// into it holds the lock of whatever it changed.
#ifndef SYNCER_CORE_RECORDS_CHANGES_H_
#define SYNCER_CORE_RECORDS_CHANGES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "google/protobuf/arena.h"
#include "proto/syncer.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

class Type;

// Which changed objects a change set copies into its payload for the interface.
enum class CachePolicy : int {
  // Objects of the initial kinds (kInitialObjectTypes) and dirty objects.
  kInitialAndDirty = 0,
  // Also every other object except sections, which documents load on their own.
  kAllButSections = 1,
  // Every object.
  kAll = 2,
};

class Changes {
 public:
  explicit Changes(Source_Type source);

  // Records a changed object. Only the first report of an id counts. With `add_index_changes`
  // the kind also reports its list memberships (in place). A cell section is refused with a
  // warning: its row is reported instead (AddCellRow).
  void AddObject(const Type& type, const google::protobuf::Message& message,
                 bool add_index_changes);
  // Records that `id`'s membership of `list` changed. A list stays "in place" (reloading it is
  // not needed) only while every report for it was in place; once not, it stays so. A temporary
  // id that this change set has mapped to a server id is recorded under the server id.
  void AddIndexChange(const std::string& list, const std::string& id, bool in_place);
  void MarkIndexReload(const std::string& list);
  // The ids recorded for `list`, in order; empty when there are none.
  std::set<std::string> GetIndexIds(const std::string& list) const;
  void AddCellRow(const std::string& document_id, const std::string& container_id,
                  const std::string& row_id);
  void AddTempId(const std::string& temp_id, const std::string& real_id);
  // A renamed index list: the list named after a parent's temporary id now has the server id.
  void AddIndexTempId(const std::string& temp_id, const std::string& real_id);
  void AddParcel(const Parcel& parcel);
  void AddPendingParcel(Parcel_Type type);
  void set_rollout_state(const proto::rollouts::RolloutState& state);
  void AddPresence(const Session& session);

  void set_unseen_signals_count_changed() { unseen_signals_count_changed_ = true; }
  bool unseen_signals_count_changed() const { return unseen_signals_count_changed_; }
  void set_leveldb_write_error() { leveldb_write_error_ = true; }
  bool leveldb_write_error() const { return leveldb_write_error_; }
  void set_cache_policy(CachePolicy policy) { cache_policy_ = policy; }
  CachePolicy cache_policy() const { return cache_policy_; }

  Source_Type source() const { return source_; }
  // The ids of the changed objects, in order. Built on each call: code on a hot path that only
  // needs how many asks id_count().
  std::set<std::string> ids() const;
  size_t id_count() const { return ids_.size(); }
  const std::map<std::string, std::string>& temp_ids() const { return temp_ids_; }
  const Payload& data() const { return *data_; }

  // Nothing to tell the interface. Temporary-id mappings alone do not count; presence counts
  // unless `ignore_presence`.
  bool empty(bool ignore_presence = false) const;
  bool empty_ignoring_presence() const { return empty(true); }

  // Fills `changes_data`, which must not be null. For the interface, index lists carry no ids
  // and parcels carry their data as PbLite text.
  void Serialize(ChangesData* changes_data, bool for_js = false) const;
  void SerializeForJs(ChangesData* changes_data) const { Serialize(changes_data, true); }

  // One DATA line: what changed by kind, rows, parcels and pending parcels, the total and the
  // time since construction. Nothing when no object, row or parcel changed.
  void Log(Source_Type source) const;
  // The text of that line, empty when nothing is logged.
  std::string LogText(Source_Type source) const;

 private:
  // Files `id` unless it is filed already; true when it was new.
  bool InsertId(const std::string& id);

  Source_Type source_;
  int64_t created_usec_;
  // The changed objects' ids in the order first reported, and an open-addressed table of their
  // positions in `ids_` (position + 1; 0 marks a free slot) that finds a repeat without a tree
  // node per id: a first download reports a hundred thousand ids into one change set.
  std::vector<std::string> ids_;
  std::vector<uint32_t> id_slots_;
  // What was reported of each index list: whether it must be reloaded (some report was not in
  // place), and the ids reported for it (none after a bare MarkIndexReload). Lists are hashed,
  // and each list's ids kept as they came, repeats and all: a first download reports every
  // object it writes into a few of thousands of lists, and an id appended costs no node of its
  // own to make and to free. Lists and ids are put in order, each id once, when they are read.
  struct IndexListChange {
    bool reload = false;
    std::vector<std::string> ids;
  };
  using IndexLists = std::unordered_map<std::string, IndexListChange>;
  IndexLists index_lists_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> cell_rows_;
  int cell_row_count_ = 0;
  std::map<std::string, std::string> temp_ids_;
  std::map<std::string, std::string> index_temp_ids_;
  std::map<int, int> type_counts_;
  std::map<int, int> pending_parcel_counts_;
  std::set<std::string> presence_user_ids_;
  std::set<std::string> presence_thread_ids_;
  std::set<std::string> presence_folder_ids_;
  std::set<std::string> presence_messaging_ids_;
  bool unseen_signals_count_changed_ = false;
  bool leveldb_write_error_ = false;
  // A payload on an arena of its own. A copy is made on an arena of the copy's own, and an
  // assignment lets the blocks of what it replaces go first.
  class ArenaPayload {
   public:
    ArenaPayload() : payload_(google::protobuf::Arena::CreateMessage<Payload>(&arena_)) {}
    ArenaPayload(const ArenaPayload& other) : ArenaPayload() { *payload_ = *other.payload_; }
    ArenaPayload& operator=(const ArenaPayload& other);
    Payload* operator->() const { return payload_; }
    Payload& operator*() const { return *payload_; }
    Payload* get() const { return payload_; }

   private:
    google::protobuf::Arena arena_;
    Payload* payload_;  // Owned by arena_.
  };
  // The copies of the changed objects live on an arena: a first download copies a hundred
  // thousand objects into one change set, and letting it go frees a few large blocks instead of
  // every object and string one by one.
  ArenaPayload data_;
  CachePolicy cache_policy_ = CachePolicy::kInitialAndDirty;
};

// Reads "a-5,b,c-7" into a=5, b=0, c=7, overwriting keys already in `out`. Values read like
// atoll (leading blanks, a sign, digits up to the first non-digit; 0 without digits). An empty
// text, an empty item or a trailing "," give the key "" with 0.
void ParseUserTimestampList(const std::string& text, std::map<std::string, int64_t>* out);

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_CHANGES_H_
