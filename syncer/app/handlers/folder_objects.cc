// The user's special folders at work: pinning stars an object (a link in the starred or the
// shortcuts folder, maybe inside a collection there), the sidebar shows or hides objects through
// the visibility of their links, and single links are moved, repositioned and removed. Each
// handler checks and builds everything first and then stores it in one write, so a refusal
// leaves the store as it was.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/folders-common.pb.h"
#include "proto/handlers/folder_objects.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/local_edit.h"
#include "syncer/app/handlers/members.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/order.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

constexpr auto kOwn = proto::access::ThreadAccess_Level_OWN;
using Visibility = proto::folders::FolderObjectEnum_Visibility;

// A pin's events name threads and folders apart: "star_thread" / "star_folder" and so on.
std::string PinEvent(const std::string& action, const std::string& object_id) {
  return action + (ID::Type(object_id) == proto::id::THREAD ? "_thread" : "_folder");
}
std::map<std::string, std::string> PinLabels(const std::string& object_id) {
  return {{ID::Type(object_id) == proto::id::THREAD ? "thread_id" : "folder_id", object_id}};
}

// Takes a link out of its folder: without a position it leaves the folder's list.
void DeleteLink(LocalEdit* edit, FolderObject* link) {
  link->set_position("");
  link->set_deleted(true);
  edit->MarkDirty(link, "position");
  edit->MarkDirty(link, "deleted");
}

}  // namespace

bool Handlers::Pin(const proto::handlers::Pin_Request& request,
                   proto::handlers::Pin_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr || user->starred_folder_id().empty() ||
      (request.shortcut() && user->shortcuts_folder_id().empty())) {
    return false;
  }
  const std::string& object_id = request.object_id();
  const bool pin = request.starred();
  if (ID::Type(object_id) == proto::id::THREAD) {
    if (Thread* thread = edit.Find<Thread>(object_id, true)) {
      // The flag only shows the star here; the link below is what the server keeps.
      thread->set_starred(pin);
      edit.MarkChanged(thread);
    }
  }
  std::string target = user->starred_folder_id();
  if (request.has_folder_id()) {
    target = request.folder_id();
  } else if (request.shortcut()) {
    target = user->shortcuts_folder_id();
  }

  // A pin lives in the shortcuts or the starred folder; pinning again moves it.
  std::vector<std::string> list;
  FolderObject* old = FindInFolder(&edit, object_id, user->shortcuts_folder_id(), &list);
  if (old == nullptr) old = FindInFolder(&edit, object_id, user->starred_folder_id(), &list);
  if (old != nullptr) DeleteLink(&edit, old);
  if (!pin) {
    // Nothing to unpin: the call fails, but the thread's star still goes.
    if (old == nullptr) {
      edit.Commit();
      return false;
    }
    metrics_->RecordMetric(PinEvent("unstar", object_id), PinLabels(object_id));
    return edit.Commit();
  }
  FolderObject* link = CreateFolderObject(&edit, target, object_id, kOwn);
  if (link == nullptr) return false;
  // Placed among the old pin's neighbours; a first pin has none and so gets the first key.
  link->set_position(NewPositionInFolder(&edit, list, request.add_to_end()));
  metrics_->RecordMetric(PinEvent("star", object_id), PinLabels(object_id));
  return edit.Commit();
}

bool Handlers::SidebarPin(const proto::handlers::SidebarPin_Request& request,
                          proto::handlers::SidebarPin_Response* /*response*/, Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;
  const bool pin = request.pinned();
  const Visibility wanted = pin ? proto::folders::FolderObjectEnum_Visibility_SHOW
                                : proto::folders::FolderObjectEnum_Visibility_HIDE;
  const std::string& sidebar_id = user->sidebar_folder_id();
  std::vector<std::string> list;
  database_->index()->Read(FolderLinksList(sidebar_id), &list);

  // The sidebar shows a workgroup through the workgroup's folder.
  std::string object_id = request.object_id();
  if (ID::Type(object_id) == proto::id::WORKGROUP) {
    const Workgroup* workgroup = edit.Find<Workgroup>(object_id, true);
    if (workgroup == nullptr || workgroup->folder_id().empty()) return false;
    object_id = workgroup->folder_id();
  }
  metrics_->RecordMetric("sidebar_pin",
                         {{"object_id", object_id}, {"pin", pin ? "true" : "false"}});

  for (const std::string& id : list) {
    FolderObject* link = edit.Find<FolderObject>(id, true);
    if (link == nullptr || link->object_id() != object_id) continue;
    const Visibility was = link->visibility();
    if (was == wanted) return true;
    link->set_visibility(wanted);
    edit.MarkDirty(link, "visibility");
    // What was hidden comes back at the bottom; what showed by itself keeps its place.
    if (pin && (was == proto::folders::FolderObjectEnum_Visibility_HIDE ||
                was == proto::folders::FolderObjectEnum_Visibility_NO_VISIBILITY)) {
      link->set_position(NewPositionInFolder(&edit, list, true));
      edit.MarkDirty(link, "position");
    }
    return edit.Commit();
  }
  // No link yet: also hiding makes one, so that the object stays hidden.
  FolderObject* link = CreateFolderObject(&edit, sidebar_id, object_id, kOwn);
  if (link == nullptr) return false;
  link->set_position(NewPositionInFolder(&edit, list, true));
  link->set_visibility(wanted);
  return edit.Commit();
}

