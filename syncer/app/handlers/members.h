// The records that put people into threads, folders, workgroups and companies, as the editing
// handlers make them, and the lookup of a user's membership.
//
// Every builder makes its record inside the caller's LocalEdit: a new temporary id of the
// record's kind, the dirty list [1], and the owner and person fields filled. The record is
// counted as changed at once, so the edit writes it in the order it was made. What a builder
// returns is the edit's working copy; the caller may go on filling it.
//
// Not thread-safe beyond the edit they work in.
#ifndef SYNCER_APP_HANDLERS_MEMBERS_H_
#define SYNCER_APP_HANDLERS_MEMBERS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/core/records/index.h"

namespace syncer {

// A recipient of a thread: level RECIPIENT, the given access level, added at `now`, and nothing
// of the thread seen yet.
ThreadMember* CreateThreadMember(LocalEdit* edit, const std::string& thread_id,
                                 const std::string& user_id,
                                 proto::access::ThreadAccess_Level level, int64_t now);
// An invitation to a thread of a person known by address or phone number only.
InvitedThreadMember* CreateInvitedThreadMember(LocalEdit* edit, const std::string& thread_id,
                                               const proto::users::AddressBookContact& contact,
                                               proto::access::ThreadAccess_Level level);

// A member of a folder, at level MEMBER, since `now`.
FolderMember* CreateFolderMember(LocalEdit* edit, const std::string& folder_id,
                                 const std::string& user_id, int64_t now);
// An invitation to a folder.
InvitedFolderMember* CreateInvitedFolderMember(LocalEdit* edit, const std::string& folder_id,
                                               const proto::users::AddressBookContact& contact);

// A member of a workgroup, at level MEMBER.
WorkgroupMember* CreateWorkgroupMember(LocalEdit* edit, const std::string& workgroup_id,
                                       const std::string& user_id);

// An invitation to a company; the bare form names nobody yet, the second is filled from the
// contact.
InvitedCompanyMember* CreateInvitedCompanyMember(LocalEdit* edit, const std::string& company_id);
InvitedCompanyMember* CreateInvitedCompanyMember(LocalEdit* edit, const std::string& company_id,
                                                 const proto::users::AddressBookContact& contact);

// Fills an invitation from an address-book contact: the first address, the first phone number
// (which wins as the contact text), the name and the wish not to be notified.
template <typename Invitation>
void FillFromContact(const proto::users::AddressBookContact& contact, Invitation* invitation) {
  if (contact.emails_size() > 0) {
    invitation->set_email(contact.emails(0));
    invitation->set_contact_info(contact.emails(0));
  }
  if (contact.phone_numbers_size() > 0) {
    invitation->set_phone(contact.phone_numbers(0));
    invitation->set_contact_info(contact.phone_numbers(0));
  }
  if (contact.has_name()) invitation->set_name(contact.name());
  if (contact.suppress_invite_notification()) invitation->set_suppress_notification(true);
}

// The memberships of one owner (a thread, folder or workgroup), as the store lists them under
// `list` ("ThreadMember/" + thread id, ...), found by user id. The list and its records are read
// once, at the first Find, however many users a call looks up; the records are the edit's
// working copies.
template <typename Member>
class MemberLookup {
 public:
  // Neither is owned; both outlive the lookup.
  MemberLookup(LocalEdit* edit, const Index* index, std::string list)
      : edit_(edit), index_(index), list_(std::move(list)) {}

  // The user's first listed membership, or null.
  Member* Find(const std::string& user_id) {
    if (!read_) Load();
    const auto it = by_user_.find(user_id);
    return it == by_user_.end() ? nullptr : it->second;
  }

 private:
  void Load() {
    read_ = true;
    std::vector<std::string> ids;
    index_->Read(list_, &ids);
    for (const std::string& id : ids) {
      Member* member = edit_->Find<Member>(id, true);
      if (member != nullptr) by_user_.try_emplace(member->user_id(), member);
    }
  }

  LocalEdit* const edit_;
  const Index* const index_;
  const std::string list_;
  bool read_ = false;
  std::map<std::string, Member*> by_user_;
};

// The first listed membership of `user_id` under `list`, reading the list's records only until
// it is found; null when there is none. For one lookup; MemberLookup serves many.
template <typename Member>
Member* FindFirstMember(LocalEdit* edit, const Index* index, const std::string& list,
                        const std::string& user_id) {
  std::vector<std::string> ids;
  index->Read(list, &ids);
  for (const std::string& id : ids) {
    Member* member = edit->Find<Member>(id, true);
    if (member != nullptr && member->user_id() == user_id) return member;
  }
  return nullptr;
}

// The lists the memberships are kept in.
std::string ThreadMemberList(const std::string& thread_id);
std::string FolderMemberList(const std::string& folder_id);
std::string WorkgroupMemberList(const std::string& workgroup_id);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_MEMBERS_H_
