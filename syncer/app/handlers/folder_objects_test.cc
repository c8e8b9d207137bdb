// Pins, the sidebar, folder settings and single links, called as the interface calls them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/handlers/folder_objects.pb.h"
#include "proto/handlers/folders.pb.h"
#include "syncer/app/handlers/folder_test_support.h"

namespace syncer::handlers_test {
namespace {

using proto::folders::FolderEnum_Class_COLLECTION;
using proto::folders::FolderEnum_Class_STANDARD;
using proto::folders::FolderEnum_Type_PRIVATE;
using Visibility = proto::folders::FolderObjectEnum_Visibility;
using proto::folders::FolderObjectEnum_Visibility_AUTO_SHOW;
using proto::folders::FolderObjectEnum_Visibility_HIDE;
using proto::folders::FolderObjectEnum_Visibility_SHOW;

// Calls the handlers for pins, the sidebar, shortcuts, folder settings and single links, and
// checks the links they leave behind. Put helpers store the starting records, a request goes
// through Run, and Stored, Links and LinksOf read the result. Positions are strings in which a
// greater key stands higher in the folder, so "m" is above "c" and the bottom has the smallest
// key. Dirty numbers are compared in the order the handler marked them: 9 is the position, 3 the
// deleted flag and 10 the visibility.
class FolderObjectsTest : public FolderTest {
 protected:
  // Sets neither a folder nor the shortcut flag, so a new pin goes to the starred folder.
  bool Pin(const std::string& object_id, bool pin) {
    proto::handlers::Pin_Request request;
    request.set_object_id(object_id);
    request.set_starred(pin);
    return Run(proto::handlers::PIN, request);
  }

  bool SidebarPin(const std::string& object_id, bool pin) {
    proto::handlers::SidebarPin_Request request;
    request.set_object_id(object_id);
    request.set_pinned(pin);
    return Run(proto::handlers::SIDEBAR_PIN, request);
  }

  // Leaves add_to_end unset, so the moved link goes to the top of the target.
  bool Move(const std::string& link_id, const std::string& target_id) {
    proto::handlers::MoveFolderObject_Request request;
    request.set_folder_object_id(link_id);
    request.set_new_folder_id(target_id);
    return Run(proto::handlers::MOVE_FOLDER_OBJECT, request);
  }

  // Only the id is set: the thread starts without a star and without dirty fields.
  Thread PutThread() {
    Thread thread;
    thread.set_id(NewId(proto::id::THREAD));
    Put(thread);
    return thread;
  }

  // The links that place the object in the folder, listed or not.
  std::vector<FolderObject> LinksOf(const std::string& object_id, const std::string& folder_id) {
    // Goes through the index by object and then filters by folder, so links without a position are
    // found too. Deleted links are no longer in that index, which is why the tests can count on
    // one link after a pin has been replaced.
    std::vector<FolderObject> links;
    for (const std::string& id : List("FolderObject/object/" + object_id)) {
      const FolderObject link = Stored<FolderObject>(id);
      if (link.folder_id() == folder_id) links.push_back(link);
    }
    return links;
  }
};

TEST_F(FolderObjectsTest, PinsAThreadAndPinningAgainMovesThePin) {
  const Thread thread = PutThread();
  const std::string starred = user_.starred_folder_id();
  // Another pin is already in the folder at "m". The first pin of the thread must ignore it and
  // still get the first key, because only an old pin's neighbours are used for placing.
  PutLink(starred, NewId(proto::id::THREAD), "m");
  ASSERT_TRUE(Pin(thread.id(), true));
  const Thread stored = Stored<Thread>(thread.id());
  EXPECT_TRUE(stored.starred());
  // The star is written to the thread without marking a field as dirty; the link is what carries
  // the change to the server.
  EXPECT_TRUE(stored.dirty().empty());
  std::vector<FolderObject> pins = LinksOf(thread.id(), starred);
  ASSERT_EQ(pins.size(), 1);
  // A copy, because the vector is filled anew after the second pin.
  const FolderObject first = pins[0];
  EXPECT_EQ(first.position(), "aaa");  // A first pin has no neighbours to go by.
  EXPECT_EQ(first.thread_access_level(), proto::access::ThreadAccess_Level_OWN);
  std::vector<RecordedMetric> metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1);
  EXPECT_EQ(metrics[0].name, "star_thread");
  EXPECT_EQ(metrics[0].labels, (std::map<std::string, std::string>{{"thread_id", thread.id()}}));

