// Changes to threads and documents that exist already: their settings, their deletion, a
// checklist tick, the user's task changes, and whether a root can be opened from the local copy.
// Each change is one local edit; a deletion also takes the thread out of its folders.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers/spreadsheets.pb.h"
#include "proto/handlers/threads.pb.h"
#include "proto/syncer.pb.h"
#include "proto/threads-common.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using proto::access::LinkSettings;
using proto::access::Mode;

// The length of the id that ties a deleted document's thread to its links and its trash entry.
constexpr size_t kDeletionIdLength = 12;

// The document `id` and the thread that holds it, both taken into `edit`; false when either is
// not stored.
bool FindDocumentAndThread(LocalEdit* edit, const std::string& id, Document** document,
                           Thread** thread) {
  *document = edit->Find<Document>(id, true);
  // Stops before the thread lookup, which needs the document's thread_id. On this path *thread is
  // left as the caller set it, so callers start both pointers at null and use neither after a
  // false.
  if (*document == nullptr) return false;
  *thread = edit->Find<Thread>((*document)->thread_id(), true);
  return *thread != nullptr;
}

}  // namespace

// Applies the fields that the request carries to one working copy of the thread, and to the user's
// membership for notifications, then commits once at the end. Every refusal returns before Commit,
// so a request that is refused halfway leaves the stored thread as it was.
bool Handlers::UpdateThread(const proto::handlers::UpdateThread_Request& request,
                            proto::handlers::UpdateThread_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Thread* thread = edit.Find<Thread>(request.thread_id(), true);
  if (thread == nullptr) return false;
  // The thread is written whatever the request holds, and first.
  edit.MarkChanged(thread);
  ThreadMember* member = nullptr;
  // The membership is looked up only for notification changes, so somebody without a membership
  // record can still change a title or a link. The later notification blocks rely on this
  // condition: whenever they run, member is not null.
  if (request.has_notification_level() || request.has_notification_settings()) {
    member = FindThreadMember(&edit, thread->id(), user_id_);
    if (member == nullptr) return false;
  }

  if (request.has_notification_level()) {
    member->set_notification_level(request.notification_level());
    edit.MarkDirty(member, "notification_level");
    // The thread carries its own copy of the level. Both records are marked, so the two must be
    // set together or they drift apart.
    thread->set_notification_level(request.notification_level());
    edit.MarkDirty(thread, "notification_level");
  }

  // The editor link has no view settings and no access requests of its own.
  const bool editor_link = request.link_type() == LinkSettings::EDITOR_LINK;
  // Checked before any link field is touched. Discoverable is not part of the check, and is
  // written to the ordinary link settings whatever the link type.
  if (editor_link && (request.has_view_settings() || request.has_enable_request_access())) {
    return false;
  }
  // The mutable accessor creates the link settings if the thread has none, even for a request that
  // only changes the title. That alone does not mark the field dirty.
  LinkSettings* link_settings = thread->mutable_link_settings();
  // Only the link mode block below writes through target. View settings, access requests and
  // discoverability go to link_settings directly.
  LinkSettings* target = editor_link ? thread->mutable_edit_link_settings() : link_settings;
  // A copy rather than a reference, so that the test for earlier view settings sees the link as it
  // was before this request.
  const LinkSettings previous = *target;
  if (request.has_link_mode()) {
    const Mode mode = request.link_mode();
    // Turning the link off unsets the four access fields but leaves any view settings in place. A
    // later switch to VIEW then finds them and does not put the defaults over them.
    if (mode == proto::access::NONE) {
      target->clear_allow_guests();
      target->clear_guest_mode();
      target->clear_workgroup_mode();
      target->clear_workgroup_id();
    } else if (request.allow_guests()) {
      // Guest access and workgroup access exclude each other, so this branch clears the workgroup
      // fields. VIEW with allow_guests ends as allow_guests true, guest_mode VIEW and no
      // workgroup.
      target->set_allow_guests(true);
      target->set_guest_mode(mode);
      target->clear_workgroup_mode();
      target->clear_workgroup_id();
    } else {
      // Without guests the mode has to apply to some workgroup, so a request that names none is
      // refused, even if the link already holds a workgroup id.
      if (!request.has_workgroup_id()) return false;
      // Guest access is set to an explicit NONE and false here, not cleared as in the branch that
      // turns the link off.
      target->set_guest_mode(proto::access::NONE);
      target->set_allow_guests(false);
      target->set_workgroup_mode(mode);
      target->set_workgroup_id(request.workgroup_id());
    }
    // Defaults are filled in only for VIEW, and only if neither the request nor the earlier link
    // has view settings. EDIT never gets them here.
    if (mode == proto::access::VIEW && !request.has_view_settings() &&
        !previous.has_view_settings()) {
      // An editor link cannot be given view settings, so there is nothing to fall back on and the
      // request fails. Past this line, target is the ordinary link settings.
      if (editor_link) return false;
      // What a reader of a link sees when nobody chose otherwise.
      LinkSettings::ViewSettings* view = target->mutable_view_settings();
      view->set_show_conversation(false);
      view->set_show_diffs(true);
      view->set_allow_messages(true);
      view->set_allow_comments(true);
    }
    // A thread that is opened to guests or a workgroup stops being personal. Turning the link off
    // does not make it personal again.
    if (thread->personal() && mode != proto::access::NONE) {
      thread->set_personal(false);
      edit.MarkDirty(thread, "personal");
    }
    // The field name has to follow the same choice as target, or the mark would name settings that
    // did not change.
    edit.MarkDirty(thread, editor_link ? "edit_link_settings" : "link_settings");
  }
  // Replaces the view settings as a whole; fields that the request leaves out do not survive. The
  // defaults above cannot interfere, as they are skipped when the request has view settings.
  if (request.has_view_settings()) {
    *link_settings->mutable_view_settings() = request.view_settings();
    edit.MarkDirty(thread, "link_settings");
  }
  if (request.has_enable_request_access()) {
    link_settings->set_enable_request_access(request.enable_request_access());
    edit.MarkDirty(thread, "link_settings");
  }
  if (request.has_discoverable()) {
    link_settings->set_discoverable(request.discoverable());
    edit.MarkDirty(thread, "link_settings");
  }

  if (request.has_title()) {
    thread->set_title(request.title());
    edit.MarkDirty(thread, "title");
    // The inbox record keeps a second copy of the title. It is written along with the thread and
    // has no dirty mark of its own.
    thread->mutable_inbox_record()->set_effective_title(request.title());
  }
  if (request.has_notification_settings()) {
    // Only the settings the request carries change; the member keeps the others.
    member->mutable_notification_settings()->MergeFrom(request.notification_settings());
    edit.MarkDirty(member, "notification_settings");
    *thread->mutable_notification_settings() = member->notification_settings();
    // The thread receives the merged result, not the request's settings. If the member has desktop
    // settings and the request only sets show_in_inbox, the thread ends up with both.
    edit.MarkDirty(thread, "notification_settings");
  }
  // A non-empty list replaces the stored one. An empty list cannot be told from an absent one, so
  // it leaves the stored updates alone.
  if (request.thread_updates_size() > 0) {
    *thread->mutable_thread_updates() = request.thread_updates();
    edit.MarkDirty(thread, "thread_updates");
  }
  if (request.has_removed_thread_update()) {
    // Entries have no id to compare, so two count as equal when their serialized bytes are equal.
    // The partial form also accepts messages with unset required fields. Removal runs after the
    // replacement above and so works on the new list.
    const std::string removed = request.removed_thread_update().SerializePartialAsString();
    auto* updates = thread->mutable_thread_updates();
    for (int i = 0; i < updates->size(); ++i) {
      if (updates->Get(i).SerializePartialAsString() != removed) continue;
      // Only the first match goes, and the loop ends at once because erasing shifts the entries
      // behind it. With no match the field is not marked, yet the request still succeeds.
      updates->erase(updates->begin() + i);
      edit.MarkDirty(thread, "thread_updates");
      break;
    }
  }
  return edit.Commit();
}

