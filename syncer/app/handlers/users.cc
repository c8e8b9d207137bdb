// The handlers that change the signed-in user's own records: the two user updates and the visit
// that heads the recent items of the user's sidebar. All are local edits.

#include <string>

#include "proto/affinity.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/users.pb.h"
#include "proto/sidebar.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/user_record.h"
#include "syncer/core/base/id.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace handlers {

std::span<const HandlerEntry> UserHandlers() {
  // Static storage keeps the array alive after the return, which the returned span relies on.
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::UpdateUser>(proto::handlers::UPDATE_USER),
      Entry<&Handlers::UpdateUserLimited>(proto::handlers::UPDATE_USER_LIMITED),
      Entry<&Handlers::RecordObjectVisit>(proto::handlers::RECORD_OBJECT_VISIT),
  };
  return kEntries;
}

}  // namespace handlers

namespace {

// The notification settings the interface may change; whether chats show in the inbox and the
// broadcast mute are the server's to set.
void CopyNotificationSettings(const proto::users::NotificationSettings& from,
                              proto::users::NotificationSettings* to) {
  // Each setting is copied only when present, so a request that carries one of the four leaves the
  // other three as stored.
  if (from.has_mobile_settings()) to->set_mobile_settings(from.mobile_settings());
  if (from.has_desktop_settings()) to->set_desktop_settings(from.desktop_settings());
  if (from.has_mobile_chat_settings()) to->set_mobile_chat_settings(from.mobile_chat_settings());
  if (from.has_desktop_chat_settings()) {
    to->set_desktop_chat_settings(from.desktop_chat_settings());
  }
}

}  // namespace

// Edits a working copy of the user in one LocalEdit: first the fields shared with
// UpdateUserLimited, then those only this request carries. A field is applied when the request has
// it, and its name is then passed to MarkDirty. A missing user ends the call before anything is
// changed; otherwise the result is that of Commit.
bool Handlers::UpdateUser(const proto::handlers::UpdateUser_Request& request,
                          proto::handlers::UpdateUser_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  User* user = edit.Find<User>(user_id_, true);
  if (user == nullptr) return false;
  // This runs before any field is looked at, so a request with no fields set still marks the user
  // changed and reaches Commit, with no field marked dirty.
  edit.MarkChanged(user);
  UpdateUserRecord(request, &edit, user);
  if (request.has_notification_settings()) {
    CopyNotificationSettings(request.notification_settings(),
                             user->mutable_notification_settings());
    edit.MarkDirty(user, "notification_settings");
  }
  // The message is replaced as a whole, unlike the notification settings above: a subfield the
  // request leaves out is also gone from the user. The same holds for the other messages assigned
  // below, from user_preferences to elements_explorer_seen_config_ids.
  if (request.has_local_document_snapshots_request()) {
    *user->mutable_local_document_snapshots_request() = request.local_document_snapshots_request();
    edit.MarkDirty(user, "local_document_snapshots_request");
  }
  if (request.has_country()) {
    user->set_country(request.country());
    edit.MarkDirty(user, "country");
  }
  if (request.has_language()) {
    user->set_language(request.language());
    edit.MarkDirty(user, "language");
  }
  if (request.has_digest_emails_enabled()) {
    user->set_digest_emails_enabled(request.digest_emails_enabled());
    edit.MarkDirty(user, "digest_emails_enabled");
  }
  if (request.has_signal_emails_enabled()) {
    user->set_signal_emails_enabled(request.signal_emails_enabled());
    edit.MarkDirty(user, "signal_emails_enabled");
  }
  // The request names one address and the wanted flag. Only the first stored email with that
  // address is considered, an unknown address adds nothing, and a flag that already has the wanted
  // value does not mark the emails dirty.
  if (request.has_email_notifications()) {
    const proto::users::Email& wanted = request.email_notifications();
    for (proto::users::Email& email : *user->mutable_emails()) {
      if (email.address() != wanted.address()) continue;
      if (email.send_notifications() != wanted.send_notifications()) {
        email.set_send_notifications(wanted.send_notifications());
        edit.MarkDirty(user, "emails");
      }
      break;
    }
  }
  // Marked dirty only on a real change, whereas country and language above are marked whenever the
  // request has them, even with the value already stored.
  if (request.has_gender() && request.gender() != user->gender()) {
    user->set_gender(request.gender());
    edit.MarkDirty(user, "gender");
  }
  if (request.has_removed_unverified_email()) {
    auto* unverified = user->mutable_unverified_emails();
    for (int i = 0; i < unverified->size(); ++i) {
      if (unverified->Get(i).address() != request.removed_unverified_email().address()) continue;
      // Erasing shifts the later emails down by one and shrinks the list; the break below ends the
      // loop before the index is used again. If no address matches, nothing is erased or marked
      // dirty.
      unverified->erase(unverified->begin() + i);
      edit.MarkDirty(user, "unverified_emails");
      break;
    }
  }
  // A repeated field cannot tell "absent" from "empty", so the size decides: an empty list leaves
  // the stored pictures alone, and a non-empty one replaces them all.
  if (request.pictures_size() > 0) {
    *user->mutable_pictures() = request.pictures();
    edit.MarkDirty(user, "pictures");
  }
  if (request.has_user_preferences()) {
    *user->mutable_user_preferences() = request.user_preferences();
    edit.MarkDirty(user, "user_preferences");
  }
  if (request.has_incentives()) {
    *user->mutable_incentives() = request.incentives();
    edit.MarkDirty(user, "incentives");
  }
  if (request.has_control_flow_states()) {
    *user->mutable_control_flow_states() = request.control_flow_states();
    edit.MarkDirty(user, "control_flow_states");
  }
  if (request.has_user_progress()) {
    *user->mutable_user_progress() = request.user_progress();
    edit.MarkDirty(user, "user_progress");
  }
  if (request.has_surveys_progress()) {
    *user->mutable_surveys_progress() = request.surveys_progress();
    edit.MarkDirty(user, "surveys_progress");
  }
  if (request.has_terms_update_status()) {
    *user->mutable_terms_update_status() = request.terms_update_status();
    edit.MarkDirty(user, "terms_update_status");
  }
  // The ids come wrapped in a message, which does have presence, so a request can clear them by
  // sending the message empty.
  if (request.has_elements_explorer_seen_config_ids()) {
    *user->mutable_elements_explorer_seen_config_ids() =
        request.elements_explorer_seen_config_ids();
    edit.MarkDirty(user, "elements_explorer_seen_config_ids");
  }
  if (request.has_tasks_hide_usec()) {
    user->set_tasks_hide_usec(request.tasks_hide_usec());
    edit.MarkDirty(user, "tasks_hide_usec");
  }
  // Replaces the whole list and drops empty ids, which also gives a way to clear it: a list
  // holding just one empty id passes the size test, clears the stored ids and adds none. For
  // example, "a", "", "b" stores "a", "b", while a list of no ids changes nothing.
  if (request.personal_task_thread_ids_size() > 0) {
    user->clear_personal_task_thread_ids();
    for (const std::string& id : request.personal_task_thread_ids()) {
      if (!id.empty()) user->add_personal_task_thread_ids(id);
    }
    edit.MarkDirty(user, "personal_task_thread_ids");
  }
  if (request.has_snake_high_score()) {
    user->set_snake_high_score(request.snake_high_score());
    edit.MarkDirty(user, "snake_high_score");
  }
  if (request.has_banner_dismissed_sequence()) {
    user->set_banner_dismissed_sequence(request.banner_dismissed_sequence());
    edit.MarkDirty(user, "banner_dismissed_sequence");
  }
  return edit.Commit();
}

