// Creating threads and documents, and changing who belongs to a thread. Each handler is one
// local edit: the thread, its members, its first message and its folder links are made and
// written together, in the order the service expects them.
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/folders-common.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "proto/teams-common.pb.h"
#include "proto/threads-common.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/records/index.h"
#include "syncer/core/search/autocomplete.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using proto::access::ThreadAccess;
using proto::threads::ThreadEnum;

// The title of a thread that has neither a title nor a named recipient.
constexpr char kUntitled[] = "Untitled";
// At most this many recipients are named in a thread's inbox title, and pictured in a new
// document's inbox entry.
constexpr size_t kNamedInTitle = 3;
constexpr size_t kPicturedUsers = 3;

// The membership of the user who makes or joins a thread.
ThreadMember* CreateOwnMember(LocalEdit* edit, const std::string& thread_id,
                              const std::string& user_id, int64_t now) {
  // No access level is set, unlike for the members that CreateThreadMember makes. The record
  // returned still belongs to the edit, so callers can add fields to it before they commit, as
  // CreateDocument and JoinThread do.
  ThreadMember fields;
  fields.set_thread_id(thread_id);
  fields.set_root_id(thread_id);
  fields.set_user_id(user_id);
  fields.set_added_by(user_id);
  fields.set_added_usec(now);
  fields.set_level(proto::threads::ThreadMemberEnum::PARTICIPANT);
  return edit->Create(fields);
}

// Meant for a thread still being filled in, before it is passed to Create. A thread already stored
// also needs MarkDirty for such a change, as JoinThread shows.
void AllowAll(Thread* thread) {
  thread->add_permits(proto::access::ALL);
  thread->add_reachable_permits(proto::access::ALL);
}

// The inbox title of a thread without a title: the first names given, and how many more.
std::string RecipientsTitle(const std::vector<std::string>& names) {
  // No names does not mean no recipients: StartThread leaves out users it has no record of, so a
  // thread with one unknown recipient lands here too.
  if (names.empty()) return kUntitled;
  std::string title;
  for (size_t i = 0; i < std::min(names.size(), kNamedInTitle); ++i) {
    if (i > 0) title += ", ";
    title += names[i];
  }
  // Four names, Ann, Bo, Cy and Di, give "Ann, Bo, Cy + 1"; with exactly three nothing is
  // appended.
  if (names.size() > kNamedInTitle) {
    title += " + " + std::to_string(names.size() - kNamedInTitle);
  }
  return title;
}

// The thread's folder links, listed under any of its ids (a thread made here and since named by
// the server), each once.
std::vector<FolderObject*> ThreadLinks(LocalEdit* edit, const Index* index,
                                       const std::string& asked_id, const Thread& thread) {
  // Links come in the order they are first met, and ids without a record are skipped. The pointers
  // are the edit's own records, so a caller may change them in place and mark them dirty.
  std::vector<FolderObject*> links;
  for (const std::string& thread_id : LinkedIds(asked_id, thread)) {
    std::vector<std::string> ids;
    index->Read(ObjectLinksList(thread_id), &ids);
    for (const std::string& id : ids) {
      FolderObject* link = edit->Find<FolderObject>(id, true);
      // Compares pointers, not ids, so it counts on the edit handing back the same object each
      // time it is asked for the same link.
      if (link != nullptr && std::find(links.begin(), links.end(), link) == links.end()) {
        links.push_back(link);
      }
    }
  }
  return links;
}

// Null counts as not shared, so callers can pass the result of Find without checking it first.
bool IsShared(const Folder* folder) {
  return folder != nullptr && folder->folder_type() == proto::folders::FolderEnum::SHARED;
}

}  // namespace

