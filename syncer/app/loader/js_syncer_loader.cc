/*
 * Serves one load request by walking its parts in a fixed order and filling the response in place.
 * Views are put together from LoadObject and LoadIndex, which note what they have produced by id
 * and by list name, so views may overlap freely and the first request for a record fixes its place
 * in the response. LoadIndex also loads the records that the list's name calls for. Thumbnails and
 * manifests that are not stored are gathered while the views run and queued after them in one
 * write, together with the missing parcels that the request names itself.
 */
#include "syncer/app/loader/js_syncer_loader.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "proto/syncer.pb.h"
#include "syncer/app/loader/record_of.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/editor.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

// How far down a list a view brings records; the rest of the list goes as entries only. Each is
// what the view shows before the user scrolls.
constexpr int kInboxThreads = LoadData::INBOX_INITIAL_CHUNK_SIZE;
// Tiles past this count bring their link record alone, without target, document or thumbnail.
constexpr int kFolderObjectsWithTargets = LoadData::FOLDER_GRID_INITIAL_CHUNK_SIZE;
constexpr int kSignals = LoadData::SIGNALS_INITIAL_CHUNK_SIZE;
constexpr int kSharedFolders = 8;
constexpr int kCompanyMembers = 100;
// One contact can bring three records (itself, its user, its thread), so this allows up to 150
// records.
constexpr int kContactsByAffinity = 50;

// The version that a queued download asks for: any stored data satisfies none, so the pending
// parcels loop fetches the current one.
constexpr char kAnyParcelVersion[] = "0";

// The ending slash keeps lists with a merely similar name out, and what follows it is the
// document's id, which LoadIndex cuts off to ask MayListSections.
constexpr std::string_view kSectionListPrefix = "Section/";
// The "folder/" part matters: lists named "FolderObject/object/..." run from an object to its
// folders and must not be treated as a grid.
constexpr std::string_view kFolderObjectListPrefix = "FolderObject/folder/";
constexpr std::string_view kThreadMemberListPrefix = "ThreadMember/";
constexpr std::string_view kCompanyMemberListPrefix = "CompanyMember/";
// Has no slash at the end; the callers that build a workgroup's list name add "/" and the id.
constexpr std::string_view kWorkgroupThreadListPrefix = "Thread/workgroup";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and needs
// no length check.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Lists that the interface orders and pages by time: they travel with their sort values.
bool IsTimeOrdered(const std::string& name) {
  static constexpr std::string_view kLists[] = {
      "Thread/all",          "Thread/created",         "Thread/private",
      "Thread/messages/all", "Thread/messages/unread", "Thread/unread",
      "Thread/channel/all",  "Thread/shared",          "Thread/homepage"};
  // The names in the table must match whole; workgroup lists match by prefix because their names
  // carry an id.
  return std::find(std::begin(kLists), std::end(kLists), name) != std::end(kLists) ||
         StartsWith(name, kWorkgroupThreadListPrefix);
}

// Loop bound for loading the head of a list: with 12 entries and a limit of 30 it gives 12, so
// entries(i) stays in range.
int FirstOf(const LoadData_Response_Index& index, int limit) {
  return std::min(index.entries_size(), limit);
}

}  // namespace

JsSyncerLoader::JsSyncerLoader(Database* database, MetricsRecorder* metrics,
                               const LoadData_Request& request, LoadData_Response* response)
    : database_(database), metrics_(metrics), request_(request), response_(response) {}

JsSyncerLoader::~JsSyncerLoader() = default;

