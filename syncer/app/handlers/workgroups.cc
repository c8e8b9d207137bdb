// The workgroup handlers: creating a workgroup, its settings and pinned threads, its members and
// invitations, purging it, and the signed-in user's view of workgroups. All are local edits.

#include <map>
#include <string>
#include <vector>

#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/workgroups.pb.h"
#include "proto/syncer.pb.h"
#include "proto/teams-common.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace handlers {

// Maps each workgroup request to its handler and carries the handlers out as edits of the local
// store. A handler opens a LocalEdit over the storage and the caller's Changes, finds the records
// it needs, alters the working copies, marks what changed and commits. Returning false before the
// commit refuses the request, so checks that can refuse come ahead of the changes. PurgeWorkgroup
// differs: it commits twice, and its first write stays even when the call then fails. The table is
// static, so the returned span stays valid after the call.
std::span<const HandlerEntry> WorkgroupHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::CreateWorkgroup>(proto::handlers::CREATE_WORKGROUP),
      Entry<&Handlers::UpdateWorkgroup>(proto::handlers::UPDATE_WORKGROUP),
      Entry<&Handlers::UpdateWorkgroupMembers>(proto::handlers::UPDATE_WORKGROUP_MEMBERS),
      Entry<&Handlers::UpdateWorkgroupMember>(proto::handlers::UPDATE_WORKGROUP_MEMBER),
      Entry<&Handlers::PurgeWorkgroup>(proto::handlers::PURGE_WORKGROUP),
      Entry<&Handlers::MarkWorkgroupsAsObserved>(proto::handlers::MARK_WORKGROUPS_AS_OBSERVED),
      Entry<&Handlers::MarkWorkgroupAsSeen>(proto::handlers::MARK_WORKGROUP_AS_SEEN),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

// An entry with an empty dirty list gives false for any number, so MergePinnedThreads passes over
// it in both of its loops over the request.
bool HasDirty(const proto::teams::PinnedThread& pinned, int number) {
  for (int dirty : pinned.dirty()) {
    if (dirty == number) return true;
  }
  return false;
}

// Removal and re-ordering of pinned threads: entries marked with 3 (is_removed) change the
// stored entry of their thread or, when it is not pinned yet, are pinned whole; entries marked
// with 2 (position) then move the stored entry of their thread. Each stored entry notes what
// changed in its own dirty list.
void MergePinnedThreads(
    const google::protobuf::RepeatedPtrField<proto::teams::PinnedThread>& requested,
    Workgroup* workgroup) {
  // These numbers are compared with the request's dirty lists and also written into the stored
  // ones, so they must stay equal to the field numbers of PinnedThread.
  constexpr int kPosition = 2;
  constexpr int kIsRemoved = 3;
  std::map<std::string, int> stored;  // Thread id to the index of its (last) stored entry.
  for (int i = 0; i < workgroup->pinned_threads_size(); ++i) {
    // A later entry for the same thread replaces an earlier one in the map. With one thread at
    // indexes 0 and 2, a removal changes entry 2, while the position pass at the end changes both.
    stored[workgroup->pinned_threads(i).thread_id()] = i;
  }
  std::vector<const proto::teams::PinnedThread*> added;
  for (const proto::teams::PinnedThread& entry : requested) {
    if (!HasDirty(entry, kIsRemoved)) continue;
    const auto it = stored.find(entry.thread_id());
    if (it == stored.end()) {
      added.push_back(&entry);
      continue;
    }
    // Only the flag is taken over. A position sent along is ignored unless the entry is also
    // marked with 2, and a false flag turns a removed pin back into a present one.
    proto::teams::PinnedThread* pinned = workgroup->mutable_pinned_threads(it->second);
    pinned->set_is_removed(entry.is_removed());
    pinned->add_dirty(kIsRemoved);
  }
  // The whole message is copied, its dirty list included. This must come before the position pass,
  // so that new pins can be moved as well.
  for (const proto::teams::PinnedThread* entry : added) *workgroup->add_pinned_threads() = *entry;
  std::map<std::string, std::string> positions;
  for (const proto::teams::PinnedThread& entry : requested) {
    // When several marked entries name one thread, the last one decides its position.
    if (HasDirty(entry, kPosition)) positions[entry.thread_id()] = entry.position();
  }
  // Walks the stored entries, not the request, so a position for a thread that is not pinned is
  // dropped without an error.
  for (proto::teams::PinnedThread& pinned : *workgroup->mutable_pinned_threads()) {
    const auto it = positions.find(pinned.thread_id());
    if (it == positions.end()) continue;
    pinned.set_position(it->second);
    pinned.add_dirty(kPosition);
  }
}

}  // namespace