namespace handlers {

// Pairs handler methods with the ids they are called by. An id and its method have to be kept
// matched here by hand, and a new handler of this group needs a line in the table.
std::span<const HandlerEntry> ThreadHandlers() {
  // Static, because the span returned points into this array and is used after the function has
  // returned.
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::StartThread>(proto::handlers::START_THREAD),
      Entry<&Handlers::CreateDocument>(proto::handlers::CREATE_DOCUMENT),
      Entry<&Handlers::UpdateThreadMembers>(proto::handlers::UPDATE_THREAD_MEMBERS),
      Entry<&Handlers::JoinThread>(proto::handlers::JOIN_THREAD),
      Entry<&Handlers::UpdateThread>(proto::handlers::UPDATE_THREAD),
      Entry<&Handlers::UpdateDocument>(proto::handlers::UPDATE_DOCUMENT),
      Entry<&Handlers::DeleteThread>(proto::handlers::DELETE_THREAD),
      Entry<&Handlers::DeleteDocument>(proto::handlers::DELETE_DOCUMENT),
      Entry<&Handlers::ToggleSectionCheckedState>(proto::handlers::TOGGLE_SECTION_CHECKED_STATE),
      Entry<&Handlers::UpdateTasks>(proto::handlers::UPDATE_TASKS),
      Entry<&Handlers::IsSafeToOpen>(proto::handlers::IS_SAFE_TO_OPEN),
      Entry<&Handlers::ThreadMarkAsRead>(proto::handlers::THREAD_MARK_AS_READ),
      Entry<&Handlers::MarkAllThreadsRead>(proto::handlers::MARK_ALL_THREADS_READ),
      Entry<&Handlers::MarkThreadsAsObserved, Codec::kBinaryOnly>(
          proto::handlers::MARK_THREADS_AS_OBSERVED),
      Entry<&Handlers::UpdateFromEditor>(proto::handlers::UPDATE_FROM_EDITOR),
      Entry<&Handlers::GetEditorDiagnosticReport>(proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT),
      Entry<&Handlers::RecordEditorLoad>(proto::handlers::RECORD_EDITOR_LOAD),
      Entry<&Handlers::SaveLocalDocumentSnapshot>(proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT),
      Entry<&Handlers::GetLocalDocumentSnapshots>(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS),
  };
  return kEntries;
}

}  // namespace handlers

