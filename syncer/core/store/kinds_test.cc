/*
 * Checks that child lists and references follow a parent when its temporary id gives way to a
 * server id. Each test writes parent and children under temporary ids, replays the rename inside
 * one write, and then reads lists and objects back from the store. Fields are reached by name
 * through protobuf reflection, which lets one loop cover several pairs of kinds.
 */
#include "syncer/core/store/kinds.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/storage_test_util.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;
using store_test::TestStorage;

void SetString(pb::Message* message, const char* name, const std::string& value) {
  const pb::FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(name);
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
  // on.
  ASSERT_NE(field, nullptr) << name;
  message->GetReflection()->SetString(message, field, value);
}

// The name must be that of a singular string field of the message; unlike SetString, nothing here
// checks it first.
std::string GetString(const pb::Message& message, const char* name) {
  return message.GetReflection()->GetString(message,
                                            message.GetDescriptor()->FindFieldByName(name));
}

// A locally created object: a temporary id and a dirty field.
std::unique_ptr<pb::Message> NewLocal(TestStorage& t, proto::id::Type kind, const std::string& id) {
  std::unique_ptr<pb::Message> message = t.storage().kinds().Get(kind).New();
  SetString(message.get(), "id", id);
  const pb::FieldDescriptor* dirty = message->GetDescriptor()->FindFieldByName("dirty");
  // `dirty` is a repeated field, hence Add and not Set. The rename rewrites only dirty children,
  // so without an entry here the child would keep the old id.
  message->GetReflection()->AddInt32(message.get(), dirty, 2);
  return message;
}

// The server's answer names the parent `temp_id` `real_id`: the store writes the named version
// over the temporary one and moves its children, in one write.
void Rename(TestStorage& t, const pb::Message& temporary, const std::string& real_id,
            Changes* changes) {
  const std::string temp_id = GetString(temporary, "id");
  const Type& type = t.storage().kinds().Get(temp_id);
  // A fresh message of the same type that carries nothing but its id, so the renamed parent is no
  // longer dirty.
  std::unique_ptr<pb::Message> named(temporary.New());
  SetString(named.get(), "id", real_id);
  t.InWrite([&](leveldb::WriteBatch* batch, db::WriteView* view) {
    // The temporary version gives way first, then the named one is written, then the children
    // move. MoveChildren takes its view from the storage's write state, so it has to run inside
    // this write.
    t.storage().OverwriteExisting(type, *named, temporary, view, changes);
    t.storage().WriteObject(type, *named, nullptr, view, changes);
    type.MoveChildren(batch, &t.storage(), *named, temp_id, real_id, changes);
  });
}

// Reads the list from the database itself, so it shows what a finished write has left there.
std::vector<std::string> List(TestStorage& t, const std::string& list) {
  std::vector<std::string> ids;
  EXPECT_TRUE(Index(t.db().db()).Read(list, &ids));
  return ids;
}

