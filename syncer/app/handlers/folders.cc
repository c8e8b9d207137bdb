// Creating and deleting folders, each one local edit. A folder is placed in its parent through a
// link (folder_links.h); a shared folder at the top has no parent and no link. Deleting takes a
// folder out of the folders that list it and leaves its own contents alone; deleting and
// archiving takes it from everybody else and keeps it in the signed-in user's archive.
//
// The dispatch table of all the folder handlers, of this file and of folder_members.cc,
// folder_objects.cc and folder_queries.cc, is here.
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proto/folders-common.pb.h"
#include "proto/handlers/folder_objects.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

constexpr auto kOwn = proto::access::ThreadAccess_Level_OWN;

std::string InvitedFolderMemberList(const std::string& folder_id) {
  return "InvitedFolderMember/" + folder_id;
}

// The labels of "create_folder".
std::map<std::string, std::string> CreateFolderLabels(const Folder& folder) {
  return {{"folder_class", std::to_string(folder.folder_class())},
          {"folder_id", folder.id()},
          {"folder_type", std::to_string(folder.folder_type())}};
}

}  // namespace

namespace handlers {

std::span<const HandlerEntry> FolderHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::CreateChildFolder>(proto::handlers::CREATE_CHILD_FOLDER),
      Entry<&Handlers::CreateCollection>(proto::handlers::CREATE_COLLECTION),
      Entry<&Handlers::CreateSharedFolder>(proto::handlers::CREATE_SHARED_FOLDER),
      Entry<&Handlers::DeleteFolder>(proto::handlers::DELETE_FOLDER),
      Entry<&Handlers::FolderDeleteAndArchive>(proto::handlers::FOLDER_DELETE_AND_ARCHIVE),
      Entry<&Handlers::UpdateFolderMembers>(proto::handlers::UPDATE_FOLDER_MEMBERS),
      Entry<&Handlers::JoinFolder>(proto::handlers::JOIN_FOLDER),
      Entry<&Handlers::Pin>(proto::handlers::PIN),
      Entry<&Handlers::SidebarPin>(proto::handlers::SIDEBAR_PIN),
      Entry<&Handlers::NuxPinShortcuts>(proto::handlers::NUX_PIN_SHORTCUTS),
      Entry<&Handlers::UpdateFolder>(proto::handlers::UPDATE_FOLDER),
      Entry<&Handlers::MoveFolderObject>(proto::handlers::MOVE_FOLDER_OBJECT),
      Entry<&Handlers::UpdateFolderObject>(proto::handlers::UPDATE_FOLDER_OBJECT),
      Entry<&Handlers::DeleteFolderObject>(proto::handlers::DELETE_FOLDER_OBJECT),
      Entry<&Handlers::FolderContainedThreadCount>(proto::handlers::FOLDER_CONTAINED_THREAD_COUNT),
      Entry<&Handlers::GetMoveTargetFolders>(proto::handlers::GET_MOVE_TARGET_FOLDERS),
      Entry<&Handlers::GetFolderIdsByRootFolderId>(
          proto::handlers::GET_FOLDER_IDS_BY_ROOT_FOLDER_ID),
  };
  return kEntries;
}

}  // namespace handlers

bool Handlers::CreateChildFolder(const proto::handlers::CreateChildFolder_Request& request,
                                 proto::handlers::CreateChildFolder_Response* response,
                                 Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const Folder* parent = edit.Find<Folder>(request.parent_id(), true);
  // A workgroup's folder takes its folders from the workgroup, never one by one.
  if (parent == nullptr || parent->folder_class() == proto::folders::FolderEnum_Class_WORKGROUP) {
    return false;
  }
  Folder fields;
  if (request.has_color()) fields.set_color(request.color());
  if (request.has_title()) fields.set_title(request.title());
  fields.set_creator_id(user_id_);
  fields.set_updated_usec(clock_->NowMicros());
  fields.set_created_usec(clock_->NowMicros());
  fields.set_folder_class(proto::folders::FolderEnum_Class_STANDARD);
  fields.set_parent_id(request.parent_id());
  // Only a plain shared folder shares what is made inside it.
  const bool shared = parent->folder_class() == proto::folders::FolderEnum_Class_STANDARD &&
                      parent->folder_type() == proto::folders::FolderEnum_Type_SHARED;
  fields.set_folder_type(shared ? proto::folders::FolderEnum_Type_SHARED
                                : proto::folders::FolderEnum_Type_PRIVATE);
  const Folder* folder = edit.Create(fields);

  FolderObject* link = CreateFolderObject(&edit, request.parent_id(), folder->id(), kOwn);
  if (link == nullptr) return false;
  const bool at_end = request.add_to_end();
  link->set_position(NewPositionInFolder(
      &edit, FolderListEnd(*database_->index(), request.parent_id(), at_end), at_end));

  response->set_folder_id(folder->id());
  metrics_->RecordMetric("create_folder", CreateFolderLabels(*folder));
  return edit.Commit();
}