// Takes one of two paths: it answers with a chat that exists, passing the message on to
// SendMessage, or it builds a new thread in a LocalEdit. On the second path the response gets its
// id before the commit, so the return value decides whether that thread exists.
bool Handlers::StartThread(const proto::handlers::StartThread_Request& request,
                           proto::handlers::StartThread_Response* response, Changes* changes) {
  // One recipient and nothing else: the two-person chat with them, when there is one, gets the
  // message instead of a new thread.
  const bool chat = !request.has_thread_class() ||
                    request.thread_class() == ThreadEnum::TWO_PERSON_CHAT ||
                    request.thread_class() == ThreadEnum::GROUP_CHAT;
  // A title, a folder, an invitee or a second recipient rules the existing chat out, and so does a
  // thread class other than the two chat ones. A message does not. The title is tested for
  // presence, so one that is set but empty still leads to a new thread.
  if (request.recipient_ids_size() == 1 && request.invitees_size() == 0 && !request.has_title() &&
      request.folder_ids_size() == 0 && chat) {
    std::string contact_id;
    Contact contact;
    Autocomplete* autocomplete = database_->autocomplete();
    // Starts as not found, so a missing autocomplete, a user without a contact and an id of
    // another type all go on to a new thread. A failed read is the one outcome that stops the
    // call.
    ReadResult read = ReadResult::kNotFound;
    if (autocomplete != nullptr &&
        autocomplete->GetContactIdForUserId(request.recipient_ids(0), &contact_id) &&
        ID::Type(contact_id) == proto::id::CONTACT) {
      read = database_->storage()->reader().Lookup(contact_id, &contact, true);
    }
    // A contact that could not be read may name the chat: a new one would be a second.
    if (read == ReadResult::kFailed) return false;
    // A contact can be stored without a thread id, when no chat with that user is known; that case
    // also falls through to a new thread.
    if (read == ReadResult::kFound && !contact.thread_id().empty()) {
      response->set_thread_id(contact.thread_id());
      // Without a message the id is the whole answer, and nothing is written.
      if (!request.has_message()) return true;
      // Sent outside any edit of ours: sending takes the handlers' lock before the store's.
      proto::handlers::SendMessage_Request send;
      *send.mutable_message() = request.message();
      // Replaces whatever thread the request's message named, so that it goes to the chat just
      // found.
      send.mutable_message()->set_thread_id(contact.thread_id());
      proto::handlers::SendMessage_Response sent;
      return SendMessage(send, &sent, changes);
    }
  }

  // Read once, so the inbox position, the memberships and the first message carry the same time.
  const int64_t now = clock_->NowMicros();
  LocalEdit edit(database_->storage(), changes);
  Thread fields;
  fields.set_author_id(user_id_);
  // A channel gets no inbox position. The others start at the current time.
  if (request.thread_class() != ThreadEnum::CHANNEL) fields.set_inbox_position(now);
  AllowAll(&fields);
  // An empty title is left unset, because the inbox title further down asks has_title() and would
  // otherwise come out blank instead of naming the recipients.
  if (!request.title().empty()) fields.set_title(request.title());
  // The user who starts the thread is not counted. One recipient alone makes a two-person chat;
  // the same recipient plus a folder makes a group chat, as do four recipients and an invitee.
  // With nobody and no folder the class stays unset.
  const int people = request.recipient_ids_size() + request.invitees_size();
  if (request.has_thread_class()) {
    fields.set_thread_class(request.thread_class());
  } else if (people == 1 && request.folder_ids_size() == 0) {
    fields.set_thread_class(ThreadEnum::TWO_PERSON_CHAT);
  } else if (people > 1 || request.folder_ids_size() > 0) {
    fields.set_thread_class(ThreadEnum::GROUP_CHAT);
  }
  // Created this early because the members, links and message below all need its id. Records made
  // in this edit can be changed until the commit without MarkDirty; records fetched with Find need
  // it.
  Thread* thread = edit.Create(fields);
  const std::string thread_id = thread->id();
  response->set_thread_id(thread_id);

  CreateOwnMember(&edit, thread_id, user_id_, now);
  for (const std::string& folder_id : request.folder_ids()) {
    const Folder* folder = edit.Find<Folder>(folder_id, true);
    // A folder that is not found is skipped and the thread is still made. The link gets no
    // position here, whereas CreateDocument works one out.
    if (folder != nullptr) CreateFolderObject(&edit, folder->id(), thread_id, ThreadAccess::OWN);
  }
  Thread_InboxRecord* inbox = thread->mutable_inbox_record();
  if (request.has_message()) {
    Message* message = edit.Create(request.message());
    // These fields are set after the copy, so they replace whatever the request carried, while its
    // text and type are kept. The snippet below is a copy too and has to be taken last, or it
    // would lack them.
    message->set_thread_id(thread_id);
    message->set_root_id(thread_id);
    message->set_created_usec(now);
    message->set_author_id(user_id_);
    *inbox->mutable_snippet_message() = *message;
  }

  const bool group = request.recipient_ids_size() > 1;
  // The user is pictured only beside two or more recipients. In a thread with one recipient the
  // picture is the other person's alone.
  if (group) inbox->add_snippet_picture_user_ids(user_id_);
  std::vector<std::string> names;
  for (const std::string& user_id : request.recipient_ids()) {
    CreateThreadMember(&edit, thread_id, user_id, ThreadAccess::OWN, now);
    inbox->add_snippet_picture_user_ids(user_id);
    // A recipient without a stored record still becomes a member and is still pictured, but adds
    // no name to the title.
    if (const User* user = edit.Find<User>(user_id, true)) {
      // A group lists first names, as in "Ann, Bo"; a single recipient is shown in full, as in
      // "Grace Hopper".
      names.push_back(group ? user->first_name() : user->name());
    }
  }
  // Invitees are not among the names, so an untitled thread with invitees alone is called
  // "Untitled".
  inbox->set_effective_title(thread->has_title() ? thread->title() : RecipientsTitle(names));
  for (const proto::users::AddressBookContact& contact : request.invitees()) {
    CreateInvitedThreadMember(&edit, thread_id, contact, ThreadAccess::OWN);
  }

  metrics_->RecordMetric("start_thread",
                         {{"num_invitees", std::to_string(request.invitees_size())},
                          {"num_recipients", std::to_string(request.recipient_ids_size())}});
  return edit.Commit();
}

