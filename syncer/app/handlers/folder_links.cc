/*
 * Finds and changes the links between folders and their objects by reading ids from index lists
 * and then looking up each record through the caller's LocalEdit. An id whose record is not found
 * is skipped by the walks, so a list may name more than the edit can find. Changes stay in that
 * edit: RemoveFromFolders commits it, while CreateFolderObject leaves the commit to its caller.
 * The walks up through parents and down through collections remember the folders they have seen,
 * so they end even when folders refer to each other in a circle.
 */
#include "syncer/app/handlers/folder_links.h"

#include <set>
#include <utility>
#include <vector>

#include "proto/folders-common.pb.h"
#include "proto/id.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/members.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/order.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"

namespace syncer {

FolderObject* CreateFolderObject(LocalEdit* edit, const std::string& folder_id,
                                 const std::string& object_id,
                                 const proto::access::ThreadAccess_Level& level) {
  // The fields are collected in a local value and reach the edit only at the end, so an object of
  // an unsupported type leaves nothing behind in it.
  FolderObject fields;
  switch (ID::Type(object_id)) {
    case proto::id::THREAD:
      fields.set_object_type(proto::folders::FolderObjectEnum_Type_THREAD);
      fields.set_thread_access_level(level);
      break;
    case proto::id::CONTACT:
      fields.set_object_type(proto::folders::FolderObjectEnum_Type_CONTACT);
      break;
    case proto::id::FOLDER:
      fields.set_object_type(proto::folders::FolderObjectEnum_Type_FOLDER);
      break;
    default:
      // The failed check is logged and the call returns, so callers have to test for null, as
      // JoinFolder does.
      internal::LogCheckFailure(
          ORVA_LOG_FILE, __LINE__, __PRETTY_FUNCTION__,
          "ID::Type(object_id) == proto::id::FOLDER || ID::Type(object_id) == "
          "proto::id::THREAD || ID::Type(object_id) == proto::id::CONTACT");
      return nullptr;
  }
  fields.set_folder_id(folder_id);
  fields.set_root_id(folder_id);
  fields.set_object_id(object_id);
  return edit->Create(fields);
}

std::string FolderLinksList(const std::string& folder_id) {
  return "FolderObject/folder/" + folder_id;
}

std::string ObjectLinksList(const std::string& object_id) {
  return "FolderObject/object/" + object_id;
}

// Reads at most one id and gives an empty vector for a folder without links. NewPositionInFolder
// must get the same at_end; with one entry, front and back are the same, so it works alike on this
// result and on the full list.
std::vector<std::string> FolderListEnd(const Index& index, const std::string& folder_id,
                                       bool at_end) {
  std::vector<std::string> ids;
  index.Read(FolderLinksList(folder_id), at_end ? Index::End::kLast : Index::End::kFirst, 1, &ids);
  return ids;
}

// An empty string leaves that side of the range open. For links at positions P9 and P4, in list
// order, a new top link gets Generate(P9, "") and a new last one Generate("", P4).
std::string Handlers::NewPositionInFolder(LocalEdit* edit, const std::vector<std::string>& ids,
                                          bool at_end) {
  if (ids.empty()) return Order::Generate("", "");
  // The list runs from the highest position down: above its first entry is the top, below its
  // last the end.
  const FolderObject* link = edit->Find<FolderObject>(at_end ? ids.back() : ids.front(), true);
  if (link == nullptr) return Order::Generate("", "");
  return at_end ? Order::Generate("", link->position()) : Order::Generate(link->position(), "");
}

bool Handlers::RemoveFromFolders(LocalEdit* edit, const std::vector<std::string>& object_ids,
                                 const std::string& deletion_id) {
  // An object created here and since stored under its server id may have links listed under
  // either id; each link is taken out once.
  std::set<const FolderObject*> removed;
  for (const std::string& object_id : object_ids) {
    std::vector<std::string> ids;
    database_->index()->Read(ObjectLinksList(object_id), &ids);
    for (const std::string& id : ids) {
      FolderObject* link = edit->Find<FolderObject>(id, true);
      // The set compares pointers, not ids, so it relies on the edit returning one object for a
      // record whichever id it was asked for.
      if (link == nullptr || !removed.insert(link).second) continue;
      // The folder's list holds positioned links, so a removed link gives up its position as well
      // as being marked deleted.
      link->set_position("");
      link->set_deleted(true);
      if (!deletion_id.empty()) link->set_deletion_id(deletion_id);
      edit->MarkDirty(link, "position");
      edit->MarkDirty(link, "deleted");
    }
  }
  // Commits even when no link was found, and the edit belongs to the caller, so anything else that
  // should be written together has to be staged before this call.
  return edit->Commit();
}

// Adds to user_ids without clearing it. If A inherits from B, and B has parent C but does not
// inherit, the members of A and B are collected and those of C are not. A member's level is not
// looked at: being listed counts, and UpdateFolderMembers calls this only after committing its
// removals.
void Handlers::CollectFolderMemberIds(LocalEdit* edit, const std::string& folder_id,
                                      std::set<std::string>* user_ids) {
  // Up the chain of inheriting parents, each folder once: parent ids that loop end the walk.
  std::set<std::string> visited;
  std::string current = folder_id;
  while (visited.insert(current).second) {
    std::vector<std::string> ids;
    database_->index()->Read(FolderMemberList(current), &ids);
    for (const std::string& id : ids) {
      if (const FolderMember* member = edit->Find<FolderMember>(id, true)) {
        user_ids->insert(member->user_id());
      }
    }
    const Folder* folder = edit->Find<Folder>(current, true);
    if (folder == nullptr || !folder->has_parent_id() ||
        folder->inherit_mode() != proto::folders::FolderEnum_InheritMode_INHERIT) {
      return;
    }
    // The stored id too, so that a temporary id and its server id count as one folder.
    visited.insert(folder->id());
    current = folder->parent_id();
  }
}

bool Handlers::ReadRootFolderWorkgroup(LocalEdit* edit, const Folder& folder,
                                       std::vector<Workgroup*>* workgroups) {
  const std::string& path = folder.full_path();
  // The path is comma-separated with the root first: "R,A,B" gives "R". Without a comma, find
  // returns npos and substr takes the whole path, so a root folder yields itself.
  const std::string root_id = path.substr(0, path.find(','));
  const Folder* root = edit->Find<Folder>(root_id, true);
  if (root == nullptr) return false;
  // A root without a workgroup is a success that adds nothing; false means that a record could not
  // be found.
  if (root->workgroup_id().empty()) return true;
  Workgroup* workgroup = edit->Find<Workgroup>(root->workgroup_id(), true);
  if (workgroup == nullptr) return false;
  workgroups->push_back(workgroup);
  return true;
}

// On success, list receives the ids of the folder or collection that holds the link, for placing
// it among its neighbours; otherwise it is left untouched. If F lists a collection C and then
// thread T, and C also lists T, the link inside C is returned, because C is entered before F's
// next link is read.
FolderObject* Handlers::FindInFolder(LocalEdit* edit, const std::string& object_id,
                                     const std::string& folder_id, std::vector<std::string>* list) {
  // Depth first through the collections inside the folder, in list order, without recursion;
  // each folder is searched once, so collections that link back to each other end.
  struct Level {
    std::vector<std::string> ids;
    size_t next = 0;
  };
  std::set<std::string> visited{folder_id};
  std::vector<Level> stack(1);
  database_->index()->Read(FolderLinksList(folder_id), &stack.back().ids);
  while (!stack.empty()) {
    // This reference is valid only until the push_back below, which may move the stack's elements.
    Level& level = stack.back();
    if (level.next == level.ids.size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before the link is examined, so after a collection is finished the walk
    // resumes at the following link.
    FolderObject* link = edit->Find<FolderObject>(level.ids[level.next++], true);
    if (link == nullptr) continue;
    if (link->object_id() == object_id) {
      *list = level.ids;
      return link;
    }
    if (link->object_type() != proto::folders::FolderObjectEnum_Type_FOLDER) continue;
    const Folder* inner = edit->Find<Folder>(link->object_id(), true);
    // Folders of other classes can be matched as objects but are not searched. The insert comes
    // last so that only collections about to be entered are marked as visited.
    if (inner == nullptr || inner->folder_class() != proto::folders::FolderEnum_Class_COLLECTION ||
        !visited.insert(inner->id()).second) {
      continue;
    }
    Level deeper;
    database_->index()->Read(FolderLinksList(inner->id()), &deeper.ids);
    stack.push_back(std::move(deeper));
  }
  return nullptr;
}

ThreadMember* Handlers::FindThreadMember(LocalEdit* edit, const std::string& thread_id,
                                         const std::string& user_id) {
  return FindFirstMember<ThreadMember>(edit, database_->index(), ThreadMemberList(thread_id),
                                       user_id);
}

// Looks up a single user. To find several members of one folder, UpdateFolderMembers uses
// MemberLookup, which reads the list once for all of them.
FolderMember* Handlers::FindFolderMember(LocalEdit* edit, const std::string& folder_id,
                                         const std::string& user_id) {
  return FindFirstMember<FolderMember>(edit, database_->index(), FolderMemberList(folder_id),
                                       user_id);
}

WorkgroupMember* Handlers::FindWorkgroupMember(LocalEdit* edit, const std::string& workgroup_id,
                                               const std::string& user_id) {
  return FindFirstMember<WorkgroupMember>(edit, database_->index(),
                                          WorkgroupMemberList(workgroup_id), user_id);
}

}  // namespace syncer
