// Creating and deleting folders, called as the interface calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/handlers/folders.pb.h"
#include "syncer/app/handlers/folder_test_support.h"
#include "syncer/core/base/order.h"

namespace syncer::handlers_test {
namespace {

using proto::folders::FolderEnum_Class_STANDARD;
using proto::folders::FolderEnum_Type_PRIVATE;
using proto::folders::FolderEnum_Type_SHARED;

// Adds two helpers to the shared fixture. CreateChild drives the real handler call, and LinkOf
// reads the outcome back from the store, so a test checks stored records and not just the
// response.
class FoldersTest : public FolderTest {
 protected:
  // The new folder's id, or "" when the call failed.
  std::string CreateChild(const std::string& parent_id, bool at_end = false) {
    proto::handlers::CreateChildFolder_Request request;
    request.set_parent_id(parent_id);
    request.set_title("Q3");
    request.set_color(proto::folders::FolderEnum_Color_BLUE);
    // By default the field stays unset rather than being sent as false, so the plain calls also
    // cover a request that lacks it.
    if (at_end) request.set_add_to_end(true);
    proto::handlers::CreateChildFolder_Response response;
    // The empty string marks a refusal, which lets callers compare the result with "" where they
    // expect one.
    if (!Call(proto::handlers::CREATE_CHILD_FOLDER, request, &response)) return "";
    return response.folder_id();
  }