// Settles the folders first and creates records after that, so the early returns leave with
// nothing made. Then come the thread, the document, the membership and the links, each needing an
// id from a step before it, and one commit writes them together.
bool Handlers::CreateDocument(const proto::handlers::CreateDocument_Request& request,
                              proto::handlers::CreateDocument_Response* response,
                              Changes* changes) {
  // Read before the edit: the preferences have a lock of their own, never taken inside the
  // store's.
  proto::rollouts::RolloutState rollouts;
  if (!database_->preferences()->GetRolloutState(&rollouts)) return false;

  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;
  const std::string& target_id =
      request.has_folder_id() ? request.folder_id() : user->personal_folder_id();
  // Null for an id that is not stored and for one that belongs to another kind of record; either
  // way the document is refused.
  const Folder* folder = edit.Find<Folder>(target_id, true);
  if (folder == nullptr) return false;
  std::vector<Workgroup*> workgroups;
  // The workgroups matter only to the inheriting folder below, but a failure to read them refuses
  // the document whatever the folder.
  if (!ReadRootFolderWorkgroup(&edit, *folder, &workgroups)) return false;
  const auto is_target = [&](const std::string& id) {
    // Compares with both the id asked for and the id of the record found, since the two may differ
    // for one folder. The empty check keeps a user without a desktop or starred folder from
    // matching.
    return !id.empty() && (id == folder->id() || id == target_id);
  };

  // Where else the document is filed, and whether anyone but the user can see it.
  bool personal = !IsShared(folder);
  // Empty means no second folder; the loop that makes the links skips it.
  std::string second_folder_id;
  // A document for the desktop folder is also filed in the company's sharing folder and stops
  // being personal, even if the desktop folder is private. If the company or its sharing folder is
  // missing, the document stays in the desktop folder alone and the later branches are not tried.
  if (is_target(user->desktop_folder_id()) && user->company_data().has_id()) {
    const Company* company = edit.Find<Company>(user->company_data().id(), true);
    if (company != nullptr && !company->domain_sharing_folder_id().empty()) {
      second_folder_id = company->domain_sharing_folder_id();
      personal = false;
    }
  } else if (is_target(user->starred_folder_id())) {
    // Whether the document is personal still depends on the starred folder's own type.
    second_folder_id = user->personal_folder_id();
  } else if (folder->inherit_mode() == proto::folders::FolderEnum::INHERIT) {
    std::set<std::string> parent_members;
    CollectFolderMemberIds(&edit, folder->parent_id(), &parent_members);
    const Workgroup* workgroup = workgroups.empty() ? nullptr : workgroups.front();
    // All of this must hold: the user is not a member of the parent folder, and the first
    // workgroup is of the user's company, open to it, and open for editing. The document is then
    // also filed in the user's archive folder. A workgroup that is open but not editable adds no
    // second folder.
    if (parent_members.count(user_id_) == 0 && workgroup != nullptr &&
        workgroup->company_id() == user->company_id() &&
        workgroup->has_company_privacy_settings() &&
        workgroup->company_privacy_settings().privacy_type() == proto::teams::WorkgroupEnum::OPEN &&
        workgroup->company_privacy_settings().company_mode() == proto::teams::WorkgroupEnum::EDIT) {
      second_folder_id = user->archive_folder_id();
    }
  }

  const int64_t now = clock_->NowMicros();
  // The thread's id carries the shard that the server puts the document's records in.
  const std::string shard = ID::EncodeShard(static_cast<unsigned>(ID::RandomShardValue()));
  Thread thread_fields;
  thread_fields.set_author_id(user_id_);
  thread_fields.set_inbox_position(now);
  AllowAll(&thread_fields);
  thread_fields.set_personal(personal);
  // The shard generated above is used twice, in this id and in the document's shard_chars. The two
  // must agree, so neither may be generated again on its own.
  Thread* thread = edit.Create(thread_fields, ID::NewTempThreadId(shard));
  const std::string thread_id = thread->id();
  response->set_thread_id(thread_id);

  Document fields;
  fields.set_thread_id(thread_id);
  fields.set_root_id(thread_id);
  fields.set_title(request.title());
  fields.set_updated_usec(now);
  fields.set_has_spreadsheets_cell_formats(true);
  fields.set_has_10x_format(request.has_10x_format());
  // Set without asking whether the request has them, so this field and the next are present on the
  // document even when empty.
  fields.set_country_code(request.country_code());
  fields.set_copy_document_id(request.copy_document_id());
  fields.set_shard_chars(shard);
  if (!request.copy_document_id().empty()) {
    // If the source is not stored here, the document is still made and still names it, but takes
    // over neither its table status nor its style.
    if (const Document* source = edit.Find<Document>(request.copy_document_id(), true)) {
      if (source->table_metadatas().metadatas_size() > 0) {
        fields.set_copy_cells_status(proto::threads::CopyCellsStatus::INCOMPLETE);
      }
      if (source->has_document_style_options()) {
        *fields.mutable_document_style_options() = source->document_style_options();
      }
    }
  }
  // Style options copied from the source win over the rollouts as a whole: if the source has any,
  // neither flag is looked at. With no source options and both flags off the field stays absent,
  // which is why mutable_document_style_options() is called only inside the conditions.
  if (!fields.has_document_style_options()) {
    if (rollouts.no_capitalize_h3()) {
      fields.mutable_document_style_options()->set_capitalize_h3(false);
    }
    if (rollouts.no_bold_checklist_parents()) {
      fields.mutable_document_style_options()->set_bold_checklist_parents(false);
    }
  }
  // The request's theme comes first, then the user's default, then the fixed one, so a new
  // document always has a theme type.
  if (request.has_theme_type()) {
    fields.mutable_theme()->set_type(request.theme_type());
  } else if (user->user_preferences().has_default_theme()) {
    fields.mutable_theme()->set_type(user->user_preferences().default_theme().type());
  } else {
    fields.mutable_theme()->set_type(proto::threads::Theme::FLAREWIND_THEME);
  }
  if (request.miniapp_type() != proto::threads::MiniAppMode::NONE) {
    fields.mutable_miniapp_mode()->set_type(request.miniapp_type());
  }
  if (request.has_print_options()) *fields.mutable_print_options() = request.print_options();
  const Document* document = edit.Create(fields);
  // Thread and document name each other, so one of the two ids has to be filled in after both
  // exist.
  thread->set_document_id(document->id());

  ThreadMember* member = CreateOwnMember(&edit, thread_id, user_id_, now);
  // The new membership starts with the notification settings of the folder asked for; the second
  // folder has no say in them.
  member->set_folder_notification_level(folder->notification_level());
  if (folder->has_notification_settings()) {
    *member->mutable_folder_notification_settings() = folder->notification_settings();
  }

  const bool at_end = request.add_to_end();
  for (const std::string& folder_id : {folder->id(), second_folder_id}) {
    if (folder_id.empty()) continue;
    // Worked out before the link is created, so it is based on the folder as it was without this
    // document. Each folder gets a position of its own, because their lists differ.
    const std::string position =
        NewPositionInFolder(&edit, FolderListEnd(*database_->index(), folder_id, at_end), at_end);
    FolderObject* link = CreateFolderObject(&edit, folder_id, thread_id, ThreadAccess::OWN);
    if (link != nullptr) link->set_position(position);
  }

  Thread_InboxRecord* inbox = thread->mutable_inbox_record();
  // The document's own title is not used here: one titled "Budget" also starts with "Untitled" as
  // its inbox title.
  inbox->set_effective_title(kUntitled);
  if (!personal) {
    inbox->add_snippet_picture_user_ids(user_id_);
    std::set<std::string> members;  // In ascending order of user id.
    CollectFolderMemberIds(&edit, folder->id(), &members);
    for (const std::string& user_id : members) {
      // The user was added first and counts towards the limit. With members u1 to u4 and u2 as the
      // user, the pictures are u2, u1 and u3, and the loop stops at u4.
      if (static_cast<size_t>(inbox->snippet_picture_user_ids_size()) >= kPicturedUsers) break;
      if (user_id != user_id_) inbox->add_snippet_picture_user_ids(user_id);
    }
  }
  // Tests for presence, whereas the document above tests for a type other than NONE: an explicit
  // NONE is written here and left off the document.
  if (request.has_miniapp_type()) inbox->set_miniapp_mode_type(request.miniapp_type());

  metrics_->RecordMetric("create_document", {{"folder_id", folder->id()}});
  return edit.Commit();
}