// Copies each field that the request carries into the document and marks it by name. Presence
// decides, not the value, so a request that carries false switches a setting off.
bool Handlers::UpdateDocument(const proto::handlers::UpdateDocument_Request& request,
                              proto::handlers::UpdateDocument_Response* response,
                              Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Document* document = nullptr;
  Thread* thread = nullptr;
  if (!FindDocumentAndThread(&edit, request.document_id(), &document, &thread)) return false;
  // The document is written even if no field below applies. The thread is written only when one of
  // its inbox copies changes.
  edit.MarkChanged(document);

  // The inbox shows the document's title and kind; those copies are the thread's own.
  if (request.has_miniapp_mode()) {
    *document->mutable_miniapp_mode() = request.miniapp_mode();
    edit.MarkDirty(document, "miniapp_mode");
    thread->mutable_inbox_record()->set_miniapp_mode_type(request.miniapp_mode().type());
    // MarkChanged has the thread written without adding to its dirty fields, since only the inbox
    // copy differs. Title and kind may both come in one request; they land in the same working
    // copy.
    edit.MarkChanged(thread);
  }
  if (request.has_theme()) {
    *document->mutable_theme() = request.theme();
    edit.MarkDirty(document, "theme");
  }
  if (request.has_title()) {
    document->set_title(request.title());
    edit.MarkDirty(document, "title");
    thread->mutable_inbox_record()->set_effective_title(request.title());
    edit.MarkChanged(thread);
  }
  if (request.has_local_time_offset()) {
    document->set_local_time_offset(request.local_time_offset());
    edit.MarkDirty(document, "local_time_offset");
  }
  if (request.has_saving_enabled()) {
    document->set_saving_enabled(request.saving_enabled());
    edit.MarkDirty(document, "saving_enabled");
  }
  if (request.has_show_outline()) {
    document->set_show_outline(request.show_outline());
    edit.MarkDirty(document, "show_outline");
  }
  if (request.has_show_page_dividers()) {
    document->set_show_page_dividers(request.show_page_dividers());
    edit.MarkDirty(document, "show_page_dividers");
  }
  if (request.has_print_options()) {
    *document->mutable_print_options() = request.print_options();
    edit.MarkDirty(document, "print_options");
  }
  if (request.has_local_time_offset_updated_sec()) {
    document->set_local_time_offset_updated_sec(request.local_time_offset_updated_sec());
    edit.MarkDirty(document, "local_time_offset_updated_sec");
  }
  if (request.has_disable_edits_state()) {
    *document->mutable_disable_edits_state() = request.disable_edits_state();
    edit.MarkDirty(document, "disable_edits_state");
  }
  // This field, like the two other compared ones below, is marked only on a real difference. An
  // unset field reads as its default, so sending the default value to a fresh document marks
  // nothing.
  if (request.has_country_code() && request.country_code() != document->country_code()) {
    document->set_country_code(request.country_code());
    edit.MarkDirty(document, "country_code");
  }
  if (request.has_country_code_ever_changed() &&
      request.country_code_ever_changed() != document->country_code_ever_changed()) {
    document->set_country_code_ever_changed(request.country_code_ever_changed());
    edit.MarkDirty(document, "country_code_ever_changed");
  }
  if (request.has_mark_as_template_state()) {
    *document->mutable_mark_as_template_state() = request.mark_as_template_state();
    edit.MarkDirty(document, "mark_as_template_state");
  }
  if (request.has_copy_cells_status() &&
      request.copy_cells_status() != document->copy_cells_status()) {
    document->set_copy_cells_status(request.copy_cells_status());
    edit.MarkDirty(document, "copy_cells_status");
  }
  return edit.Commit();
}