  // The second pin deletes the old link and makes a new one with its own id, instead of changing
  // the old link in place.
  ASSERT_TRUE(Pin(thread.id(), true));
  const FolderObject old = Stored<FolderObject>(first.id());
  EXPECT_TRUE(old.deleted());
  EXPECT_EQ(old.position(), "");
  // The mark 1 from making the link stays, and taking it out appends the position and then the
  // deleted flag.
  EXPECT_EQ(Dirty(old), (std::vector<int>{1, 9, 3}));  // Made here, then taken out.
  pins = LinksOf(thread.id(), starred);
  ASSERT_EQ(pins.size(), 1);
  EXPECT_NE(pins[0].id(), first.id());
  metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1);
  // Moving a pin counts as starring only; the event for unstarring belongs to real unpinning.
  EXPECT_EQ(metrics[0].name, "star_thread");
}

// The pin is looked for in the shortcuts folder, the starred folder and the collections there,
// also when collections link each other in a loop.
TEST_F(FolderObjectsTest, UnpinsWhereverThePinIs) {
  const std::string starred = user_.starred_folder_id();
  Folder loop_a = PutFolder(FolderEnum_Class_COLLECTION);
  Folder loop_b = PutFolder(FolderEnum_Class_COLLECTION);
  // The starred folder leads to the first collection, that one to the second, and the second back
  // to the first. The search must visit each collection once or it would not end.
  PutLink(starred, loop_a.id(), "t");
  PutLink(loop_a.id(), loop_b.id(), "t");
  PutLink(loop_b.id(), loop_a.id(), "t");
  const Folder collection = PutFolder(FolderEnum_Class_COLLECTION);
  PutLink(starred, collection.id(), "s");

  const struct {
    std::string folder_id;  // Where the pin is; none when empty.
    bool unpinned;
  } kCases[] = {
      {user_.shortcuts_folder_id(), true},
      {starred, true},
      {collection.id(), true},
      {loop_b.id(), true},
      {"", false},
  };
  for (const auto& c : kCases) {
    // A new thread for each round, so that a pin from an earlier round can never be the one found.
    const Thread thread = PutThread();
    std::string pin_id;
    if (!c.folder_id.empty()) pin_id = PutLink(c.folder_id, thread.id(), "k").id();
    EXPECT_EQ(Pin(thread.id(), false), c.unpinned) << c.folder_id;
    const std::vector<RecordedMetric> metrics = TakeMetrics();
    if (!c.unpinned) {
      // Nothing to unpin: only the thread's flag is written.
      EXPECT_EQ(changes_->ids(), std::set<std::string>{thread.id()});
      // The flag is set before the pin is looked for and is stored even though the call fails, so
      // a star without a link can still be cleared.
      EXPECT_FALSE(Stored<Thread>(thread.id()).starred());
      EXPECT_TRUE(metrics.empty());
      continue;
    }
    EXPECT_TRUE(Stored<FolderObject>(pin_id).deleted());
    EXPECT_FALSE(Stored<Thread>(thread.id()).starred());
    ASSERT_EQ(metrics.size(), 1);
    EXPECT_EQ(metrics[0].name, "unstar_thread");
  }
}

