/*
 * Builds the membership and invitation records that handlers add to threads, folders, workgroups
 * and companies. Each creator fills a local record, sets root_id to the id of the container it
 * belongs to, and hands it to the caller's LocalEdit, which gives it a temporary id. Nothing is
 * stored until the caller commits that edit. The returned pointer is the edit's working copy: the
 * caller may change it before the commit, but must not keep it beyond the edit.
 */
#include "syncer/app/handlers/members.h"

#include "proto/folders-common.pb.h"
#include "proto/teams-common.pb.h"
#include "proto/threads-common.pb.h"

namespace syncer {

// Two levels are set: the membership level is fixed to RECIPIENT, and `level` is only the access
// level. No creator looks for an existing member, so the caller must rule out duplicates.
ThreadMember* CreateThreadMember(LocalEdit* edit, const std::string& thread_id,
                                 const std::string& user_id,
                                 proto::access::ThreadAccess_Level level, int64_t now) {
  ThreadMember fields;
  fields.set_thread_id(thread_id);
  fields.set_root_id(thread_id);
  fields.set_user_id(user_id);
  fields.set_added_usec(now);
  fields.set_level(proto::threads::ThreadMemberEnum_Level_RECIPIENT);
  fields.set_thread_access_level(level);
  fields.set_seen_message_sequence(-1);
  return edit->Create(fields);
}

// The invited person is described by the contact, so no user id is set.
InvitedThreadMember* CreateInvitedThreadMember(LocalEdit* edit, const std::string& thread_id,
                                               const proto::users::AddressBookContact& contact,
                                               proto::access::ThreadAccess_Level level) {
  InvitedThreadMember fields;
  fields.set_thread_id(thread_id);
  fields.set_root_id(thread_id);
  FillFromContact(contact, &fields);
  fields.set_thread_access_level(level);
  return edit->Create(fields);
}

FolderMember* CreateFolderMember(LocalEdit* edit, const std::string& folder_id,
                                 const std::string& user_id, int64_t now) {
  FolderMember fields;
  fields.set_folder_id(folder_id);
  fields.set_root_id(folder_id);
  fields.set_user_id(user_id);
  fields.set_created_usec(now);
  fields.set_level(proto::folders::FolderMemberEnum_Level_MEMBER);
  return edit->Create(fields);
}

InvitedFolderMember* CreateInvitedFolderMember(LocalEdit* edit, const std::string& folder_id,
                                               const proto::users::AddressBookContact& contact) {
  InvitedFolderMember fields;
  fields.set_folder_id(folder_id);
  fields.set_root_id(folder_id);
  FillFromContact(contact, &fields);
  return edit->Create(fields);
}

WorkgroupMember* CreateWorkgroupMember(LocalEdit* edit, const std::string& workgroup_id,
                                       const std::string& user_id) {
  WorkgroupMember fields;
  fields.set_workgroup_id(workgroup_id);
  fields.set_root_id(workgroup_id);
  fields.set_user_id(user_id);
  fields.set_level(proto::teams::WorkgroupMemberEnum_Level_MEMBER);
  return edit->Create(fields);
}

// Sets only the company; whom the invitation is for is left to the caller, through the returned
// record.
InvitedCompanyMember* CreateInvitedCompanyMember(LocalEdit* edit, const std::string& company_id) {
  InvitedCompanyMember fields;
  fields.set_company_id(company_id);
  fields.set_root_id(company_id);
  return edit->Create(fields);
}

InvitedCompanyMember* CreateInvitedCompanyMember(LocalEdit* edit, const std::string& company_id,
                                                 const proto::users::AddressBookContact& contact) {
  InvitedCompanyMember fields;
  fields.set_company_id(company_id);
  fields.set_root_id(company_id);
  FillFromContact(contact, &fields);
  return edit->Create(fields);
}

// The kind in front keeps the lists of different kinds apart: id "X" gives "ThreadMember/X" here
// and "FolderMember/X" below.
std::string ThreadMemberList(const std::string& thread_id) { return "ThreadMember/" + thread_id; }
std::string FolderMemberList(const std::string& folder_id) { return "FolderMember/" + folder_id; }
std::string WorkgroupMemberList(const std::string& workgroup_id) {
  return "WorkgroupMember/" + workgroup_id;
}

}  // namespace syncer
