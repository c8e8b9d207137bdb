// Packs the records of the views a window asks for into one load response: whole views (the
// inbox, a thread, the sidebar, a folder, a workgroup, the documents view, the scroll loads),
// single objects, index lists by name, stored parcels and the cells of spreadsheet rows. Each
// view decides which lists it reads and how far down each list it brings records, so that the
// interface can draw the view at once and asks for the rest in later loads.
//
// A load only reads: records and lists through the database, a few in-memory look-ups, and the
// stored parcels. Parcels that are wanted but not stored are queued for the pending-parcels loop
// in one store write at the end of the load. No record is written and no change set is touched.
// A load never fails as a whole: what is not stored is left out (or left empty where said), and
// the interface learns of it by its absence.
//
// Every id is read at most once per load and every list added once: the loader remembers both.
// The remembered records point into the response, which must outlive the loader.
//
// Thread safety: one loader serves one load on one thread and is not shared. Loads run on any
// number of threads at once, beside handler calls and the sync loops; each read takes the lock of
// the object it reads from, and none is held between two reads, so two records of one load may
// come from before and after a concurrent write.
#ifndef SYNCER_APP_LOADER_JS_SYNCER_LOADER_H_
#define SYNCER_APP_LOADER_JS_SYNCER_LOADER_H_

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

class Database;
class LoadData_Request;
class LoadData_Request_BulkLoad;
class LoadData_Response;
class LoadData_Response_Index;
class MetricsRecorder;
class Parcel;
enum Parcel_Type : int;

class JsSyncerLoader {
 public:
  // The parcels to fetch after a load, by type and key, each once.
  using ParcelKeys = std::set<std::pair<Parcel_Type, std::string>>;

  // A mobile request stops bringing the records that count towards its limit once this many have
  // been loaded, or this many bytes of them: a phone draws a first screen from far less, and the
  // ids left over come back in the follow-up request.
  static constexpr int32_t kMobileRecordLimit = 1000;
  static constexpr int32_t kMobileByteLimit = 200000;

  // None is owned; all must outlive the loader. `response` is filled in place.
  JsSyncerLoader(Database* database, MetricsRecorder* metrics, const LoadData_Request& request,
                 LoadData_Response* response);
  JsSyncerLoader(const JsSyncerLoader&) = delete;
  JsSyncerLoader& operator=(const JsSyncerLoader&) = delete;
  ~JsSyncerLoader();

  // Serves the whole request, in this order: its bulk loads, its object ids, its index lists, its
  // fragment collections, its parcels (queuing the downloads of those not stored) and its cell
  // sections. The response's lists therefore hold the bulk loads' lists first, and its parcels the
  // bulk loads' parcels first.
  void Load();

  // The record of `id` in the response, or null: for a cell-section id, for an id deferred by the
  // mobile limit (when `deferrable`), and for a kind that a payload does not carry. An id that is
  // not stored leaves an empty record of its kind in the response.
  google::protobuf::Message* LoadObject(const std::string& id, bool deferrable);
  // LoadObject(ids[i], deferrable) for each id, in that order, with the records returned in that
  // order too; the records not yet read are read together, in one pass over the store.
  std::vector<google::protobuf::Message*> LoadObjects(const std::vector<std::string>& ids,
                                                      bool deferrable);
  // The list `name` in the response with the records that its name calls for, or null for a
  // document's section list that may not be served.
  LoadData_Response_Index* LoadIndex(const std::string& name, bool load_all_folder_objects);
  void LoadFolderObject(const std::string& folder_object_id);
  // The thread, its document and the document's thumbnail parcel (empty when not stored).
  void LoadThreadWithThumbnail(const std::string& thread_id);
  // The element configuration and its resource manifest parcel (empty when not stored).
  void LoadElementConfig(const std::string& element_config_id);
  // The contact, its user and its direct-message thread.
  void LoadContact(const std::string& contact_id);
  // Appends the stored parcel that `requested` names; when it is not stored, adds its key to
  // `downloads` instead (or, for a temporary key, leaves the parcel empty). A type that no parcel
  // has is logged and skipped.
  void LoadParcel(const Parcel& requested, ParcelKeys* downloads);

  // Views.
  void LoadInbox();
  void LoadThread(const LoadData_Request_BulkLoad& bulk_load);
  void LoadSidebar(const std::string& user_id);
  void LoadFolder(const std::string& folder_id);
  void LoadWorkgroup(const std::string& workgroup_id);
  void LoadWorkgroupHomepage(const std::string& workgroup_id);
  void LoadAllDocuments();
  void LoadFolderGridScroll();
  void LoadMessageListScroll();
  // Loads nothing; the interface's search does not use fragment collections.
  void LoadFragmentCollection(const std::string& id);

  // The replies of the messages already in the response: the newest few of a message with
  // replies, and the list alone of an annotation whose last message is there.
  void LoadMessageAnnotations();
  // Appends the cells of `row_ids` (in that order) of one spreadsheet to the response, those of
  // the columns in `col_ids` only unless it is empty.
  void LoadCellSections(const std::string& document_id, const std::string& thread_id,
                        const std::string& spreadsheet_id, const std::vector<std::string>& row_ids,
                        const std::set<std::string>& col_ids);

 private:
  // The thread's document with its sections, their element configurations and the cells of the
  // first table rows.
  void LoadDocumentSections(const std::string& thread_id, const std::string& document_id);
  // The thread's window of messages: around `target_message_id`, or around the newest one the
  // user has seen in a channel, or the newest ones.
  void LoadMessages(const std::string& thread_id, const std::string& target_message_id,
                    bool channel, int64_t seen_message_sequence);
  // Whether the sections of the document may be listed: its thread is being created here, or is
  // stored and is either a guest thread or known to be complete.
  bool MayListSections(const std::string& document_id);
  void FillIndex(const std::string& name, LoadData_Response_Index* index);
  void LoadIndexRecords(const std::string& name, bool load_all_folder_objects,
                        const LoadData_Response_Index& index);
  // What LoadObject does once `record` has been read (`found`): logs a record that is not
  // stored, and drops the fields of a section that the interface has no use for.
  void FinishRecord(const std::string& id, google::protobuf::Message* record, bool found);
  // Remembers `record` (null: none) as the one of `id`, and counts it against the mobile limit
  // when `deferrable`.
  void RememberRecord(const std::string& id, google::protobuf::Message* record, bool deferrable);
  // Appends a parcel to the response and reads the stored one into it; false when none is stored.
  bool AppendStoredParcel(Parcel_Type type, const std::string& key, Parcel** parcel);

  Database* const database_;
  MetricsRecorder* const metrics_;
  const LoadData_Request& request_;
  LoadData_Response* const response_;

  // The records that count towards the mobile limit, and their serialized bytes.
  int32_t deferrable_count_ = 0;
  int64_t deferrable_bytes_ = 0;
  // What this load has read, by id (null for an id without a record) and by list name.
  std::unordered_map<std::string, google::protobuf::Message*> objects_;
  std::unordered_map<std::string, LoadData_Response_Index*> indexes_;
  // Thumbnails (by document id) and resource manifests (by element configuration id) that were
  // wanted and are not stored.
  std::vector<std::string> thumbnail_keys_;
  std::vector<std::string> manifest_keys_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOADER_JS_SYNCER_LOADER_H_