// Works in two stages on one edit: the thread's deletion is committed first, then its folder links
// are removed and the trash entry and sidebar are written. The thread's working copy is still read
// after the first commit.
bool Handlers::DeleteThread(const proto::handlers::DeleteThread_Request& request,
                            proto::handlers::DeleteThread_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Thread* thread = edit.Find<Thread>(request.thread_id(), true);
  if (thread == nullptr) return false;
  thread->set_deleted(true);
  // A document's thread is restorable from the trash; the id ties its links to the trash entry.
  thread->set_deletion_id(
      thread->document_id().empty() ? "" : ID::RandomHex128().substr(0, kDeletionIdLength));
  // Only the deleted flag is marked; the deletion id is stored alongside it. A thread without a
  // document gets an id that is set but empty, which below means no trash entry.
  edit.MarkDirty(thread, "deleted");
  const std::string deletion_id = thread->deletion_id();
  metrics_->RecordMetric("delete_thread", {{"thread_id", thread->id()}});
  if (!edit.Commit()) return false;
  // A link may list the thread under the id in the request or under the stored one, for instance a
  // temporary id and its server id, so both are handed over. A failure here returns false after
  // the deletion itself was committed.
  if (!RemoveFromFolders(&edit, LinkedIds(request.thread_id(), *thread), deletion_id)) {
    return false;
  }

  const User* user = edit.Find<User>(user_id_, true);
  // A missing user record or trash folder is no error: the thread is deleted all the same, just
  // without a trash entry.
  if (!deletion_id.empty() && user != nullptr && !user->trash_folder_id().empty()) {
    const std::string& trash_id = user->trash_folder_id();
    // Places the entry ahead of those already in the trash, so that the latest deletion is listed
    // first.
    const std::string position =
        NewPositionInFolder(&edit, FolderListEnd(*database_->index(), trash_id, false), false);
    FolderObject* link =
        CreateFolderObject(&edit, trash_id, thread->id(), proto::access::ThreadAccess::OWN);
    if (link != nullptr) {
      // The same id as on the thread and its removed links, which is what lets the three be
      // matched up.
      link->set_deletion_id(deletion_id);
      link->set_position(position);
    }
  }
  if (thread->thread_class() == proto::threads::ThreadEnum::CHANNEL && user != nullptr &&
      !user->sidebar_folder_id().empty()) {
    // Written again as it is, so that the interface redraws the sidebar without the channel.
    if (Folder* sidebar = edit.Find<Folder>(user->sidebar_folder_id(), true)) {
      edit.MarkChanged(sidebar);
    }
  }
  // Commits what was added since the first commit, such as the trash entry and the sidebar.
  return edit.Commit();
}