// Follows the same steps as UpdateUser, with the shared fields applied by the same template, but
// the picker tab is the only field it adds. A field that both requests should carry belongs in
// UpdateUserRecord, which needs it under the same name in both.
bool Handlers::UpdateUserLimited(const proto::handlers::UpdateUserLimited_Request& request,
                                 proto::handlers::UpdateUserLimited_Response* /*response*/,
                                 Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  User* user = edit.Find<User>(user_id_, true);
  if (user == nullptr) return false;
  edit.MarkChanged(user);
  UpdateUserRecord(request, &edit, user);
  if (request.has_selected_slide_layout_picker_tab_id()) {
    user->set_selected_slide_layout_picker_tab_id(request.selected_slide_layout_picker_tab_id());
    edit.MarkDirty(user, "selected_slide_layout_picker_tab_id");
  }
  return edit.Commit();
}

// Puts the visited object at the head of the sidebar's recent items and drops its earlier entries,
// so it is listed once. With A, B, C stored, a visit to B gives B, A, C; a visit to D gives D, A,
// B, C, as the list is not shortened here.
bool Handlers::RecordObjectVisit(const proto::handlers::RecordObjectVisit_Request& request,
                                 proto::handlers::RecordObjectVisit_Response* /*response*/,
                                 Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  // The user is only read, for the id of the sidebar folder, so this lookup passes false and takes
  // a const pointer; the sidebar, which is edited, is looked up with true.
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;
  proto::affinity::ObjectType object_type;
  // The object type is derived from the id itself. An id of another type fails the call here,
  // before the sidebar lookup, so it returns false even for a user without a sidebar.
  switch (ID::Type(request.object_id())) {
    case proto::id::THREAD:
      object_type = proto::affinity::THREAD;
      break;
    case proto::id::FOLDER:
      object_type = proto::affinity::FOLDER;
      break;
    default:
      return false;
  }
  // Without a sidebar there is nothing to keep the visit in; the call is still answered.
  Folder* sidebar = edit.Find<Folder>(user->sidebar_folder_id(), true);
  if (sidebar == nullptr) return true;
  proto::sidebar::SidebarData* generated = sidebar->mutable_generated_sidebar();
  // The new list is built apart from the stored one, with the visited item added first, so that
  // the remaining items follow it in their old order.
  google::protobuf::RepeatedPtrField<proto::sidebar::SidebarItem> items;
  proto::sidebar::SidebarItem* visited = items.Add();
  visited->set_object_id(request.object_id());
  visited->set_priority(request.priority());
  visited->set_object_type(object_type);
  for (proto::sidebar::SidebarItem& item : *generated->mutable_recent_items()) {
    // The id is compared before the item is moved from. Moved items leave unspecified contents
    // behind in the old list, so it must not be read between this loop and the swap.
    if (item.object_id() != request.object_id()) items.Add(std::move(item));
  }
  // After the swap the old list, with its moved-from items, belongs to the local variable and is
  // freed on return.
  generated->mutable_recent_items()->Swap(&items);
  // The generated sidebar is the server's; the visit changes the local view only.
  edit.MarkChanged(sidebar);
  return edit.Commit();
}

}  // namespace syncer