bool Handlers::CreateWorkgroup(const proto::handlers::CreateWorkgroup_Request& request,
                               proto::handlers::CreateWorkgroup_Response* response,
                               Changes* changes) {
  // The company is the one field a request cannot go without; the folder and the other settings
  // are optional.
  if (!request.has_company_id()) return false;
  LocalEdit edit(database_->storage(), changes);
  // No id is set here. The id used from here on is read from the record that Create returns.
  Workgroup fields;
  // Copying only what is present keeps an unset field unset, rather than storing it as an empty or
  // default value.
  if (request.has_name()) fields.set_name(request.name());
  if (request.has_description()) fields.set_description(request.description());
  if (request.has_color()) fields.set_color(request.color());
  if (request.has_icon()) fields.set_icon(request.icon());
  if (request.has_teams_visible()) fields.set_teams_visible(request.teams_visible());
  fields.set_company_id(request.company_id());
  fields.set_workgroup_type(proto::teams::Enum_WorkgroupType_BUSINESS);
  if (request.has_should_make_default()) {
    fields.set_should_make_default(request.should_make_default());
  }
  // This tests the value, not its presence: an explicit false leaves the field unset, whereas
  // should_make_default above is stored even when false.
  if (request.should_create_default_chat_channel()) {
    fields.set_should_create_default_chat_channel(true);
  }
  // The folder is checked before anything is made, so that a refusal leaves the edit empty.
  Folder* folder = nullptr;
  if (request.has_folder_id()) {
    folder = edit.Find<Folder>(request.folder_id(), true);
    // Only a stored shared folder with neither a parent nor a workgroup can be taken over.
    if (folder == nullptr || folder->folder_type() != proto::folders::FolderEnum_Type_SHARED ||
        !folder->parent_id().empty() || !folder->workgroup_id().empty()) {
      return false;
    }
    fields.set_folder_id(request.folder_id());
  } else {
    // The folder of a new workgroup is made by the server; until then its id is a placeholder.
    fields.set_folder_id(ID::NewTempId(proto::id::FOLDER));
  }
  Workgroup* workgroup = edit.Create(fields);
  if (folder != nullptr) {
    // The workgroup already names the folder, and this adds the link back. MarkChanged has the
    // folder written without noting a dirty field.
    folder->set_workgroup_id(workgroup->id());
    edit.MarkChanged(folder);
  }
  for (const std::string& user_id : request.member_user_ids()) {
    // An id with no stored user is skipped and the call goes on; the response does not report it.
    if (const User* user = edit.Find<User>(user_id, true)) {
      CreateWorkgroupMember(&edit, workgroup->id(), user->id());
    }
  }
  // Invitations belong to the folder, not to the workgroup. When the request names no folder they
  // are made under the placeholder id set above.
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    CreateInvitedFolderMember(&edit, workgroup->folder_id(), contact);
  }
  response->set_workgroup_id(workgroup->id());
  return edit.Commit();
}