// The order has effects beyond the response's layout. Bulk loads come first and load their records
// as not deferrable, so an id that a view has brought is found again below and does not count
// against the mobile limit.
void JsSyncerLoader::Load() {
  for (const LoadData_Request_BulkLoad& bulk_load : request_.bulk_loads()) {
    switch (bulk_load.type()) {
      case LoadData_Request_BulkLoad::INBOX:
        LoadInbox();
        break;
      case LoadData_Request_BulkLoad::THREAD:
      case LoadData_Request_BulkLoad::THREAD_COPY:
        LoadThread(bulk_load);
        break;
      case LoadData_Request_BulkLoad::FOLDER_GRID_SCROLL:
        LoadFolderGridScroll();
        break;
      case LoadData_Request_BulkLoad::MESSAGE_LIST_SCROLL:
        LoadMessageListScroll();
        break;
      // For this view arg0 is the user's id; for the folder and workgroup views it is the id of
      // the folder or workgroup.
      case LoadData_Request_BulkLoad::SIDEBAR:
        LoadSidebar(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::FOLDER:
        LoadFolder(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::WORKGROUP:
        LoadWorkgroup(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::ALL_DOCUMENTS:
        LoadAllDocuments();
        break;
      case LoadData_Request_BulkLoad::WORKGROUP_HOMEPAGE:
        LoadWorkgroupHomepage(bulk_load.arg0());
        break;
      default:
        // The other views (chat, teams, tasks, shared documents, the inbox and signal scrolls)
        // draw from what the window already holds.
        break;
    }
  }
  // These ids are deferrable: on a mobile request, those reached after a limit is hit go to the
  // follow-up request instead.
  for (const std::string& id : request_.object_ids()) LoadObject(id, true);
  // With false, a folder's list comes as a grid, its first tiles with their targets, and not as
  // the sidebar wants it.
  for (const std::string& name : request_.index_ids()) LoadIndex(name, false);
  for (const std::string& id : request_.fragment_collection_ids()) LoadFragmentCollection(id);

  // Being a set, it queues a thumbnail once even when two tiles and a requested parcel all want
  // it.
  ParcelKeys downloads;
  for (const std::string& key : thumbnail_keys_) downloads.emplace(Parcel::THUMBNAIL, key);
  for (const std::string& key : manifest_keys_) {
    downloads.emplace(Parcel::ELEMENT_RESOURCE_MANIFEST, key);
  }
  for (const Parcel& parcel : request_.parcels()) LoadParcel(parcel, &downloads);
  // A failed queue write is not retried here: the next load that wants the parcel queues it.
  if (!downloads.empty())
    database_->storage()->RequestParcelDownloads(downloads, kAnyParcelVersion);

  // Rows are kept as a vector because their order and repeats carry over to the response; columns
  // are a set because they serve only as a filter.
  for (const LoadData_Request_CellSectionLoad& load : request_.cell_section_loads()) {
    const std::vector<std::string> rows(load.row_ids().begin(), load.row_ids().end());
    const std::set<std::string> cols(load.col_ids().begin(), load.col_ids().end());
    LoadCellSections(load.document_id(), load.thread_id(), load.spreadsheet_id(), rows, cols);
  }
}

// The look-up comes before the limit check, so a record that is already in the response is
// returned even when the limit has been reached.
google::protobuf::Message* JsSyncerLoader::LoadObject(const std::string& id, bool deferrable) {
  const proto::id::Type kind = ID::Type(id);
  if (kind == proto::id::CELL_SECTION) {
    LOG(WARN) << "Cell " << id << " should not be loaded directly.";
    return nullptr;
  }
  // The remembered value may be null, for a kind without a place in the payload; such an id is not
  // tried again.
  if (const auto known = objects_.find(id); known != objects_.end()) return known->second;
  // The limit is tested before reading, so the record that crosses it still comes. With sections
  // of about 67,700 bytes, two make about 135,400, the third is read and brings the sum above
  // 200,000, and the fourth is deferred.
  if (deferrable && request_.mobile() &&
      (deferrable_count_ >= kMobileRecordLimit || deferrable_bytes_ >= kMobileByteLimit)) {
    // Not remembered: a later deferrable request of the id is deferred again.
    response_->mutable_followup_request()->add_object_ids(id);
    return nullptr;
  }
  // Read straight into the response: a record is parsed once and never copied.
  google::protobuf::Message* record = AddObjectToPayload(response_->mutable_objects(), id);
  FinishRecord(id, record, record != nullptr && database_->LoadObject(id, record, true));
  // Must follow the read and the clean-up, since it measures the record as it will be sent.
  RememberRecord(id, record, deferrable);
  return record;
}

std::vector<google::protobuf::Message*> JsSyncerLoader::LoadObjects(
    const std::vector<std::string>& ids, bool deferrable) {
  // Starts as nulls, so the position of a skipped cell id stays null and records[i] still belongs
  // to ids[i].
  std::vector<google::protobuf::Message*> records(ids.size(), nullptr);
  if (deferrable && request_.mobile()) {
    // Whether a record is deferred depends on the sizes of those read before it.
    for (size_t i = 0; i < ids.size(); ++i) records[i] = LoadObject(ids[i], deferrable);
    return records;
  }
  objects_.reserve(objects_.size() + ids.size());
  // These two vectors run in step with each other and with `found` below, but not with `ids`:
  // known ids, cell ids and ids without a record are left out.
  std::vector<std::string> unread_ids;
  std::vector<google::protobuf::Message*> unread;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (ID::Type(id) == proto::id::CELL_SECTION) {
      LOG(WARN) << "Cell " << id << " should not be loaded directly.";
      continue;
    }
    // A repeat within `ids` also ends here: {a, b, a} gives two records to read, and positions 0
    // and 2 share one pointer. That record may still be empty at this point; the read after the
    // loop fills it.
    if (const auto known = objects_.find(id); known != objects_.end()) {
      records[i] = known->second;
      continue;
    }
    // Its place in the response is taken now, so the records keep the order of `ids`; it is
    // remembered now, so that a repeated id gets the same record.
    google::protobuf::Message* record = AddObjectToPayload(response_->mutable_objects(), id);
    records[i] = record;
    RememberRecord(id, record, deferrable);
    if (record == nullptr) {
      FinishRecord(id, record, false);
      continue;
    }
    unread_ids.push_back(id);
    unread.push_back(record);
  }
  // The pointers taken in the loop are still good here, because a repeated message field keeps its
  // elements in place while more are added.
  const std::vector<bool> found = database_->LoadObjects(unread_ids, unread, true);
  for (size_t j = 0; j < unread.size(); ++j) FinishRecord(unread_ids[j], unread[j], found[j]);
  return records;
}

void JsSyncerLoader::FinishRecord(const std::string& id, google::protobuf::Message* record,
                                  bool found) {
  // The empty record stays in the response; nothing is removed, so the positions of the records
  // around it do not shift.
  if (!found) LOG(WARN) << "Requested object " << id << " was not found.";
  if (record != nullptr && ID::Type(id) == proto::id::SECTION) {
    // The interface has no use for a section's checksum bookkeeping. The payload's list of
    // sections made the record, so it is a Section.
    Section* section = static_cast<Section*>(record);
    section->clear_root_id();
    section->clear_part_checksum();
    section->clear_modality();
    section->clear_is_guest();
  }
}

void JsSyncerLoader::RememberRecord(const std::string& id, google::protobuf::Message* record,
                                    bool deferrable) {
  // emplace would keep an older entry, but callers come here only after a failed look-up.
  objects_.emplace(id, record);
  if (!deferrable) return;
  // Counts records that are empty or null too, so a request for many unknown ids also reaches the
  // record limit.
  ++deferrable_count_;
  // Only a mobile request has a byte limit to count against; it reads its records one by one,
  // so the record is read by now.
  if (record != nullptr && request_.mobile()) {
    deferrable_bytes_ += static_cast<int64_t>(record->ByteSizeLong());
  }
}

// The flag counts on the first call for a name only. A later call returns the same list and loads
// no further records, whatever flag it passes.
LoadData_Response_Index* JsSyncerLoader::LoadIndex(const std::string& name,
                                                   bool load_all_folder_objects) {
  if (const auto known = indexes_.find(name); known != indexes_.end()) return known->second;
  // A refusal is not remembered, and it is decided before the list is added, so the response holds
  // no entry for it, not even an empty one.
  if (StartsWith(name, kSectionListPrefix) &&
      !MayListSections(name.substr(kSectionListPrefix.size()))) {
    return nullptr;
  }
  LoadData_Response_Index* index = response_->add_indexes();
  index->set_name(name);
  FillIndex(name, index);
  indexes_.emplace(name, index);
  LoadIndexRecords(name, load_all_folder_objects, *index);
  return index;
}

// Reads both records into locals, so the check adds nothing to the response and does not count
// towards the mobile limit.
bool JsSyncerLoader::MayListSections(const std::string& document_id) {
  Document document;
  if (!database_->LoadObject(document_id, &document, true)) return false;
  const std::string& thread_id = document.thread_id();
  // A thread being created here passes without being stored or confirmed.
  if (ID::IsTempId(thread_id)) return true;
  if (thread_id.empty()) return false;
  // The thread's own record: a temporary thread that the server renamed is not followed.
  Thread thread;
  if (!database_->LoadObject(thread_id, &thread, false)) return false;
  return thread.is_guest() || database_->IsRootIdChecksummed(thread_id);
}

void JsSyncerLoader::FillIndex(const std::string& name, LoadData_Response_Index* index) {
  if (IsTimeOrdered(name)) {
    std::vector<std::pair<std::string, std::string>> entries;
    database_->ReadIndexEntries(name, &entries);
    // Set before the entries, so an empty list of this sort is marked numeric as well.
    index->set_numeric(true);
    index->mutable_entries()->Reserve(static_cast<int>(entries.size()));
    // A value of -5 is stored as the unsigned number 2^64 - 5; the cast to int64_t below turns it
    // back, and the entry carries "-5".
    for (auto& [id, sort_key] : entries) {
      LoadData_Response_Index_Entry* entry = index->add_entries();
      entry->set_object_id(std::move(id));
      // These lists are stored newest first; the interface compares the values as signed numbers.
      entry->set_sort_value(
          std::to_string(static_cast<int64_t>(Index::DecodeSortKey(sort_key, true))));
    }
    return;
  }
  std::vector<std::string> ids;
  database_->ReadIndex(name, &ids);
  index->mutable_entries()->Reserve(static_cast<int>(ids.size()));
  for (std::string& id : ids) index->add_entries()->set_object_id(std::move(id));
}

// Picks the records by the list's name. A name that matches no branch, such as "Thread/all", keeps
// its entries alone, and LoadInbox loads the head of that list itself.
void JsSyncerLoader::LoadIndexRecords(const std::string& name, bool load_all_folder_objects,
                                      const LoadData_Response_Index& index) {
  const auto load_first = [&](int limit) {
    for (int i = 0; i < FirstOf(index, limit); ++i) LoadObject(index.entries(i).object_id(), false);
  };
  if (StartsWith(name, kFolderObjectListPrefix)) {
    for (int i = 0; i < index.entries_size(); ++i) {
      const std::string& id = index.entries(i).object_id();
      if (!load_all_folder_objects) {
        // The first screen of the grid comes with what its tiles show.
        if (i < kFolderObjectsWithTargets) {
          LoadFolderObject(id);
        } else {
          LoadObject(id, false);
        }
        continue;
      }
      // The sidebar's form: each link comes with its target unless it is hidden, and without
      // thumbnails. The grid form above does not look at visibility.
      const FolderObject& link = RecordOf<FolderObject>(LoadObject(id, false), id);
      if (!link.object_id().empty() &&
          link.visibility() != proto::folders::FolderObjectEnum::HIDE) {
        LoadObject(link.object_id(), false);
      }
    }
  } else if (name == "UserRequest/all") {
    load_first(index.entries_size());
  } else if (name == "Signal/all") {
    load_first(kSignals);
  } else if (StartsWith(name, kThreadMemberListPrefix)) {
    for (const LoadData_Response_Index_Entry& entry : index.entries()) {
      const ThreadMember& member =
          RecordOf<ThreadMember>(LoadObject(entry.object_id(), false), entry.object_id());
      const std::string& user_id = member.user_id();
      // The signed-in user's own record is not brought by the member list.
      if (user_id.empty() || user_id == database_->user_id()) continue;
      // A user with an affinity is indexed at start-up, so the window already has the record.
      double affinity = 0.0;
      // A user unknown to autocomplete and one with affinity 0 are both loaded; one with 0.5 is
      // skipped.
      if (!database_->autocomplete()->GetAffinity(user_id, &affinity) || affinity == 0.0) {
        LoadObject(user_id, false);
      }
    }
  } else if (name == "Workgroup/all") {
    for (const LoadData_Response_Index_Entry& entry : index.entries()) {
      const Workgroup& workgroup =
          RecordOf<Workgroup>(LoadObject(entry.object_id(), false), entry.object_id());
      if (!workgroup.folder_id().empty()) LoadObject(workgroup.folder_id(), false);
    }
  } else if (name == "Folder/standard/shared") {
    load_first(kSharedFolders);
  } else if (StartsWith(name, kCompanyMemberListPrefix)) {
    load_first(kCompanyMembers);
  }
}

void JsSyncerLoader::LoadFolderObject(const std::string& folder_object_id) {
  const FolderObject& link =
      RecordOf<FolderObject>(LoadObject(folder_object_id, false), folder_object_id);
  // Refers into the record held by the response. It stays valid during the loads below, which add
  // records without moving this one.
  const std::string& target = link.object_id();
  if (target.empty()) return;
  if (ID::Type(target) == proto::id::THREAD) {
    LoadThreadWithThumbnail(target);
  } else {
    LoadObject(target, false);
  }
}

// The slot is added whether or not the read succeeds, and *parcel is set in both cases. On false
// the caller must choose: keep the empty slot, as tiles and element configurations do, or remove
// it, as LoadParcel does.
bool JsSyncerLoader::AppendStoredParcel(Parcel_Type type, const std::string& key, Parcel** parcel) {
  *parcel = response_->add_parcels();
  return database_->ReadParcel(type, key, *parcel);
}

void JsSyncerLoader::LoadThreadWithThumbnail(const std::string& thread_id) {
  const Thread& thread = RecordOf<Thread>(LoadObject(thread_id, false), thread_id);
  const std::string& document_id = thread.document_id();
  // Also the way out for a thread that is not stored, whose empty record names no document.
  if (document_id.empty()) return;
  LoadObject(document_id, false);
  // The tile is drawn at once, so its parcel slot is there even while the thumbnail is fetched.
  Parcel* parcel = nullptr;
  // The order of the conditions matters: the slot is added for a temporary document too, and only
  // the download is left out for it.
  if (!AppendStoredParcel(Parcel::THUMBNAIL, document_id, &parcel) && !ID::IsTempId(document_id)) {
    thumbnail_keys_.push_back(document_id);
  }
}

void JsSyncerLoader::LoadElementConfig(const std::string& element_config_id) {
  LoadObject(element_config_id, false);
  Parcel* parcel = nullptr;
  if (AppendStoredParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, element_config_id, &parcel)) {
    // Only a parcel that was read is converted; an empty slot goes out as it is.
    Editor::ConvertParcelForJs(parcel);
  } else {
    manifest_keys_.push_back(element_config_id);
  }
}

void JsSyncerLoader::LoadParcel(const Parcel& requested, ParcelKeys* downloads) {
  // Checked before a slot is added, so an unknown type leaves neither a parcel nor a download
  // behind.
  if (!Parcel_Type_IsValid(requested.type())) {
    LOG(ERROR) << "Requested parcel " << requested.key() << " has the unknown type "
               << static_cast<int>(requested.type()) << "; skipped.";
    return;
  }
  Parcel* parcel = nullptr;
  if (AppendStoredParcel(requested.type(), requested.key(), &parcel)) {
    Editor::ConvertParcelForJs(parcel);
    return;
  }
  // A temporary key has nothing on the server yet; its empty parcel tells the window so.
  if (ID::IsTempId(requested.key())) return;
  // Takes back the slot that AppendStoredParcel has just added. Nothing is appended in between, so
  // the last parcel is that one.
  response_->mutable_parcels()->RemoveLast();
  downloads->emplace(requested.type(), requested.key());
}

void JsSyncerLoader::LoadContact(const std::string& contact_id) {
  const Contact& contact = RecordOf<Contact>(LoadObject(contact_id, false), contact_id);
  if (!contact.user_id().empty()) LoadObject(contact.user_id(), false);
  if (!contact.thread_id().empty()) LoadObject(contact.thread_id(), false);
}

void JsSyncerLoader::LoadInbox() {
  const LoadData_Response_Index* threads = LoadIndex("Thread/all", false);
  if (threads == nullptr) return;
  for (int i = 0; i < FirstOf(*threads, kInboxThreads); ++i) {
    const std::string& id = threads->entries(i).object_id();
    const Thread& thread = RecordOf<Thread>(LoadObject(id, false), id);
    // Threads often share these users; LoadObject adds each of them once.
    for (const std::string& user_id : thread.inbox_record().snippet_picture_user_ids()) {
      LoadObject(user_id, false);
    }
  }
}

void JsSyncerLoader::LoadSidebar(const std::string& user_id) {
  const User& user = RecordOf<User>(LoadObject(user_id, false), user_id);
  if (user.has_company_data() && !user.company_data().id().empty()) {
    LoadObject(user.company_data().id(), false);
  }
  for (const User_Account& account : user.accounts()) {
    if (!account.user_id().empty() && account.user_id() != user_id) {
      LoadObject(account.user_id(), false);
    }
  }
  // These three lists come before the folder check, so a user without a sidebar folder still gets
  // them.
  LoadIndex("Signal/all", false);
  LoadIndex("Workgroup/all", false);
  LoadIndex("UserRequest/all", false);
  const std::string& sidebar_folder_id = user.sidebar_folder_id();
  if (sidebar_folder_id.empty()) return;

  const Folder& sidebar = RecordOf<Folder>(LoadObject(sidebar_folder_id, false), sidebar_folder_id);
  if (sidebar.has_generated_sidebar()) {
    for (const proto::sidebar::SidebarItem& item : sidebar.generated_sidebar().sidebar_items()) {
      if (item.object_id().empty()) continue;
      LoadObject(item.object_id(), false);
      // LoadContact asks for the contact again, finds it remembered, and goes on to its user and
      // thread.
      if (item.object_type() == proto::affinity::CONTACT) LoadContact(item.object_id());
    }
  }
  for (const std::string* folder_id : {&user.starred_folder_id(), &user.shortcuts_folder_id()}) {
    if (folder_id->empty()) continue;
    LoadObject(*folder_id, false);
    // True brings the targets of the whole list, since the sidebar has no tiles to page through.
    LoadIndex(std::string(kFolderObjectListPrefix) + *folder_id, true);
  }
  LoadIndex(std::string(kFolderObjectListPrefix) + sidebar_folder_id, true);
  // The recent list is followed to its end, while the affinity list below stops at
  // kContactsByAffinity.
  if (const LoadData_Response_Index* recent = LoadIndex("Contact/recent", false)) {
    for (const LoadData_Response_Index_Entry& entry : recent->entries()) {
      LoadContact(entry.object_id());
    }
  }
  if (const LoadData_Response_Index* closest = LoadIndex("Contact/affinity", false)) {
    for (int i = 0; i < FirstOf(*closest, kContactsByAffinity); ++i) {
      LoadContact(closest->entries(i).object_id());
    }
  }
  LoadIndex("AddressBookContact/invited", false);
}

void JsSyncerLoader::LoadFolder(const std::string& folder_id) {
  LoadObject(folder_id, false);
  LoadIndex(std::string(kFolderObjectListPrefix) + folder_id, false);
}

void JsSyncerLoader::LoadWorkgroup(const std::string& workgroup_id) {
  const Workgroup& workgroup = RecordOf<Workgroup>(LoadObject(workgroup_id, false), workgroup_id);
  LoadIndex(std::string(kWorkgroupThreadListPrefix) + "/" + workgroup_id, false);
  if (!workgroup.folder_id().empty()) LoadFolder(workgroup.folder_id());
  metrics_->RecordMetric("open_workgroup");
}

// Does what LoadWorkgroup does and adds the pinned threads; both record the same metric name, so
// the two views are counted as one.
void JsSyncerLoader::LoadWorkgroupHomepage(const std::string& workgroup_id) {
  const Workgroup& workgroup = RecordOf<Workgroup>(LoadObject(workgroup_id, false), workgroup_id);
  LoadIndex(std::string(kWorkgroupThreadListPrefix) + "/" + workgroup_id, false);
  if (!workgroup.folder_id().empty()) LoadFolder(workgroup.folder_id());
  for (const proto::teams::PinnedThread& pinned : workgroup.pinned_threads()) {
    if (!pinned.thread_id().empty()) LoadObject(pinned.thread_id(), false);
  }
  metrics_->RecordMetric("open_workgroup");
}

void JsSyncerLoader::LoadAllDocuments() {
  LoadIndex("Folder/standard/shared", false);
  LoadIndex("Workgroup/all", false);
  LoadIndex("Thread/shared", false);
}

// Works in two passes: threads get a document and thumbnail only when the request names no folder
// object at all. The ids are requested again by Load's own loop, which finds those loaded here.
void JsSyncerLoader::LoadFolderGridScroll() {
  // An id's kind comes from its text; no record is read to learn it.
  bool named_folder_objects = false;
  for (const std::string& id : request_.object_ids()) {
    if (ID::Type(id) != proto::id::FOLDER_OBJECT) continue;
    named_folder_objects = true;
    LoadFolderObject(id);
  }
  if (named_folder_objects) return;
  for (const std::string& id : request_.object_ids()) {
    if (ID::Type(id) == proto::id::THREAD) LoadThreadWithThumbnail(id);
  }
}

void JsSyncerLoader::LoadMessageListScroll() {
  for (const std::string& id : request_.object_ids()) {
    // Ids of other kinds are left to Load's loop over the object ids. The messages must be in the
    // response before the next call, which starts from the messages it finds there.
    if (ID::Type(id) == proto::id::MESSAGE) LoadObject(id, false);
  }
  LoadMessageAnnotations();
}

void JsSyncerLoader::LoadFragmentCollection(const std::string& id) {
  LOG(WARN) << "Native autocomplete does not use fragment collections.";
}

}  // namespace syncer