  // The one link of the object.
  FolderObject LinkOf(const std::string& object_id) {
    // This list is keyed by the object and not by a folder, so the link is found wherever the
    // object was placed.
    const std::vector<std::string> ids = List("FolderObject/object/" + object_id);
    EXPECT_EQ(ids.size(), 1) << object_id;
    // EXPECT_EQ lets the function go on after a mismatch, and gtest's ASSERT macros cannot be used
    // in a function that returns a value. Without this guard an object with no link would index an
    // empty vector.
    return ids.empty() ? FolderObject() : Stored<FolderObject>(ids[0]);
  }
};

TEST_F(FoldersTest, CreatesAChildFolderLinkedInItsParent) {
  const Folder parent = PutFolder();
  const std::string id = CreateChild(parent.id());
  // A refused call returns "" and stops the test here, before any record is looked up by that id.
  ASSERT_EQ(id.size(), 37);
  EXPECT_EQ(id.substr(0, 6), "temp:O");

  const Folder folder = Stored<Folder>(id);
  // A new record marks field 1 alone, although title, color and parent were set too.
  EXPECT_EQ(Dirty(folder), std::vector<int>{1});
  EXPECT_EQ(folder.title(), "Q3");
  EXPECT_EQ(folder.color(), proto::folders::FolderEnum_Color_BLUE);
  EXPECT_EQ(folder.creator_id(), user_id());
  EXPECT_EQ(folder.created_usec(), kNow);
  EXPECT_EQ(folder.updated_usec(), kNow);
  EXPECT_EQ(folder.parent_id(), parent.id());
  // Tests presence, since the getter of an unset field would return a default value and hide the
  // difference.
  EXPECT_TRUE(folder.has_folder_class());

  const FolderObject link = LinkOf(id);
  EXPECT_EQ(Dirty(link), std::vector<int>{1});
  EXPECT_EQ(link.folder_id(), parent.id());
  // The parent was put without a parent of its own, so it is the root as well.
  EXPECT_EQ(link.root_id(), parent.id());
  EXPECT_EQ(link.object_type(), proto::folders::FolderObjectEnum_Type_FOLDER);
  EXPECT_FALSE(link.has_thread_access_level());
  EXPECT_EQ(link.position(), "aaa");  // The first entry of an empty folder.

  const std::vector<RecordedMetric> metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1);
  EXPECT_EQ(metrics[0].name, "create_folder");
  // The whole map is compared, so an extra label fails the test just as a missing one does.
  EXPECT_EQ(metrics[0].labels,
            (std::map<std::string, std::string>{
                {"folder_class", "0"}, {"folder_id", id}, {"folder_type", "0"}}));
}

TEST_F(FoldersTest, PlacesANewChildFolderAtTheTopOrTheEnd) {
  const Folder parent = PutFolder();
  PutLink(parent.id(), NewId(proto::id::THREAD), "m");
  PutLink(parent.id(), NewId(proto::id::THREAD), "f");
  // Positions compare as strings and the top of a folder has the greatest one: a new first entry
  // must exceed "m", the larger of the two put above. The entry this adds does not disturb the
  // next check, which concerns the low end, below "f".
  EXPECT_GT(LinkOf(CreateChild(parent.id())).position(), "m");
  EXPECT_LT(LinkOf(CreateChild(parent.id(), true)).position(), "f");
}

// Sharing passes down only when the parent is both of the standard class and shared. A shared
// personal folder still yields a private child, and a workgroup folder yields none.
TEST_F(FoldersTest, AChildFolderIsSharedOnlyInAPlainSharedFolder) {
  const struct {
    Class parent_class;
    Type parent_type;
    bool made;
    // Compared only where `made` is true, so it has no effect in the workgroup row.
    Type expected;
  } kCases[] = {
      {FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED, true, FolderEnum_Type_SHARED},
      {FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, true, FolderEnum_Type_PRIVATE},
      {proto::folders::FolderEnum_Class_PERSONAL, FolderEnum_Type_SHARED, true,
       FolderEnum_Type_PRIVATE},
      {proto::folders::FolderEnum_Class_WORKGROUP, FolderEnum_Type_SHARED, false,
       FolderEnum_Type_PRIVATE},
  };
  for (const auto& c : kCases) {
    // Each case gets a parent of its own, so no row sees the children of another.
    const std::string id = CreateChild(PutFolder(c.parent_class, c.parent_type).id());
    EXPECT_EQ(!id.empty(), c.made) << c.parent_class;
    if (c.made) EXPECT_EQ(Stored<Folder>(id).folder_type(), c.expected) << c.parent_class;
  }
  EXPECT_EQ(CreateChild(NewId(proto::id::FOLDER)), "");  // No such parent.
  // This concerns the last call, the refused one: the rows above did create folders.
  EXPECT_TRUE(changes_->ids().empty());
}

TEST_F(FoldersTest, CreatesACollectionAndMovesPinsIntoIt) {
  const std::string starred = user_.starred_folder_id();
  const std::string pinned = NewId(proto::id::THREAD);
  const FolderObject pin = PutLink(starred, pinned, "p");
  const std::string added = NewId(proto::id::FOLDER);

  // The request fills the collection in two ways: folder_object_ids names an existing link, whose
  // object is to be moved, while object_ids names an object directly, here one that has no link
  // yet.
  proto::handlers::CreateCollection_Request request;
  request.set_parent_id(starred);
  request.add_folder_object_ids(pin.id());
  request.set_position("k");
  request.set_title("Reading");
  request.add_object_ids(added);
  proto::handlers::CreateCollection_Response response;
  ASSERT_TRUE(Call(proto::handlers::CREATE_COLLECTION, request, &response));
  const std::string id = response.folder_id();

  const Folder collection = Stored<Folder>(id);
  EXPECT_EQ(Dirty(collection), std::vector<int>{1});
  EXPECT_EQ(collection.folder_class(), proto::folders::FolderEnum_Class_COLLECTION);
  // The path is the collection's own id alone, even though parent_id names the starred folder.
  EXPECT_EQ(collection.full_path(), id);
  EXPECT_EQ(collection.parent_id(), starred);
  EXPECT_EQ(collection.title(), "Reading");
  // Creating the collection also makes the user a member of it, unlike a shared folder made with
  // no parent, which gets no member record.
  const std::vector<std::string> members = List("FolderMember/" + id);
  ASSERT_EQ(members.size(), 1);
  EXPECT_EQ(Stored<FolderMember>(members[0]).user_id(), user_id());

  // A move does not rewrite the link's folder. The old link is marked deleted and a new one is
  // made, so the old record can still be read by its id.
  const FolderObject old = Stored<FolderObject>(pin.id());
  EXPECT_TRUE(old.deleted());
  EXPECT_EQ(Dirty(old), std::vector<int>{3});
  // The starred folder lists the collection alone; the collection lists nothing, since its
  // links have no position.
  const std::vector<FolderObject> in_starred = Links(starred);
  ASSERT_EQ(in_starred.size(), 1);
  EXPECT_EQ(in_starred[0].object_id(), id);
  EXPECT_EQ(in_starred[0].position(), "k");
  EXPECT_TRUE(List("FolderObject/folder/" + id).empty());
  // Both objects are looked up through their own lists, because the collection's list is empty.
  // LinkOf also proves that the deleted pin is no longer listed for the moved thread.
  for (const std::string& object_id : {pinned, added}) {
    const FolderObject link = LinkOf(object_id);
    EXPECT_EQ(link.folder_id(), id);
    EXPECT_FALSE(link.has_position());
  }
  // A new collection records no create_folder metric, unlike the child and shared folders.
  EXPECT_TRUE(TakeMetrics().empty());
}

TEST_F(FoldersTest, RefusesACollectionOutsideAStarredFolderOrOfMissingLinks) {
  // One real link serves the whole table. The first row pairs it with the wrong parent; the other
  // two pair the right parent with a bad link id.
  const FolderObject pin = PutLink(user_.starred_folder_id(), NewId(proto::id::THREAD));
  const struct {
    std::string parent_id, link_id;
  } kCases[] = {
      {user_.archive_folder_id(), pin.id()},
      {user_.starred_folder_id(), NewId(proto::id::FOLDER_OBJECT)},
      {user_.starred_folder_id(), NewId(proto::id::THREAD)},  // No link id at all.
  };
  for (const auto& c : kCases) {
    proto::handlers::CreateCollection_Request request;
    request.set_parent_id(c.parent_id);
    request.add_folder_object_ids(c.link_id);
    proto::handlers::CreateCollection_Response response;
    EXPECT_FALSE(Call(proto::handlers::CREATE_COLLECTION, request, &response)) << c.link_id;
    EXPECT_TRUE(changes_->ids().empty());
  }
  // Looked at after all the rows: had the first one deleted the link before refusing the parent,
  // it would show here.
  EXPECT_FALSE(Stored<FolderObject>(pin.id()).deleted());
}

TEST_F(FoldersTest, CreatesASharedFolderWithNoParent) {
  proto::handlers::CreateSharedFolder_Request request;
  request.set_title("Team");
  proto::handlers::CreateSharedFolder_Response response;
  ASSERT_TRUE(Call(proto::handlers::CREATE_SHARED_FOLDER, request, &response));
  const std::string& id = response.folder_id();
  const Folder folder = Stored<Folder>(id);
  EXPECT_EQ(folder.folder_type(), FolderEnum_Type_SHARED);
  EXPECT_EQ(folder.full_path(), id);
  EXPECT_FALSE(folder.has_parent_id());
  EXPECT_FALSE(folder.has_color());
  // The folder is the only record changed, which agrees with the empty link and member lists
  // below.
  EXPECT_EQ(changes_->ids(), std::set<std::string>{id});
  EXPECT_TRUE(List("FolderObject/object/" + id).empty());
  EXPECT_TRUE(List("FolderMember/" + id).empty());
  const std::vector<RecordedMetric> metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1);
  // The type is recorded as its number in text: the private child in the first test gave "0", a
  // shared folder gives "1".
  EXPECT_EQ(metrics[0].labels.at("folder_type"), "1");
}