bool Handlers::UpdateWorkgroup(const proto::handlers::UpdateWorkgroup_Request& request,
                               proto::handlers::UpdateWorkgroup_Response* /*response*/,
                               Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Workgroup* workgroup = edit.Find<Workgroup>(request.workgroup_id(), true);
  if (workgroup == nullptr) return false;
  // The only refusal after the read: the badge needs the user's own membership.
  WorkgroupMember* member = nullptr;
  if (request.has_badge_settings()) {
    member = FindWorkgroupMember(&edit, workgroup->id(), user_id_);
    if (member == nullptr) return false;
  }
  // This stands ahead of the settings, so a request that carries nothing but the workgroup id
  // still counts the workgroup as changed.
  edit.MarkChanged(workgroup);
  if (request.has_name()) {
    // An empty name removes the field, and the mark is set all the same so that the removal is
    // noted. An empty color, icon or description is stored as it is.
    if (request.name().empty()) {
      workgroup->clear_name();
    } else {
      workgroup->set_name(request.name());
    }
    edit.MarkDirty(workgroup, "name");
  }
  if (request.has_color()) {
    workgroup->set_color(request.color());
    edit.MarkDirty(workgroup, "color");
  }
  if (request.has_icon()) {
    workgroup->set_icon(request.icon());
    edit.MarkDirty(workgroup, "icon");
  }
  if (request.has_description()) {
    workgroup->set_description(request.description());
    edit.MarkDirty(workgroup, "description");
  }
  if (request.has_invite_link_enabled()) {
    // The accessor makes the link if there is none and otherwise keeps its other fields. Who
    // changed it and when are renewed even if the enabled flag stays the same.
    proto::teams::InviteLink* link = workgroup->mutable_invite_link();
    link->set_enabled(request.invite_link_enabled());
    link->set_updated_by(user_id_);
    link->set_updated_usec(clock_->NowMicros());
    edit.MarkDirty(workgroup, "invite_link");
  }
  // The member was found above exactly when the request has badge settings. They are written to
  // the membership and to the workgroup, each with its own mark, so the two copies agree.
  if (member != nullptr) {
    *member->mutable_badge_settings() = request.badge_settings();
    edit.MarkDirty(member, "badge_settings");
    *workgroup->mutable_badge_settings() = request.badge_settings();
    edit.MarkDirty(workgroup, "badge_settings");
  }
  if (request.has_company_privacy_settings()) {
    proto::teams::CompanyPrivacySettings* privacy = workgroup->mutable_company_privacy_settings();
    // Both values are read through getters, so one that the request leaves unset is written as its
    // default and replaces what was stored. A request with only the company mode EDIT also stores
    // the privacy type SECRET.
    privacy->set_privacy_type(request.company_privacy_settings().privacy_type());
    privacy->set_company_mode(request.company_privacy_settings().company_mode());
    edit.MarkDirty(workgroup, "company_privacy_settings");
  }
  // A repeated field cannot tell empty from absent, so an empty list means no change and does not
  // clear the pins.
  if (request.pinned_threads_size() > 0) {
    MergePinnedThreads(request.pinned_threads(), workgroup);
    edit.MarkDirty(workgroup, "pinned_threads");
  }
  return edit.Commit();
}

bool Handlers::UpdateWorkgroupMembers(
    const proto::handlers::UpdateWorkgroupMembers_Request& request,
    proto::handlers::UpdateWorkgroupMembers_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Workgroup* workgroup = edit.Find<Workgroup>(request.workgroup_id(), true);
  // This asks only whether the field is set. An empty folder id passes here and is left to the
  // folder lookup below, which is required even when nobody is invited.
  if (workgroup == nullptr || !workgroup->has_folder_id()) return false;
  const Folder* folder = edit.Find<Folder>(workgroup->folder_id(), true);
  if (folder == nullptr) return false;

  bool added_self = false;
  // Held until the end because the metrics for additions are recorded after those for removals.
  // The pointers must stay valid while further records are created and found in the same edit.
  std::vector<const WorkgroupMember*> added;
  for (const std::string& user_id : request.add_user_ids()) {
    const User* user = edit.Find<User>(user_id, true);
    if (user == nullptr) continue;
    added.push_back(CreateWorkgroupMember(&edit, workgroup->id(), user->id()));
    if (user_id == user_id_) added_self = true;
  }
  bool removed_self = false;
  MemberLookup<WorkgroupMember> members(&edit, database_->index(),
                                        WorkgroupMemberList(workgroup->id()));
  for (const std::string& user_id : request.remove_user_ids()) {
    WorkgroupMember* member = members.Find(user_id);
    // A listed member is not removed; one removed already was named twice in this call, and
    // is written once, as it would have been without the second mention.
    if (member == nullptr || member->level() < 0) continue;
    // Reached only for a real removal, so naming oneself without being a member leaves the
    // workgroup's member_level alone.
    if (user_id == user_id_) removed_self = true;
    // The record is kept and given the level REMOVED. The check above relies on that level being
    // below zero to recognize a second mention.
    member->set_level(proto::teams::WorkgroupMemberEnum_Level_REMOVED);
    edit.MarkDirty(member, "level");
    metrics_->RecordMetric("remove_workgroup_member",
                           {{"workgroup_id", workgroup->id()}, {"user_id", user_id}});
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    CreateInvitedFolderMember(&edit, folder->id(), contact);
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    InvitedFolderMember* invitation = edit.Find<InvitedFolderMember>(id, true);
    // An unknown invitation id is skipped, like an unknown user, and does not fail the call.
    if (invitation == nullptr) continue;
    invitation->set_level(proto::folders::InvitedFolderMemberEnum_Level_REMOVED);
    edit.MarkDirty(invitation, "level");
  }
  if (added_self || removed_self) {
    // The workgroup holds the signed-in user's own level beside the membership record. Removal is
    // tested first, so a call that both adds and removes the user ends at REMOVED.
    workgroup->set_member_level(removed_self ? proto::teams::WorkgroupMemberEnum_Level_REMOVED
                                             : proto::teams::WorkgroupMemberEnum_Level_MEMBER);
    edit.MarkDirty(workgroup, "member_level");
  }
  for (const WorkgroupMember* member : added) {
    metrics_->RecordMetric("add_workgroup_member",
                           {{"workgroup_id", workgroup->id()}, {"user_id", member->user_id()}});
  }
  return edit.Commit();
}