bool Handlers::NuxPinShortcuts(const proto::handlers::NuxPinShortcuts_Request& request,
                               proto::handlers::NuxPinShortcuts_Response* /*response*/,
                               Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr || user->shortcuts_folder_id().empty()) return false;
  const std::set<std::string> wanted(request.object_ids().begin(), request.object_ids().end());
  // Recorded only once everything is built, just before the one write.
  std::vector<std::pair<std::string, std::string>> events;

  // The objects leave the starred folder...
  std::vector<std::string> starred;
  database_->index()->Read(FolderLinksList(user->starred_folder_id()), &starred);
  for (const std::string& id : starred) {
    FolderObject* link = edit.Find<FolderObject>(id, true);
    if (link == nullptr) return false;
    if (!wanted.contains(link->object_id())) continue;
    DeleteLink(&edit, link);
    events.emplace_back("unstar", link->object_id());
  }
  // ...and become shortcuts at the end of the shortcuts folder, in the order asked for.
  const std::string& shortcuts_id = user->shortcuts_folder_id();
  std::string position =
      NewPositionInFolder(&edit, FolderListEnd(*database_->index(), shortcuts_id, true), true);
  for (const std::string& object_id : request.object_ids()) {
    FolderObject* link = CreateFolderObject(&edit, shortcuts_id, object_id, kOwn);
    if (link == nullptr) return false;
    link->set_position(position);
    position = Order::Generate("", position);
    events.emplace_back("shortcut", object_id);
  }
  for (const auto& [action, object_id] : events) {
    metrics_->RecordMetric(PinEvent(action, object_id), PinLabels(object_id));
  }
  return edit.Commit();
}

bool Handlers::UpdateFolder(const proto::handlers::UpdateFolder_Request& request,
                            proto::handlers::UpdateFolder_Response* /*response*/,
                            Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  Folder* folder = edit.Find<Folder>(request.folder_id(), true);
  if (folder == nullptr) return false;
  // Written also when the request changes nothing.
  edit.MarkChanged(folder);
  if (request.has_title()) {
    if (request.title().empty()) {
      folder->clear_title();
    } else {
      folder->set_title(request.title());
    }
    edit.MarkDirty(folder, "title");
  }
  if (request.has_notification_level()) {
    folder->set_notification_level(request.notification_level());
    edit.MarkDirty(folder, "notification_level");
  }
  if (request.has_notification_settings()) {
    const proto::users::NotificationSettings& asked = request.notification_settings();
    proto::users::NotificationSettings* settings = folder->mutable_notification_settings();
    if (asked.has_mobile_settings()) settings->set_mobile_settings(asked.mobile_settings());
    if (asked.has_desktop_settings()) settings->set_desktop_settings(asked.desktop_settings());
    if (asked.has_show_in_inbox()) settings->set_show_in_inbox(asked.show_in_inbox());
    edit.MarkDirty(folder, "notification_settings");
  }
  if (request.has_color()) {
    folder->set_color(request.color());
    edit.MarkDirty(folder, "color");
  }
  if (request.has_inherit_mode()) {
    folder->set_inherit_mode(request.inherit_mode());
    edit.MarkDirty(folder, "inherit_mode");
    // A folder that stops inheriting its members keeps the user who changed it.
    if (request.inherit_mode() == proto::folders::FolderEnum_InheritMode_RESET) {
      CreateFolderMember(&edit, folder->id(), user_id_, clock_->NowMicros());
    }
  }
  return edit.Commit();
}