// A pin that cannot be made leaves the old pin where it was.
TEST_F(FolderObjectsTest, APinThatCannotBeMadeLosesNoPin) {
  // A user's id cannot be placed in a folder, so making the new link fails after the old one has
  // already been taken out in the working copy. Returning without a commit drops that change too.
  const std::string user_kind = NewId(proto::id::USER);
  const FolderObject old = PutLink(user_.starred_folder_id(), user_kind, "k");
  EXPECT_FALSE(Pin(user_kind, true));
  EXPECT_TRUE(changes_->ids().empty());
  EXPECT_FALSE(Stored<FolderObject>(old.id()).deleted());
  EXPECT_TRUE(TakeMetrics().empty());

  // Without a shortcuts folder a shortcut request is refused before the thread is looked up,
  // although the thread is stored.
  user_.clear_shortcuts_folder_id();
  Put(user_);
  proto::handlers::Pin_Request request;
  request.set_object_id(PutThread().id());
  request.set_starred(true);
  request.set_shortcut(true);
  EXPECT_FALSE(Run(proto::handlers::PIN, request));
}

TEST_F(FolderObjectsTest, ShowsAndHidesInTheSidebar) {
  const std::string sidebar = user_.sidebar_folder_id();
  // Showing a hidden link moves it to the bottom and marks 10 and then 9. One that showed by
  // itself changes only its visibility and stays put. If the link is already as wanted, the call
  // succeeds without a write. Hiding an object that has no link creates a hidden one, marked 1 as
  // a new record.
  const struct {
    std::optional<Visibility> before;  // No link when absent.
    bool pin;
    Visibility after;
    std::vector<int> dirty;
    bool moved_to_bottom;
  } kCases[] = {
      {FolderObjectEnum_Visibility_HIDE, true, FolderObjectEnum_Visibility_SHOW, {10, 9}, true},
      {FolderObjectEnum_Visibility_AUTO_SHOW, true, FolderObjectEnum_Visibility_SHOW, {10}, false},
      {FolderObjectEnum_Visibility_SHOW, false, FolderObjectEnum_Visibility_HIDE, {10}, false},
      {FolderObjectEnum_Visibility_SHOW, true, FolderObjectEnum_Visibility_SHOW, {}, false},
      {std::nullopt, false, FolderObjectEnum_Visibility_HIDE, {1}, true},
  };
  for (const auto& c : kCases) {
    const std::string object_id = NewId(proto::id::FOLDER);
    // "m" is above the "c" of the next link, so the object starts out higher than the bottom and a
    // move can be seen.
    if (c.before) PutLink(sidebar, object_id, "m", *c.before);
    const std::string bottom = PutLink(sidebar, NewId(proto::id::THREAD), "c").position();
    ASSERT_TRUE(SidebarPin(object_id, c.pin));
    const std::vector<FolderObject> links = LinksOf(object_id, sidebar);
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].visibility(), c.after);
    EXPECT_EQ(Dirty(links[0]), c.dirty) << c.pin;
    // A link that moved has a key smaller than "c"; one that kept its place still has "m", which
    // is greater.
    EXPECT_EQ(links[0].position() < bottom, c.moved_to_bottom) << links[0].position();
    EXPECT_EQ(changes_->ids().empty(), c.dirty.empty());
    const std::vector<RecordedMetric> metrics = TakeMetrics();
    // The event is recorded before the links are looked at, so there is one even when nothing had
    // to change.
    ASSERT_EQ(metrics.size(), 1);
    EXPECT_EQ(metrics[0].labels, (std::map<std::string, std::string>{
                                     {"object_id", object_id}, {"pin", c.pin ? "true" : "false"}}));
    // Leave the sidebar with its bottom only.
    for (const FolderObject& link : Links(sidebar)) {
      FolderObject gone = link;
      gone.set_deleted(true);
      Put(gone);
    }
  }
}

TEST_F(FolderObjectsTest, ShowsAWorkgroupThroughItsFolder) {
  Workgroup workgroup;
  workgroup.set_id(NewId(proto::id::WORKGROUP));
  Put(workgroup);
  // A workgroup without a folder has nothing to show. It is refused before the event is recorded,
  // so no metric is left either.
  EXPECT_FALSE(SidebarPin(workgroup.id(), true));
  EXPECT_TRUE(TakeMetrics().empty());

  // The same workgroup is stored again, now with a folder, so the folder is all that differs
  // between the two calls.
  workgroup.set_folder_id(PutFolder(proto::folders::FolderEnum_Class_WORKGROUP).id());
  Put(workgroup);
  ASSERT_TRUE(SidebarPin(workgroup.id(), true));
  // The link names the workgroup's folder, not the workgroup.
  EXPECT_EQ(LinksOf(workgroup.folder_id(), user_.sidebar_folder_id()).size(), 1);
}