bool Handlers::UpdateWorkgroupMember(const proto::handlers::UpdateWorkgroupMember_Request& request,
                                     proto::handlers::UpdateWorkgroupMember_Response* /*response*/,
                                     Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // The membership is found by workgroup and user together. The workgroup itself is not read, so
  // only a missing membership refuses the call.
  WorkgroupMember* member = FindWorkgroupMember(&edit, request.workgroup_id(), request.user_id());
  if (member == nullptr) return false;
  // An unset level is the request's default, REMOVED, and is written as such.
  member->set_level(request.level());
  edit.MarkDirty(member, "level");
  return edit.Commit();
}

bool Handlers::PurgeWorkgroup(const proto::handlers::PurgeWorkgroup_Request& request,
                              proto::handlers::PurgeWorkgroup_Response* /*response*/,
                              Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Workgroup* workgroup = edit.Find<Workgroup>(request.workgroup_id(), true);
  if (workgroup == nullptr) return false;
  workgroup->set_deleted(true);
  edit.MarkDirty(workgroup, "deleted");
  // The deletion is committed by itself. If the folder then turns out to be missing, the call
  // returns false while the workgroup stays written as deleted.
  if (!edit.Commit()) return false;
  // The edit and its copy of the workgroup are used again past the first commit, so Commit has to
  // leave both usable.
  Folder* folder = edit.Find<Folder>(workgroup->folder_id(), true);
  if (folder == nullptr) return false;
  // The folder stays, as a shared folder of its own; this is the local view only.
  folder->clear_workgroup_id();
  folder->set_is_root_shared_folder(true);
  // Neither folder field is noted as dirty, which suits a change meant for the local view alone.
  edit.MarkChanged(folder);
  return edit.Commit();
}

bool Handlers::MarkWorkgroupsAsObserved(
    const proto::handlers::MarkWorkgroupsAsObserved_Request& request,
    proto::handlers::MarkWorkgroupsAsObserved_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;
  // This comes after the user check, so an empty list succeeds only when the user is stored.
  // Returning without a commit leaves the changes empty.
  if (request.workgroup_ids_size() == 0) return true;
  // The clock is read once, so all the workgroups of one call get the same time.
  const int64_t now = clock_->NowMicros();
  for (const std::string& workgroup_id : request.workgroup_ids()) {
    // Each id searches the stored observations, including those added earlier in this loop, which
    // keeps repeated ids from adding a second entry. For w1, w2, w1 the third id finds the entry
    // made by the first.
    proto::users::WorkgroupObservation* observation = nullptr;
    for (proto::users::WorkgroupObservation& stored : *user->mutable_workgroup_observations()) {
      if (stored.workgroup_id() == workgroup_id) {
        observation = &stored;
        break;
      }
    }
    // No workgroup with this id has to be stored for the observation to be added.
    if (observation == nullptr) {
      observation = user->add_workgroup_observations();
      observation->set_workgroup_id(workgroup_id);
    }
    observation->set_observed_usec(now);
  }
  edit.MarkDirty(user, "workgroup_observations");
  return edit.Commit();
}

bool Handlers::MarkWorkgroupAsSeen(const proto::handlers::MarkWorkgroupAsSeen_Request& request,
                                   proto::handlers::MarkWorkgroupAsSeen_Response* /*response*/,
                                   Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // The request gives the id of the membership itself, unlike UpdateWorkgroupMember, which
  // searches by workgroup and user.
  WorkgroupMember* member = edit.Find<WorkgroupMember>(request.workgroup_member_id(), true);
  if (member == nullptr) return false;
  // Only the time is replaced; other fields of an existing view state stay as they were.
  member->mutable_view_state()->set_last_seen_usec(clock_->NowMicros());
  edit.MarkDirty(member, "view_state");
  return edit.Commit();
}

}  // namespace syncer