// A folder made here and named by the server since is listed under both of its ids: links made
// before the answer under the temporary id, the server's under its own.
TEST_F(FoldersTest, DeletesAFolderAndItsLinksUnderEitherId) {
  proto::handlers::CreateSharedFolder_Request create;
  proto::handlers::CreateSharedFolder_Response created;
  ASSERT_TRUE(Call(proto::handlers::CREATE_SHARED_FOLDER, create, &created));
  const std::string temp_id = created.folder_id();
  const FolderObject early = PutLink(user_.starred_folder_id(), temp_id);
  const std::string real_id = SettleFolders(temp_id);
  ASSERT_FALSE(real_id.empty());
  const FolderObject late = PutLink(PutFolder().id(), real_id);
  // Drops what the creation recorded, so that the single metric expected below is the deletion's.
  TakeMetrics();

  proto::handlers::DeleteFolder_Request request;
  // The request uses the temporary id, as an interface that has not yet learned the new one would.
  // The record is then read under the server's id.
  request.set_folder_id(temp_id);
  ASSERT_TRUE(Run(proto::handlers::DELETE_FOLDER, request));
  const Folder folder = Stored<Folder>(real_id);
  EXPECT_TRUE(folder.deleted());
  EXPECT_EQ(Dirty(folder), std::vector<int>{3});
  for (const FolderObject& link : {early, late}) {
    const FolderObject stored = Stored<FolderObject>(link.id());
    EXPECT_TRUE(stored.deleted());
    EXPECT_EQ(stored.position(), "");
    // Vectors compare in order, so 9 must come ahead of 3. The pin moved into a collection had 3
    // alone.
    EXPECT_EQ(Dirty(stored), (std::vector<int>{9, 3}));
  }
  const std::vector<RecordedMetric> metrics = TakeMetrics();
  ASSERT_EQ(metrics.size(), 1);
  // The metric carries the stored id, not the temporary one that was asked for.
  EXPECT_EQ(metrics[0].labels.at("folder_id"), real_id);

  // A folder in no other folder is deleted all the same; one not stored is not.
  request.set_folder_id(PutFolder().id());
  EXPECT_TRUE(Run(proto::handlers::DELETE_FOLDER, request));
  request.set_folder_id(NewId(proto::id::FOLDER));
  EXPECT_FALSE(Run(proto::handlers::DELETE_FOLDER, request));
}

