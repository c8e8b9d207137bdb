// Counting a folder's threads and choosing folders, called as the interface calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "proto/handlers/folders.pb.h"
#include "syncer/app/handlers/folder_test_support.h"

namespace syncer::handlers_test {
namespace {

using proto::folders::FolderEnum_Class_STANDARD;
using proto::folders::FolderEnum_Type_PRIVATE;
using proto::folders::FolderEnum_Type_SHARED;

class FolderQueriesTest : public FolderTest {
 protected:
  int Count(const std::string& folder_id) {
    proto::handlers::FolderContainedThreadCount_Request request;
    request.set_folder_id(folder_id);
    proto::handlers::FolderContainedThreadCount_Response response;
    EXPECT_TRUE(Call(proto::handlers::FOLDER_CONTAINED_THREAD_COUNT, request, &response));
    EXPECT_TRUE(response.has_thread_count());
    return response.thread_count();
  }

  std::vector<std::string> Targets(const std::string& moved_id,
                                   const std::string& exclude_id = "") {
    proto::handlers::GetMoveTargetFolders_Request request;
    request.set_object_id(moved_id);
    request.set_current_folder_id(exclude_id);
    proto::handlers::GetMoveTargetFolders_Response response;
    EXPECT_TRUE(Call(proto::handlers::GET_MOVE_TARGET_FOLDERS, request, &response));
    return {response.folder_ids().begin(), response.folder_ids().end()};
  }

  // A candidate folder with the given recency and affinity.
  Folder PutTarget(int64_t updated_usec, double affinity,
                   Class folder_class = FolderEnum_Class_STANDARD, const std::string& id = "") {
    Folder folder;
    folder.set_id(id.empty() ? NewId(proto::id::FOLDER) : id);
    folder.set_title("Target");
    folder.set_folder_class(folder_class);
    folder.set_full_path(folder.id());
    folder.set_updated_usec(updated_usec);
    folder.set_affinity(affinity);
    Put(folder);
    return folder;
  }

  void AddThreads(const std::string& folder_id, int count) {
    for (int i = 0; i < count; ++i) PutLink(folder_id, NewId(proto::id::THREAD));
  }
};

TEST_F(FolderQueriesTest, CountsTheThreadsOfAFolderAndItsChildren) {
  const Folder folder = PutFolder();
  AddThreads(folder.id(), 2);
  PutLink(folder.id(), NewId(proto::id::THREAD), "");  // Without a position: not listed.
  PutLink(folder.id(), NewId(proto::id::CONTACT));
  const Folder child = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &folder);
  PutLink(folder.id(), child.id());
  AddThreads(child.id(), 3);
  // Linked in from elsewhere: counted where it belongs.
  const Folder elsewhere = PutFolder();
  const Folder linked = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &elsewhere);
  PutLink(folder.id(), linked.id());
  AddThreads(linked.id(), 4);
  EXPECT_EQ(Count(folder.id()), 5);
  EXPECT_EQ(Count(NewId(proto::id::FOLDER)), 0);
}

// Parent ids that loop (a local move can make them) end the count, each folder counted once.
TEST_F(FolderQueriesTest, CountsFoldersWhoseParentsLoopOnce) {
  Folder a = PutFolder();
  const Folder b = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &a);
  a.set_parent_id(b.id());
  Put(a);
  PutLink(a.id(), b.id());
  PutLink(b.id(), a.id());
  AddThreads(a.id(), 1);
  AddThreads(b.id(), 2);
  EXPECT_EQ(Count(a.id()), 3);
}

TEST_F(FolderQueriesTest, OffersTargetsBestFirst) {
  const Folder recent = PutTarget(2'000'000'000'000'000, 0.0);
  const Folder liked = PutTarget(0, 0.5);
  const std::string low = "abcAOaaaaaa";
  const std::string high = "abcAOzzzzzz";
  PutTarget(1'000'000'000'000'000, 0.0, FolderEnum_Class_STANDARD, low);
  PutTarget(1'000'000'000'000'000, 0.0, FolderEnum_Class_STANDARD, high);
  const Folder trash = PutTarget(0, 0.01, proto::folders::FolderEnum_Class_TRASH);
  const Folder excluded = PutTarget(0, 0.9);
  PutTarget(0, 0.0);   // No score.
  PutTarget(0, -0.3);  // Below nothing.
  Folder gone = PutTarget(0, 0.9);
  gone.set_inaccessible(true);
  Put(gone);
  // Of the user's special folders only the personal one is offered, before the plain ones.
  EXPECT_EQ(Targets(NewId(proto::id::THREAD), excluded.id()),
            (std::vector<std::string>{trash.id(), user_.personal_folder_id(), liked.id(),
                                      recent.id(), high, low}));
}

TEST_F(FolderQueriesTest, NeverOffersAFolderItselfItsInsideOrItsParent) {
  const Folder parent = PutTarget(0, 0.5);
  Folder moved = PutTarget(0, 0.5);
  moved.set_parent_id(parent.id());
  Put(moved);
  Folder inside = PutTarget(0, 0.5);
  inside.set_full_path(moved.full_path() + "," + inside.id());
  Put(inside);
  const Folder other = PutTarget(0, 0.5);
  const std::vector<std::string> expected{user_.personal_folder_id(), other.id()};
  EXPECT_EQ(Targets(moved.id()), expected);

  // A workgroup's folder moves only into private folders.
  moved.set_workgroup_id(NewId(proto::id::WORKGROUP));
  Put(moved);
  Folder shared = PutTarget(0, 0.7);
  shared.set_folder_type(FolderEnum_Type_SHARED);
  Put(shared);
  EXPECT_EQ(Targets(moved.id()), expected);

  // A folder made here has no path yet: it is still offered the others, never itself.
  moved.clear_workgroup_id();
  moved.clear_full_path();
  Put(moved);
  std::vector<std::string> offered = Targets(moved.id());
  std::sort(offered.begin(), offered.end());
  std::vector<std::string> all{shared.id(), user_.personal_folder_id(), inside.id(), other.id()};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(offered, all);

  // Only plain folders move; a folder that is not stored cannot be asked about.
  EXPECT_TRUE(Targets(PutTarget(0, 0.5, proto::folders::FolderEnum_Class_COLLECTION).id()).empty());
  proto::handlers::GetMoveTargetFolders_Request request;
  request.set_object_id(NewId(proto::id::FOLDER));
  proto::handlers::GetMoveTargetFolders_Response response;
  EXPECT_FALSE(Call(proto::handlers::GET_MOVE_TARGET_FOLDERS, request, &response));
}

TEST_F(FolderQueriesTest, ListsTheFoldersUnderARoot) {
  const Folder root = PutFolder();
  const Folder a = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &root);
  const Folder b = PutFolder(FolderEnum_Class_STANDARD, FolderEnum_Type_PRIVATE, &a);
  std::vector<std::string> expected{root.id(), a.id(), b.id()};
  std::sort(expected.begin(), expected.end());
  for (const auto& [root_id, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {root.id(), expected}, {NewId(proto::id::FOLDER), {}}}) {
    proto::handlers::GetFolderIdsByRootFolderId_Request request;
    request.set_root_folder_id(root_id);
    proto::handlers::GetFolderIdsByRootFolderId_Response response;
    ASSERT_TRUE(Call(proto::handlers::GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, request, &response));
    EXPECT_EQ(std::vector<std::string>(response.folder_ids().begin(), response.folder_ids().end()),
              ids);
  }
}

}  // namespace
}  // namespace syncer::handlers_test