bool Handlers::CreateCollection(const proto::handlers::CreateCollection_Request& request,
                                proto::handlers::CreateCollection_Response* response,
                                Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  if (edit.Find<User>(user_id_, false) == nullptr) return false;
  std::vector<FolderObject*> moved;
  for (const std::string& id : request.folder_object_ids()) {
    FolderObject* link = edit.Find<FolderObject>(id, true);
    if (link == nullptr) return false;
    moved.push_back(link);
  }
  const Folder* parent = edit.Find<Folder>(request.parent_id(), true);
  // Collections group pins: they exist only in a starred folder.
  if (parent == nullptr || parent->folder_class() != proto::folders::FolderEnum_Class_STARRED) {
    return false;
  }

  Folder fields;
  fields.set_creator_id(user_id_);
  fields.set_updated_usec(clock_->NowMicros());
  fields.set_created_usec(clock_->NowMicros());
  fields.set_parent_id(request.parent_id());
  if (request.has_title()) fields.set_title(request.title());
  fields.set_folder_class(proto::folders::FolderEnum_Class_COLLECTION);
  fields.set_folder_type(parent->folder_type());
  Folder* collection = edit.Create(fields);
  collection->set_full_path(collection->id());
  const std::string& collection_id = collection->id();

  CreateFolderMember(&edit, collection_id, user_id_, clock_->NowMicros());
  FolderObject* in_parent = CreateFolderObject(&edit, request.parent_id(), collection_id, kOwn);
  if (in_parent == nullptr) return false;
  if (request.has_position()) in_parent->set_position(request.position());

  // The objects move from wherever they were into the collection. Links made here have no
  // position, so the collection's own list does not show them.
  for (FolderObject* link : moved) {
    link->set_deleted(true);
    edit.MarkDirty(link, "deleted");
    if (CreateFolderObject(&edit, collection_id, link->object_id(), kOwn) == nullptr) return false;
  }
  for (const std::string& object_id : request.object_ids()) {
    if (CreateFolderObject(&edit, collection_id, object_id, kOwn) == nullptr) return false;
  }

  response->set_folder_id(collection_id);
  return edit.Commit();
}

bool Handlers::CreateSharedFolder(const proto::handlers::CreateSharedFolder_Request& request,
                                  proto::handlers::CreateSharedFolder_Response* response,
                                  Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  if (edit.Find<User>(user_id_, false) == nullptr) return false;
  Folder fields;
  fields.set_creator_id(user_id_);
  fields.set_updated_usec(clock_->NowMicros());
  fields.set_created_usec(clock_->NowMicros());
  if (request.has_title()) fields.set_title(request.title());
  if (request.has_color()) fields.set_color(request.color());
  fields.set_folder_type(proto::folders::FolderEnum_Type_SHARED);
  fields.set_folder_class(proto::folders::FolderEnum_Class_STANDARD);
  // A shared folder at the top is the root of its own path; it lies in no other folder.
  Folder* folder = edit.Create(fields);
  folder->set_full_path(folder->id());

  response->set_folder_id(folder->id());
  metrics_->RecordMetric("create_folder", CreateFolderLabels(*folder));
  return edit.Commit();
}

bool Handlers::DeleteFolder(const proto::handlers::DeleteFolder_Request& request,
                            proto::handlers::DeleteFolder_Response* /*response*/,
                            Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Folder* folder = edit.Find<Folder>(request.folder_id(), true);
  if (folder == nullptr) return false;
  folder->set_deleted(true);
  edit.MarkDirty(folder, "deleted");
  metrics_->RecordMetric("delete_folder", {{"folder_id", folder->id()}});
  if (!edit.Commit()) return false;
  // The folder leaves the folders that list it; its own contents and members stay. A folder
  // made here may be listed under its temporary id or under its server id.
  return RemoveFromFolders(&edit, LinkedIds(request.folder_id(), *folder), "");
}

bool Handlers::FolderDeleteAndArchive(
    const proto::handlers::FolderDeleteAndArchive_Request& request,
    proto::handlers::FolderDeleteAndArchive_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, false);
  Folder* folder = edit.Find<Folder>(request.folder_id(), false);
  if (user == nullptr || folder == nullptr ||
      folder->folder_type() != proto::folders::FolderEnum_Type_SHARED) {
    return false;
  }
  const std::string& archive_id = user->archive_folder_id();

  std::vector<std::string> archive;
  database_->index()->Read(FolderLinksList(archive_id), &archive);
  bool archived = false;
  for (const std::string& id : archive) {
    const FolderObject* link = edit.Find<FolderObject>(id, true);
    if (link != nullptr && link->object_id() == request.folder_id()) {
      archived = true;
      break;
    }
  }
  if (!archived) {
    FolderObject* link = CreateFolderObject(&edit, archive_id, request.folder_id(), kOwn);
    if (link == nullptr) return false;
    link->set_position(NewPositionInFolder(&edit, archive, false));
  }

  // Only this client needs the mark; the server learns of the deletion from the records below.
  folder->set_delete_and_archive(true);
  edit.MarkChanged(folder);
  if (folder->parent_id() != archive_id) {
    folder->set_parent_id(archive_id);
    edit.MarkDirty(folder, "parent_id");
  }

  std::vector<std::string> ids;
  database_->index()->Read(ObjectLinksList(folder->id()), &ids);
  for (const std::string& id : ids) {
    FolderObject* link = edit.Find<FolderObject>(id, true);
    if (link == nullptr || link->folder_id() == archive_id) continue;
    link->set_deleted(true);
    edit.MarkDirty(link, "deleted");
  }
  ids.clear();
  database_->index()->Read(FolderMemberList(folder->id()), &ids);
  for (const std::string& id : ids) {
    FolderMember* member = edit.Find<FolderMember>(id, true);
    if (member == nullptr || member->user_id() == user_id_) continue;
    member->set_deleted(true);
    edit.MarkDirty(member, "deleted");
  }
  ids.clear();
  database_->index()->Read(InvitedFolderMemberList(folder->id()), &ids);
  for (const std::string& id : ids) {
    InvitedFolderMember* invitation = edit.Find<InvitedFolderMember>(id, true);
    if (invitation == nullptr) continue;
    invitation->set_level(proto::folders::InvitedFolderMemberEnum_Level_REMOVED);
    edit.MarkDirty(invitation, "level");
  }
  return edit.Commit();
}

}  // namespace syncer