TEST_F(FolderObjectsTest, TurnsPinsIntoShortcutsInTheOrderAsked) {
  const std::string starred = user_.starred_folder_id();
  const std::string shortcuts = user_.shortcuts_folder_id();
  const std::string a = PutThread().id();
  // Only an id of the folder kind, with no Folder record behind it: both the link and the event
  // name go by the kind of the id.
  const std::string b = NewId(proto::id::FOLDER);
  // "q" is above "p", so the starred folder lists the thread before the folder, and the unstar
  // events below come in that order.
  const FolderObject pin_a = PutLink(starred, a, "q");
  const FolderObject pin_b = PutLink(starred, b, "p");
  const FolderObject kept = PutLink(starred, NewId(proto::id::THREAD), "r");
  const FolderObject existing = PutLink(shortcuts, NewId(proto::id::THREAD), "m");

  proto::handlers::NuxPinShortcuts_Request request;
  request.add_object_ids(a);
  request.add_object_ids(b);
  ASSERT_TRUE(Run(proto::handlers::NUX_PIN_SHORTCUTS, request));
  // These links were stored without marks, so only the position and the deleted flag appear,
  // without the 1 of a link made here.
  for (const FolderObject& pin : {pin_a, pin_b}) {
    EXPECT_EQ(Dirty(Stored<FolderObject>(pin.id())), (std::vector<int>{9, 3}));
  }
  EXPECT_FALSE(Stored<FolderObject>(kept.id()).deleted());
  // Links come from top to bottom: the shortcut that was there stays first, and the new ones
  // follow below it in the order of the request.
  const std::vector<FolderObject> links = Links(shortcuts);
  ASSERT_EQ(links.size(), 3);
  EXPECT_EQ(links[0].id(), existing.id());
  EXPECT_EQ(links[1].object_id(), a);
  EXPECT_EQ(links[2].object_id(), b);
  std::vector<std::string> names;
  for (const RecordedMetric& metric : TakeMetrics()) names.push_back(metric.name);
  // All unstar events come before the shortcut events, as the old pins are taken out before the
  // new links are made.
  EXPECT_EQ(names, (std::vector<std::string>{"unstar_thread", "unstar_folder", "shortcut_thread",
                                             "shortcut_folder"}));

  // One shortcut that cannot be made: the pins stay pins.
  const FolderObject pin_c = PutLink(starred, a, "s");
  // The request now names the thread, the folder and a user's id. The first two links can be built
  // and the third cannot, so the whole request has to be dropped, including the deletion of the
  // new pin.
  request.add_object_ids(NewId(proto::id::USER));
  EXPECT_FALSE(Run(proto::handlers::NUX_PIN_SHORTCUTS, request));
  EXPECT_TRUE(changes_->ids().empty());
  EXPECT_FALSE(Stored<FolderObject>(pin_c.id()).deleted());
  // Events are collected while the links are built and recorded only at the end, so a request that
  // fails halfway leaves none.
  EXPECT_TRUE(TakeMetrics().empty());
}

