// What the folder handlers' tests share: a signed-in user whose special folders are stored, and
// builders of folders and links as the server sends them.
#ifndef SYNCER_APP_HANDLERS_FOLDER_TEST_SUPPORT_H_
#define SYNCER_APP_HANDLERS_FOLDER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/folders-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers_test_support.h"
#include "syncer/core/store/storage.h"

namespace syncer::handlers_test {

class FolderTest : public HandlersTest {
 protected:
  using Class = proto::folders::FolderEnum_Class;
  using Type = proto::folders::FolderEnum_Type;

  FolderTest() : HandlersTest(ID::NewId(proto::id::USER, "abcA")) {
    user_.set_id(database()->user_id());
    user_.set_archive_folder_id(PutFolder(proto::folders::FolderEnum_Class_ARCHIVE).id());
    user_.set_starred_folder_id(PutFolder(proto::folders::FolderEnum_Class_STARRED).id());
    user_.set_shortcuts_folder_id(PutFolder(proto::folders::FolderEnum_Class_SHORTCUTS).id());
    user_.set_sidebar_folder_id(PutFolder(proto::folders::FolderEnum_Class_SIDEBAR).id());
    user_.set_desktop_folder_id(PutFolder(proto::folders::FolderEnum_Class_DESKTOP).id());
    user_.set_personal_folder_id(PutFolder(proto::folders::FolderEnum_Class_PERSONAL).id());
    Put(user_);
    TakeMetrics();
  }

  const std::string& user_id() { return user_.id(); }

  // A folder as the server sends it; a root of its own path unless `parent` is given.
  Folder PutFolder(Class folder_class = proto::folders::FolderEnum_Class_STANDARD,
                   Type type = proto::folders::FolderEnum_Type_PRIVATE,
                   const Folder* parent = nullptr) {
    Folder folder;
    folder.set_id(NewId(proto::id::FOLDER));
    folder.set_title("Plans");
    folder.set_folder_class(folder_class);
    folder.set_folder_type(type);
    if (parent != nullptr) {
      folder.set_parent_id(parent->id());
      folder.set_full_path(parent->full_path() + "," + folder.id());
    } else {
      folder.set_full_path(folder.id());
    }
    Put(folder);
    return folder;
  }

  // A link of the object in the folder, listed in the folder when it has a position.
  FolderObject PutLink(const std::string& folder_id, const std::string& object_id,
                       const std::string& position = "m",
                       proto::folders::FolderObjectEnum_Visibility visibility =
                           proto::folders::FolderObjectEnum_Visibility_NO_VISIBILITY) {
    FolderObject link;
    link.set_id(NewId(proto::id::FOLDER_OBJECT));
    link.set_folder_id(folder_id);
    link.set_object_id(object_id);
    const proto::id::Type kind = ID::Type(object_id);
    link.set_object_type(kind == proto::id::FOLDER ? proto::folders::FolderObjectEnum_Type_FOLDER
                         : kind == proto::id::CONTACT
                             ? proto::folders::FolderObjectEnum_Type_CONTACT
                             : proto::folders::FolderObjectEnum_Type_THREAD);
    if (!position.empty()) link.set_position(position);
    if (visibility != proto::folders::FolderObjectEnum_Visibility_NO_VISIBILITY) {
      link.set_visibility(visibility);
    }
    Put(link);
    return link;
  }

  // The links the folder lists, as stored, highest position first.
  std::vector<FolderObject> Links(const std::string& folder_id) {
    std::vector<FolderObject> links;
    for (const std::string& id : List("FolderObject/folder/" + folder_id)) {
      links.push_back(Stored<FolderObject>(id));
    }
    return links;
  }

  // The server names every folder this client created: each is stored under a server id, which
  // the temporary id then leads to. Returns the server id of `temp_id`.
  std::string SettleFolders(const std::string& temp_id) {
    Payload claimed;
    std::string client_id;
    int64_t sequence = 0;
    Changes claim_changes(Source_Type_SAVE_PAYLOADS);
    EXPECT_TRUE(
        database()->storage()->ClaimDirtyObjects(&claimed, &client_id, &sequence, &claim_changes));
    Payload answer;
    std::string real_id;
    for (const Folder& sent : claimed.folders()) {
      Folder* named = answer.add_folders();
      *named = sent;
      named->clear_dirty();
      named->clear_pending();
      named->set_sequence(1);
      named->set_temp_id(sent.id());
      named->set_id(NewId(proto::id::FOLDER));
      if (sent.id() == temp_id) real_id = named->id();
    }
    Changes saved(Source_Type_SAVE_PAYLOADS);
    EXPECT_TRUE(database()->storage()->SavePayloads(claimed, answer, &saved));
    return real_id;
  }

  User user_;
};

}  // namespace syncer::handlers_test

#endif  // SYNCER_APP_HANDLERS_FOLDER_TEST_SUPPORT_H_
