// Who is in a folder: members who are users of the service, and invitations of people known by
// address or phone number only. Sharing a private folder makes it a shared folder of its own,
// out of its parent. A user who leaves a folder keeps it only when some other way in remains:
// membership of an inheriting parent, or the company's access through the root's workgroup.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/folders-common.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/syncer.pb.h"
#include "proto/teams-common.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using Permit = proto::access::FolderPermits;

// Whether the company of the root's workgroup may work in the folder without being members:
// an open workgroup whose company members edit, or one that keeps them out of its folders'
// member lists.
bool GivesCompanyAccess(const Workgroup& workgroup, const User& user) {
  if (workgroup.company_id() != user.company_id()) return false;
  const proto::teams::CompanyPrivacySettings& privacy = workgroup.company_privacy_settings();
  return (workgroup.has_company_privacy_settings() &&
          privacy.privacy_type() == proto::teams::WorkgroupEnum_PrivacyType_OPEN &&
          privacy.company_mode() == proto::teams::WorkgroupEnum_CompanyAccessMode_EDIT) ||
         workgroup.prohibits_wg_folder_membership();
}

std::string Joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

}  // namespace

bool Handlers::UpdateFolderMembers(const proto::handlers::UpdateFolderMembers_Request& request,
                                   proto::handlers::UpdateFolderMembers_Response* /*response*/,
                                   Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Folder* folder = edit.Find<Folder>(request.folder_id(), true);
  const User* user = edit.Find<User>(user_id_, true);
  std::vector<Workgroup*> workgroups;
  if (folder == nullptr || user == nullptr ||
      !ReadRootFolderWorkgroup(&edit, *folder, &workgroups)) {
    return false;
  }
  const std::string& folder_id = folder->id();
  const int64_t now = clock_->NowMicros();

  std::vector<const FolderMember*> added;
  // Sharing a private folder with someone makes it shared, out of its parent, with its owner a
  // member. Members added through add_user_ids alone leave the folder as it is.
  if ((request.share_user_ids_size() > 0 || request.invite_contacts_size() > 0) &&
      folder->folder_type() != proto::folders::FolderEnum_Type_SHARED) {
    folder->set_folder_type(proto::folders::FolderEnum_Type_SHARED);
    folder->clear_parent_id();
    edit.MarkDirty(folder, "folder_type");
    edit.MarkDirty(folder, "parent_id");
    added.push_back(CreateFolderMember(&edit, folder_id, user_id_, now));
  }
  for (const auto* ids : {&request.share_user_ids(), &request.add_user_ids()}) {
    for (const std::string& id : *ids)
      added.push_back(CreateFolderMember(&edit, folder_id, id, now));
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    CreateInvitedFolderMember(&edit, folder_id, contact);
  }

  // The members as stored before this call: one read of the list for all the removals.
  MemberLookup<FolderMember> members(&edit, database_->index(), FolderMemberList(folder_id));
  std::vector<std::string> removed;
  bool removed_self = false;
  for (const std::string& id : request.remove_user_ids()) {
    FolderMember* member = members.Find(id);
    // A listed member is not removed; one removed already was named twice in this call, and
    // is written once, as it would have been without the second mention.
    if (member == nullptr || member->level() < 0) continue;
    if (id == user_id_) removed_self = true;
    member->set_level(proto::folders::FolderMemberEnum_Level_REMOVED);
    edit.MarkDirty(member, "level");
    removed.push_back(id);
    metrics_->RecordMetric("remove_folder_member", {{"folder_id", folder_id}, {"user_id", id}});
  }
  if (!removed.empty()) {
    metrics_->RecordMetric("remove_folder_member_multi",
                           {{"folder_id", folder_id}, {"recipient_ids", Joined(removed)}});
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    InvitedFolderMember* invitation = edit.Find<InvitedFolderMember>(id, true);
    if (invitation == nullptr) continue;
    invitation->set_level(proto::folders::InvitedFolderMemberEnum_Level_REMOVED);
    edit.MarkDirty(invitation, "level");
  }

  std::vector<std::string> added_ids;
  for (const FolderMember* member : added) {
    metrics_->RecordMetric("add_folder_member",
                           {{"folder_id", folder_id}, {"user_id", member->user_id()}});
    added_ids.push_back(member->user_id());
  }
  if (!added_ids.empty()) {
    metrics_->RecordMetric("add_folder_member_multi",
                           {{"folder_id", folder_id}, {"recipient_ids", Joined(added_ids)}});
  }
  if (!edit.Commit()) return false;
  if (!removed_self) return true;

  // The user left. Through the company they keep the folder with the permits its members had.
  for (const Workgroup* workgroup : workgroups) {
    if (!GivesCompanyAccess(*workgroup, *user)) continue;
    Permit* permits = folder->mutable_permits();
    permits->clear_permits();
    for (const Permit::PermitType permit :
         {Permit::GUEST, Permit::READ, Permit::CREATE_THREAD, Permit::CREATE_OR_MOVE_CHILD_FOLDER,
          Permit::DELETE_OBJECT, Permit::JOIN}) {
      permits->add_permits(permit);
    }
    permits->set_source(proto::access::COMPANY);
    edit.MarkDirty(folder, "permits");
    return edit.Commit();
  }
  // Otherwise only a membership of the folder or of a parent it inherits from keeps it.
  std::set<std::string> user_ids;
  CollectFolderMemberIds(&edit, folder_id, &user_ids);
  if (user_ids.contains(user_id_)) return true;
  folder->set_inaccessible(true);
  edit.MarkDirty(folder, "inaccessible");
  return edit.Commit();
}

bool Handlers::JoinFolder(const proto::handlers::JoinFolder_Request& request,
                          proto::handlers::JoinFolder_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, true);
  Folder* folder = edit.Find<Folder>(request.folder_id(), true);
  if (user == nullptr || folder == nullptr) return false;
  // A folder that says what may be done in it must let the user join.
  const auto& listed = folder->permits().permits();
  if (!listed.empty() && std::find(listed.begin(), listed.end(), Permit::JOIN) == listed.end() &&
      std::find(listed.begin(), listed.end(), Permit::ALL) == listed.end()) {
    LOG(ERROR) << "Folder " << folder->id() << " may not be joined";
    return false;
  }
  if (CreateFolderObject(&edit, user->archive_folder_id(), folder->id(),
                         proto::access::ThreadAccess_Level_OWN) == nullptr) {
    return false;
  }
  CreateFolderMember(&edit, folder->id(), user_id_, clock_->NowMicros());
  Permit* permits = folder->mutable_permits();
  permits->clear_permits();
  permits->add_permits(Permit::ALL);
  edit.MarkDirty(folder, "permits");
  return edit.Commit();
}

}  // namespace syncer