TEST_F(FolderObjectsTest, UpdatesAFoldersSettings) {
  Folder folder = PutFolder();
  // The request below asks for another value of this setting, which the handler must not take
  // over; the stored one has to survive the merge.
  folder.mutable_notification_settings()->set_mobile_chat_settings(
      proto::users::NotificationSettings_Type_ALL_ACTIVITY);
  Put(folder);
  proto::handlers::UpdateFolder_Request request;
  request.set_folder_id(folder.id());
  // An empty title that is set differs from no title: it clears the stored one and marks the field
  // as changed.
  request.set_title("");
  request.set_notification_level(proto::users::NotificationLevel_Level_INBOX_ONLY);
  request.mutable_notification_settings()->set_show_in_inbox(false);
  request.mutable_notification_settings()->set_mobile_chat_settings(
      proto::users::NotificationSettings_Type_NONE);
  request.set_color(proto::folders::FolderEnum_Color_RED);
  request.set_inherit_mode(proto::folders::FolderEnum_InheritMode_RESET);
  ASSERT_TRUE(Run(proto::handlers::UPDATE_FOLDER, request));

  const Folder stored = Stored<Folder>(folder.id());
  // In the handler's order: title, notification level, notification settings, color and inherit
  // mode.
  EXPECT_EQ(Dirty(stored), (std::vector<int>{6, 16, 28, 12, 9}));
  EXPECT_FALSE(stored.has_title());
  EXPECT_EQ(stored.notification_level(), proto::users::NotificationLevel_Level_INBOX_ONLY);
  EXPECT_FALSE(stored.notification_settings().show_in_inbox());
  // Only three settings are taken from the request.
  EXPECT_EQ(stored.notification_settings().mobile_chat_settings(),
            proto::users::NotificationSettings_Type_ALL_ACTIVITY);
  EXPECT_EQ(stored.color(), proto::folders::FolderEnum_Color_RED);
  EXPECT_EQ(stored.inherit_mode(), proto::folders::FolderEnum_InheritMode_RESET);
  // Resetting the inherit mode would leave the folder without members of its own, so the handler
  // makes the user one.
  const std::vector<std::string> members = List("FolderMember/" + folder.id());
  ASSERT_EQ(members.size(), 1);
  EXPECT_EQ(Stored<FolderMember>(members[0]).user_id(), user_id());

  request.set_folder_id(NewId(proto::id::FOLDER));
  EXPECT_FALSE(Run(proto::handlers::UPDATE_FOLDER, request));
}

TEST_F(FolderObjectsTest, MovesAFolderAndItsParentWithIt) {
  const Folder from = PutFolder();
  const Folder to = PutFolder();
  // Gives the target a link to be placed against: the moved folder has to land above "m".
  PutLink(to.id(), NewId(proto::id::THREAD), "m");
  // The parent is the folder that the link leaves. Only then, or when coming off the desktop, does
  // the move change the parent as well.
  const Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &from);
  const FolderObject link = PutLink(from.id(), folder.id(), "k");
  ASSERT_TRUE(Move(link.id(), to.id()));

  const FolderObject old = Stored<FolderObject>(link.id());
  EXPECT_TRUE(old.deleted());
  // A move marks the old link only as deleted and leaves its position, unlike unpinning, which
  // empties the position too.
  EXPECT_EQ(old.position(), "k");
  EXPECT_EQ(Dirty(old), std::vector<int>{3});
  const std::vector<FolderObject> placed = LinksOf(folder.id(), to.id());
  ASSERT_EQ(placed.size(), 1);
  EXPECT_GT(placed[0].position(), "m");
  const Folder moved = Stored<Folder>(folder.id());
  EXPECT_EQ(moved.parent_id(), to.id());
  EXPECT_EQ(Dirty(moved), std::vector<int>{Folder::kParentIdFieldNumber});

  // Into the folder it is in: nothing to do. Into one that has it already: no second link.
  ASSERT_TRUE(Move(placed[0].id(), to.id()));
  EXPECT_TRUE(changes_->ids().empty());
  const Folder other = PutFolder();
  // The target already links the folder at "z". The moved link is still deleted, but no new one is
  // made, so the count stays at one.
  PutLink(other.id(), folder.id(), "z");
  ASSERT_TRUE(Move(placed[0].id(), other.id()));
  EXPECT_TRUE(Stored<FolderObject>(placed[0].id()).deleted());
  EXPECT_EQ(LinksOf(folder.id(), other.id()).size(), 1);
}