TEST_F(FoldersTest, DeletesASharedFolderForOthersAndKeepsItInTheArchive) {
  const std::string archive = user_.archive_folder_id();
  const Folder elsewhere = PutFolder();
  Folder folder = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_SHARED, &elsewhere);
  const FolderObject in_elsewhere = PutLink(elsewhere.id(), folder.id());
  FolderMember mine, theirs;
  for (FolderMember* member : {&mine, &theirs}) {
    member->set_id(NewId(proto::id::FOLDER_MEMBER));
    member->set_folder_id(folder.id());
    // The loop variable is a pointer, so comparing addresses tells the two records apart: the
    // first belongs to the signed-in user, the second to someone else.
    member->set_user_id(member == &mine ? user_id() : NewId(proto::id::USER));
    Put(*member);
  }
  InvitedFolderMember invitation;
  invitation.set_id(NewId(proto::id::INVITED_FOLDER_MEMBER));
  invitation.set_folder_id(folder.id());
  Put(invitation);

  proto::handlers::FolderDeleteAndArchive_Request request;
  request.set_folder_id(folder.id());
  ASSERT_TRUE(Run(proto::handlers::FOLDER_DELETE_AND_ARCHIVE, request));
  const Folder stored = Stored<Folder>(folder.id());
  EXPECT_TRUE(stored.delete_and_archive());
  // The folder itself is not deleted but moved: its parent changes from `elsewhere` to the
  // archive.
  EXPECT_EQ(stored.parent_id(), archive);
  // Dirty lists field numbers. Only parent_id is marked, although delete_and_archive is now set as
  // well.
  EXPECT_EQ(Dirty(stored), std::vector<int>{Folder::kParentIdFieldNumber});
  EXPECT_EQ(Dirty(Stored<FolderObject>(in_elsewhere.id())), std::vector<int>{3});
  // The user's own membership stays while the other person's is deleted.
  EXPECT_FALSE(Stored<FolderMember>(mine.id()).deleted());
  EXPECT_TRUE(Stored<FolderMember>(theirs.id()).deleted());
  // An invitation is withdrawn through its level, where a membership uses the deleted flag.
  EXPECT_EQ(Stored<InvitedFolderMember>(invitation.id()).level(),
            proto::folders::InvitedFolderMemberEnum_Level_REMOVED);
  // Must be an ASSERT, since the next line indexes the list.
  ASSERT_EQ(Links(archive).size(), 1);
  EXPECT_EQ(Links(archive)[0].object_id(), folder.id());

  // Again: it is in the archive already, and its link there stays the only one.
  ASSERT_TRUE(Run(proto::handlers::FOLDER_DELETE_AND_ARCHIVE, request));
  EXPECT_EQ(List("FolderObject/object/" + folder.id()).size(), 1);
  // A private folder is refused.
  request.set_folder_id(PutFolder().id());
  EXPECT_FALSE(Run(proto::handlers::FOLDER_DELETE_AND_ARCHIVE, request));
}

}  // namespace
}  // namespace syncer::handlers_test