// A parent's child lists follow its new id, and so do the references of its dirty temporary
// children.
TEST(StoreKindsTest, ChildrenFollowAParentsServerId) {
  const struct {
    proto::id::Type parent;
    proto::id::Type child;
    std::vector<const char*> fields;  // set to the parent's id
    const char* list;                 // the child list, named after the parent
  } kCases[] = {
      {proto::id::THREAD, proto::id::MESSAGE, {"thread_id", "root_id"}, "Message/"},
      {proto::id::THREAD, proto::id::FOLDER_OBJECT, {"object_id"}, "FolderObject/object/"},
      {proto::id::DOCUMENT, proto::id::SECTION, {"document_id"}, "Section/"},
      {proto::id::WORKGROUP, proto::id::WORKGROUP_MEMBER, {"workgroup_id"}, "WorkgroupMember/"},
  };
  // A new store for each case keeps the lists of one pair of kinds out of the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    TestStorage t;
    const std::string temp_id = ID::NewTempId(c.parent);
    const std::string real_id = ID::NewId(c.parent, "");
    const std::unique_ptr<pb::Message> parent = NewLocal(t, c.parent, temp_id);
    const std::unique_ptr<pb::Message> child = NewLocal(t, c.child, ID::NewTempId(c.child));
    // A message names its thread in two fields, and both have to follow.
    for (const char* field : c.fields) SetString(child.get(), field, temp_id);
    Changes changes(Source::LOCAL);
    ASSERT_TRUE(t.storage().Write({parent.get(), child.get()}, &changes));
    const std::string child_id = GetString(*child, "id");
    // Proves that the child was listed under the temporary name; otherwise the later check that
    // this list is empty would also pass if nothing had ever been filed.
    ASSERT_EQ(List(t, c.list + temp_id), std::vector<std::string>{child_id});

    Rename(t, *parent, real_id, &changes);
    EXPECT_EQ(List(t, c.list + real_id), std::vector<std::string>{child_id});
    EXPECT_TRUE(List(t, c.list + temp_id).empty());
    std::unique_ptr<pb::Message> read(child->New());
    // The child is still found under its own temporary id: only its references to the parent have
    // changed.
    ASSERT_TRUE(t.storage().Read(child_id, read.get(), false));
    for (const char* field : c.fields) EXPECT_EQ(GetString(*read, field), real_id) << field;
  }
}

// A section's children name it among their parents, and messages annotate it.
TEST(StoreKindsTest, SectionsAndMessagesFollowASectionsServerId) {
  TestStorage t;
  const std::string temp_id = ID::NewTempId(proto::id::SECTION);
  const std::string real_id = ID::NewId(proto::id::SECTION, "");
  syncer::Section section;
  section.set_id(temp_id);
  section.add_dirty(syncer::Section::kContentFieldNumber);
  // The copy takes the dirty field along, so the child counts as dirty without a further step. Its
  // id must be replaced before the write, or it would be the same object as its parent.
  syncer::Section child = section;
  child.set_id(ID::NewTempId(proto::id::SECTION));
  child.set_position_path("b");
  // The temporary id stands between two others to show that only the matching entry is replaced
  // and that the order holds.
  for (const std::string& parent : {std::string("x"), temp_id, std::string("y")}) {
    child.mutable_parents()->add_ids(parent);
  }
  // Only temporary children are followed: this one, already named, keeps its parents.
  syncer::Section named_child = child;
  // Dirty and with the same parents as the child above, so its server id is what keeps it from
  // being rewritten.
  named_child.set_id(ID::NewId(proto::id::SECTION, ""));
  named_child.set_position_path("c");
  syncer::Message comment;
  comment.set_id(ID::NewTempId(proto::id::MESSAGE));
  // This reference lies in a nested message, which the section's own repointing step has to reach.
  comment.mutable_annotation()->set_id(temp_id);
  comment.add_dirty(syncer::Message::kAnnotationFieldNumber);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write({&section, &child, &named_child, &comment}, &changes));

  Rename(t, section, real_id, &changes);
  syncer::Section read;
  ASSERT_TRUE(t.storage().Read(child.id(), &read, false));
  EXPECT_EQ(std::vector<std::string>(read.parents().ids().begin(), read.parents().ids().end()),
            (std::vector<std::string>{"x", real_id, "y"}));
  ASSERT_TRUE(t.storage().Read(named_child.id(), &read, false));
  // Index 1 is the middle parent, the one that changed in the other child.
  EXPECT_EQ(read.parents().ids(1), temp_id);
  syncer::Message annotated;
  ASSERT_TRUE(t.storage().Read(comment.id(), &annotated, false));
  EXPECT_EQ(annotated.annotation().id(), real_id);
  // Both children are in the new list, although the named one still holds the temporary id in its
  // parents: a list moves as a whole, whatever its members' fields say.
  EXPECT_EQ(List(t, "Section/child/" + real_id),
            (std::vector<std::string>{child.id(), named_child.id()}));
  EXPECT_EQ(List(t, "Message/annotation/" + real_id), std::vector<std::string>{comment.id()});
  EXPECT_TRUE(List(t, "Section/child/" + temp_id).empty());
}

}  // namespace
}  // namespace syncer