// A folder moved into itself or below itself would be cut off with everything in it; a target
// that is no folder is no place.
TEST_F(FolderObjectsTest, RefusesAMoveIntoItselfBelowItselfOrOutOfTheFolders) {
  const Folder from = PutFolder();
  const Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &from);
  // Only parent ids tie the chain together, with no links between the folders. From the grandchild
  // the handler goes up to the child and then to the folder being moved, and refuses there.
  const Folder child = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &folder);
  const Folder grandchild = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &child);
  const FolderObject link = PutLink(from.id(), folder.id(), "k");
  // The thread's id is refused by its kind alone, before any walk through parents.
  for (const std::string& target :
       {folder.id(), child.id(), grandchild.id(), NewId(proto::id::THREAD), std::string()}) {
    EXPECT_FALSE(Move(link.id(), target)) << target;
    EXPECT_TRUE(changes_->ids().empty());
  }
  // After all refusals the link is as it was, which also lets the last move below start from it.
  EXPECT_FALSE(Stored<FolderObject>(link.id()).deleted());

  // Parents that loop elsewhere end the look upwards.
  Folder loop = PutFolder();
  Folder loop_parent = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &loop);
  // Each folder needs the other's id, so the first is stored, then the second, and then the first
  // again with its parent. The walk sees both once, comes back to the first and stops; the moved
  // folder was not met, so the move is allowed.
  loop.set_parent_id(loop_parent.id());
  Put(loop);
  EXPECT_TRUE(Move(link.id(), loop.id()));
}

TEST_F(FolderObjectsTest, RepositionsALink) {
  const FolderObject link = PutLink(PutFolder().id(), NewId(proto::id::THREAD), "k");
  proto::handlers::UpdateFolderObject_Request request;
  request.set_folder_object_id(link.id());
  // No position is given yet, so this call changes no field.
  ASSERT_TRUE(Run(proto::handlers::UPDATE_FOLDER_OBJECT, request));
  EXPECT_EQ(changes_->ids().count(link.id()), 1);  // Written though unchanged.
  request.set_position("q");
  ASSERT_TRUE(Run(proto::handlers::UPDATE_FOLDER_OBJECT, request));
  const FolderObject stored = Stored<FolderObject>(link.id());
  EXPECT_EQ(stored.position(), "q");
  // The earlier write without a change left no mark, so the position is the only one.
  EXPECT_EQ(Dirty(stored), std::vector<int>{9});
  request.set_folder_object_id(NewId(proto::id::FOLDER_OBJECT));
  EXPECT_FALSE(Run(proto::handlers::UPDATE_FOLDER_OBJECT, request));
}

// Covers allowed and refused folder classes; the link is the same kind in each row, so only the
// class of its folder decides.
TEST_F(FolderObjectsTest, DeletesLinksOnlyFromOrdinaryFolders) {
  const struct {
    Class folder_class;
    bool deleted;
  } kCases[] = {
      {FolderEnum_Class_STANDARD, true},
      {proto::folders::FolderEnum_Class_ARCHIVE, true},
      {FolderEnum_Class_COLLECTION, true},
      {proto::folders::FolderEnum_Class_STARRED, false},
      {proto::folders::FolderEnum_Class_SIDEBAR, false},
      {proto::folders::FolderEnum_Class_WORKGROUP, false},
      {proto::folders::FolderEnum_Class_SHORTCUTS, false},
  };
  for (const auto& c : kCases) {
    const FolderObject link = PutLink(PutFolder(c.folder_class).id(), NewId(proto::id::THREAD));
    proto::handlers::DeleteFolderObject_Request request;
    request.set_folder_object_id(link.id());
    EXPECT_EQ(Run(proto::handlers::DELETE_FOLDER_OBJECT, request), c.deleted) << c.folder_class;
    const FolderObject stored = Stored<FolderObject>(link.id());
    // A refusal has to leave the link in place, not merely return false.
    EXPECT_EQ(stored.deleted(), c.deleted);
    if (c.deleted) EXPECT_EQ(Dirty(stored), (std::vector<int>{9, 3}));
  }
}

}  // namespace
}  // namespace syncer::handlers_test