// Flags the document as deleted and unlinks it from its thread, which itself is not flagged. No
// trash entry is made.
bool Handlers::DeleteDocument(const proto::handlers::DeleteDocument_Request& request,
                              proto::handlers::DeleteDocument_Response* response,
                              Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Document* document = nullptr;
  Thread* thread = nullptr;
  if (!FindDocumentAndThread(&edit, request.document_id(), &document, &thread)) return false;
  document->set_deleted(true);
  edit.MarkDirty(document, "deleted");
  // The thread stays, without its document.
  thread->clear_document_id();
  edit.MarkDirty(thread, "document_id");
  metrics_->RecordMetric("delete_document",
                         {{"document_id", document->id()}, {"thread_id", thread->id()}});
  if (!edit.Commit()) return false;
  // The document still holds its thread_id, as only the thread's side of the pair was cleared. The
  // empty deletion id leaves the removed links without one.
  return RemoveFromFolders(&edit, LinkedIds(document->thread_id(), *thread), "");
}

bool Handlers::ToggleSectionCheckedState(
    const proto::handlers::ToggleSectionCheckedState_Request& request,
    proto::handlers::ToggleSectionCheckedState_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Section* section = edit.Find<Section>(request.section_id(), true);
  if (section == nullptr) return false;
  // An explicit value wins; otherwise the stored state is flipped. A section that was never ticked
  // reads as false, so its first toggle gives true.
  const bool checked = request.has_checked() ? request.checked() : !section->attributes().checked();
  section->mutable_attributes()->set_checked(checked);
  section->set_updated_usec(clock_->NowMicros());
  // Marked even when the new state equals the old one. The new update time is stored with it but
  // not marked separately.
  edit.MarkDirty(section, "attributes");
  return edit.Commit();
}

// Merges the request's changes into the list on the user's record: a known task id is updated in
// place, an unknown one is appended.
bool Handlers::UpdateTasks(const proto::handlers::UpdateTasks_Request& request,
                           proto::handlers::UpdateTasks_Response* response, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  User* user = edit.Find<User>(user_id_, true);
  if (user == nullptr) return false;
  // The entries as stored before this request; of two with one task id, the later.
  std::map<std::string, int> stored;
  // Indexes remain valid during the loop below because entries are only appended, never removed or
  // moved.
  for (int i = 0; i < user->task_changes_size(); ++i) stored[user->task_changes(i).task_id()] = i;
  for (const auto& change : request.task_changes()) {
    const auto it = stored.find(change.task_id());
    User_TaskChange* entry =
        it != stored.end() ? user->mutable_task_changes(it->second) : user->add_task_changes();
    entry->set_task_id(change.task_id());
    // Fields that the change leaves out keep their stored value. An entry that is pinned and then
    // receives only hidden ends up with both.
    if (change.has_pinned()) entry->set_pinned(change.pinned());
    if (change.has_hidden()) entry->set_hidden(change.hidden());
  }
  // Marked without looking at the request, so an empty one also marks the field.
  edit.MarkDirty(user, "task_changes");
  return edit.Commit();
}

// Starts from whether the root is checksummed and then corrects that by kind of id. It only reads:
// the answer goes into the response, and the return value is true even when the thread could not
// be read.
bool Handlers::IsSafeToOpen(const proto::handlers::IsSafeToOpen_Request& request,
                            proto::handlers::IsSafeToOpen_Response* response, Changes* changes) {
  const std::string& root_id = request.object_id();
  bool safe = database_->checksum()->IsRootIdChecksummed(root_id);
  if (ID::IsTempId(root_id)) {
    // Made here: everything the root has is local.
    safe = true;
  } else if (ID::Type(root_id) == proto::id::THREAD) {
    Thread thread;
    const ReadResult read = database_->storage()->reader().Lookup(root_id, &thread, true);
    // A thread that could not be read may have a document without a single stored section.
    if (read == ReadResult::kFailed) safe = false;
    // A thread that is simply not stored falls through both tests and keeps the checksum's answer.
    if (read == ReadResult::kFound) {
      // A guest thread can be opened whether or not it is checksummed, and its sections are not
      // looked at.
      if (thread.is_guest()) {
        safe = true;
      } else if (!thread.document_id().empty()) {
        // A document without a single stored section would open blank.
        safe = safe && database_->index()->HasEntries("Section/" + thread.document_id());
      }
    }
  }
  response->set_is_safe(safe);
  return true;
}

}  // namespace syncer