// Applies the request's parts in turn, invitations, users, invited members and folders, inside one
// edit. They share the flag `shared`, which at the end decides whether the thread can stay
// personal.
bool Handlers::UpdateThreadMembers(const proto::handlers::UpdateThreadMembers_Request& request,
                                   proto::handlers::UpdateThreadMembers_Response* response,
                                   Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Thread* thread = edit.Find<Thread>(request.thread_id(), true);
  if (thread == nullptr || edit.Find<User>(user_id_, false) == nullptr) return false;
  const std::string thread_id = thread->id();
  const int64_t now = clock_->NowMicros();
  // Set by an invitation, by a new member and by a link into a shared folder. Changing the access
  // level of someone already in the thread does not set it.
  bool shared = false;

  for (const proto::users::AddressBookContact& contact : request.invitees()) {
    CreateInvitedThreadMember(&edit, thread_id, contact, request.invitee_access_level());
    shared = true;
  }

  MemberLookup<ThreadMember> members(&edit, database_->index(), ThreadMemberList(thread_id));
  std::string added;
  std::string removed;
  for (const proto::access::AccessUpdate& update : request.user_access_updates()) {
    // The list may hold ids that are not users; these are passed over without failing the request.
    if (ID::Type(update.id()) != proto::id::USER) continue;
    const std::string& user_id = update.id();
    const bool remove = update.thread_access_level() == ThreadAccess::NONE;
    ThreadMember* member = members.Find(user_id);
    if (member == nullptr) {
      // Removing someone who is not a member must not create a membership just to end it.
      if (remove) continue;
      CreateThreadMember(&edit, thread_id, user_id, update.thread_access_level(), now);
      shared = true;
      added += user_id + ",";
      metrics_->RecordMetric("add_thread_member", {{"thread_id", thread_id}, {"user_id", user_id}});
    } else if (remove && user_id == user_id_) {
      // Leaving a thread takes it out of the user's own private folders; the membership itself
      // is for the server to end.
      for (FolderObject* link :
           ThreadLinks(&edit, database_->index(), request.thread_id(), *thread)) {
        const Folder* folder = edit.Find<Folder>(link->folder_id(), true);
        if (folder == nullptr || folder->folder_type() != proto::folders::FolderEnum::PRIVATE ||
            folder->creator_id() != user_id_) {
          continue;
        }
        // The position is emptied along with the deletion, and both fields are marked, since a
        // change to a found record is sent by the names marked dirty.
        link->set_position("");
        link->set_deleted(true);
        edit.MarkDirty(link, "position");
        edit.MarkDirty(link, "deleted");
      }
      // The user is not added to `removed`, so leaving a thread is reported under this name and
      // not as a removal by someone else.
      metrics_->RecordMetric("remove_own_thread_member",
                             {{"thread_id", thread_id}, {"user_id", user_id_}});
    } else if (remove) {
      // Removal is a change of level: the record stays and carries REMOVED.
      member->set_level(proto::threads::ThreadMemberEnum::REMOVED);
      edit.MarkDirty(member, "level");
      removed += user_id + ",";
      metrics_->RecordMetric("remove_thread_member",
                             {{"thread_id", thread_id}, {"user_id", user_id}});
    } else if (member->thread_access_level() != update.thread_access_level()) {
      // Reached only when the level differs, so repeating the present level marks nothing.
      member->set_thread_access_level(update.thread_access_level());
      edit.MarkDirty(member, "thread_access_level");
    }
  }
  if (!added.empty()) {
    // Drops the comma after the last id: "u1,u2," becomes "u1,u2". The string is known not to be
    // empty here, as pop_back requires.
    added.pop_back();
    metrics_->RecordMetric("add_thread_member_multi",
                           {{"recipient_ids", added}, {"thread_id", thread_id}});
  }
  if (!removed.empty()) {
    removed.pop_back();
    metrics_->RecordMetric("remove_thread_member_multi",
                           {{"recipient_ids", removed}, {"thread_id", thread_id}});
  }

  for (const proto::access::AccessUpdate& update : request.invited_member_access_updates()) {
    InvitedThreadMember* invited = edit.Find<InvitedThreadMember>(update.id(), true);
    // An invitation that is not stored is passed over. It is not created, unlike a missing user in
    // the loop above.
    if (invited == nullptr) continue;
    if (update.thread_access_level() == ThreadAccess::NONE) {
      invited->set_level(proto::threads::InvitedThreadMemberEnum::REMOVED);
      edit.MarkDirty(invited, "level");
    } else if (invited->thread_access_level() != update.thread_access_level()) {
      invited->set_thread_access_level(update.thread_access_level());
      edit.MarkDirty(invited, "thread_access_level");
    }
  }

  const auto& folder_updates = request.folder_access_updates();
  // Taken once, before the folder updates, so the links created in the loop below are not in it
  // and linked_into answers for the folders the thread was in before.
  const std::vector<FolderObject*> links =
      ThreadLinks(&edit, database_->index(), request.thread_id(), *thread);
  const auto linked_into = [&](const std::string& folder_id) {
    return std::any_of(links.begin(), links.end(),
                       [&](const FolderObject* link) { return link->folder_id() == folder_id; });
  };
  // Taken out of one shared folder and put into another is a move, which the server tells the
  // folders' members as one.
  bool move = false;
  if (folder_updates.size() == 2) {
    const bool first_removes = folder_updates[0].thread_access_level() == ThreadAccess::NONE;
    const bool second_removes = folder_updates[1].thread_access_level() == ThreadAccess::NONE;
    // Exactly one of the two must remove. With A at NONE and B at EDIT, A is the source and B the
    // destination, in whichever order the request lists them. Two additions or two removals are no
    // move.
    if (first_removes != second_removes) {
      const std::string& source_id = folder_updates[first_removes ? 0 : 1].id();
      const std::string& destination_id = folder_updates[first_removes ? 1 : 0].id();
      // Only what leaves a folder moves: a source the thread is not in makes it a plain add.
      move = linked_into(source_id) && !linked_into(destination_id) &&
             IsShared(edit.Find<Folder>(source_id, false)) &&
             IsShared(edit.Find<Folder>(destination_id, false));
    }
  }
  for (const proto::access::AccessUpdate& update : folder_updates) {
    const bool remove = update.thread_access_level() == ThreadAccess::NONE;
    if (!linked_into(update.id())) {
      // Taking the thread out of a folder it is not in leaves that folder alone.
      if (remove) continue;
      // A thread filed through this call goes to the same end of the folder as a document made
      // without add_to_end.
      const std::string position =
          NewPositionInFolder(&edit, FolderListEnd(*database_->index(), update.id(), false), false);
      FolderObject* link =
          CreateFolderObject(&edit, update.id(), thread_id, update.thread_access_level());
      if (link == nullptr) continue;
      link->set_position(position);
      // A move marks both of its links, the new one here and the deleted one below.
      link->set_move_context(move);
      if (IsShared(edit.Find<Folder>(update.id(), true))) shared = true;
      continue;
    }
    // Does not stop at the first match, so if several links lead into the folder, all of them are
    // changed.
    for (FolderObject* link : links) {
      if (link->folder_id() != update.id()) continue;
      if (remove) {
        link->set_deleted(true);
        link->set_move_context(move);
        edit.MarkDirty(link, "deleted");
      } else if (link->thread_access_level() != update.thread_access_level()) {
        link->set_thread_access_level(update.thread_access_level());
        edit.MarkDirty(link, "thread_access_level");
      }
    }
  }

  // Goes one way: sharing ends the personal state, and removing members or folders does not bring
  // it back. A thread that was not personal is not marked.
  if (thread->personal() && shared) {
    thread->set_personal(false);
    edit.MarkDirty(thread, "personal");
  }
  return edit.Commit();
}

// Refuses, with nothing created, when the user or the thread is not stored or the thread does not
// permit joining.
bool Handlers::JoinThread(const proto::handlers::JoinThread_Request& request,
                          proto::handlers::JoinThread_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  if (edit.Find<User>(user_id_, false) == nullptr) return false;
  Thread* thread = edit.Find<Thread>(request.thread_id(), true);
  if (thread == nullptr) return false;
  const auto& permits = thread->permits();
  // Looks for JOIN itself. ALL does not stand in for it, so a thread that has ALL alone is
  // refused.
  if (std::find(permits.begin(), permits.end(), proto::access::JOIN) == permits.end()) {
    return false;
  }
  ThreadMember* member = CreateOwnMember(&edit, request.thread_id(), user_id_, clock_->NowMicros());
  member->set_joined_thread(true);
  // Added beside JOIN, not in its place: a thread with {JOIN} ends up with {JOIN, ALL}.
  thread->add_permits(proto::access::ALL);
  edit.MarkDirty(thread, "permits");
  return edit.Commit();
}

}  // namespace syncer