bool Handlers::MoveFolderObject(const proto::handlers::MoveFolderObject_Request& request,
                                proto::handlers::MoveFolderObject_Response* /*response*/,
                                Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  FolderObject* link = edit.Find<FolderObject>(request.folder_object_id(), true);
  if (link == nullptr) return false;
  const std::string& target_id = request.new_folder_id();
  if (ID::Type(target_id) != proto::id::FOLDER) {
    LOG(ERROR) << "A folder object can only move into a folder, not into '" << target_id << "'";
    return false;
  }
  if (target_id == link->folder_id()) return true;
  const User* user = edit.Find<User>(user_id_, false);
  if (user == nullptr) return false;

  Folder* moved = nullptr;
  if (link->object_type() == proto::folders::FolderObjectEnum_Type_FOLDER) {
    moved = edit.Find<Folder>(link->object_id(), true);
    if (moved == nullptr) return false;
    // Into itself or below itself would cut the folder and its subtree off from the rest. Up
    // from the target through the parents, each folder once, so that stored loops end.
    std::set<std::string> visited;
    for (std::string id = target_id; visited.insert(id).second;) {
      const Folder* folder = edit.Find<Folder>(id, true);
      // One working copy a record: the moved folder is met under either of its ids.
      if (id == link->object_id() || (folder != nullptr && folder == moved)) {
        LOG(ERROR) << "Folder " << moved->id() << " cannot move into itself or below itself";
        return false;
      }
      if (folder == nullptr || !folder->has_parent_id()) break;
      visited.insert(folder->id());
      id = folder->parent_id();
    }
  }

  const std::string old_folder_id = link->folder_id();
  link->set_deleted(true);
  edit.MarkDirty(link, "deleted");

  std::vector<std::string> list;
  database_->index()->Read(FolderLinksList(target_id), &list);
  const bool already_there = std::any_of(list.begin(), list.end(), [&](const std::string& id) {
    const FolderObject* other = edit.Find<FolderObject>(id, false);
    return other != nullptr && other != link && other->object_id() == link->object_id();
  });
  if (!already_there) {
    FolderObject* placed = CreateFolderObject(&edit, target_id, link->object_id(), kOwn);
    if (placed == nullptr) return false;
    placed->set_position(NewPositionInFolder(&edit, list, request.add_to_end()));
  }

  // A folder moved out of its parent (or off the desktop, which shows the personal folder's
  // contents) gets the target as its parent.
  if (moved != nullptr &&
      (moved->parent_id() == old_folder_id || (moved->parent_id() == user->desktop_folder_id() &&
                                               old_folder_id == user->personal_folder_id()))) {
    moved->set_parent_id(target_id);
    edit.MarkDirty(moved, "parent_id");
  }
  return edit.Commit();
}

bool Handlers::UpdateFolderObject(const proto::handlers::UpdateFolderObject_Request& request,
                                  proto::handlers::UpdateFolderObject_Response* /*response*/,
                                  Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  FolderObject* link = edit.Find<FolderObject>(request.folder_object_id(), true);
  if (link == nullptr) return false;
  // Written also when the request changes nothing.
  edit.MarkChanged(link);
  if (request.has_position()) {
    link->set_position(request.position());
    edit.MarkDirty(link, "position");
  }
  return edit.Commit();
}

bool Handlers::DeleteFolderObject(const proto::handlers::DeleteFolderObject_Request& request,
                                  proto::handlers::DeleteFolderObject_Response* /*response*/,
                                  Changes* changes) {
  LocalEdit edit(database_->storage(), changes);
  FolderObject* link = edit.Find<FolderObject>(request.folder_object_id(), true);
  if (link == nullptr) return false;
  const Folder* folder = edit.Find<Folder>(link->folder_id(), true);
  if (folder == nullptr) return false;
  // The special folders of pins, the sidebar and workgroups are changed by their own handlers.
  switch (folder->folder_class()) {
    case proto::folders::FolderEnum_Class_STANDARD:
    case proto::folders::FolderEnum_Class_DESKTOP:
    case proto::folders::FolderEnum_Class_ARCHIVE:
    case proto::folders::FolderEnum_Class_PERSONAL:
    case proto::folders::FolderEnum_Class_COLLECTION:
      break;
    default:
      return false;
  }
  DeleteLink(&edit, link);
  return edit.Commit();
}

}  // namespace syncer
