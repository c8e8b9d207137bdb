/*
 * Checks the order and the early stop of the payload walk, then which list an id's kind leads to.
 * Objects are compared by id or by descriptor, so no other field needs filling.
 */
#include "syncer/core/records/payload.h"

#include <gtest/gtest.h>

#include "proto/syncer.pb.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

TEST(PayloadTest, WalksListsInOrderAndStopsWhenAsked) {
  Payload payload;
  // The visitor would refuse anything, so true means that it was not called.
  EXPECT_TRUE(ForEachPayloadObject(payload, [](auto&&...) { return false; }));

  // Added before the threads but expected last: the order of the walk does not depend on the order
  // of adding.
  payload.add_users()->set_id("u1");
  payload.add_threads()->set_id("t1");
  payload.add_threads()->set_id("t2");
  payload.add_messages()->set_id("m1");
  // A cell section, which must not turn up in `seen`.
  payload.add_document_cell_sections()->add_cell_sections()->set_id("s:r;c");
  std::vector<std::string> seen;
  EXPECT_TRUE(ForEachPayloadObject(payload, [&](const std::string& id, const Type& type,
                                                const google::protobuf::Message& object) {
    seen.push_back(id + "/" + std::to_string(type.type()));
    EXPECT_EQ(type.id(object), id);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"t1/0", "t2/0", "m1/3", "u1/4"}));

  seen.clear();
  EXPECT_FALSE(ForEachPayloadObject(payload, [&](const std::string& id, auto&&...) {
    seen.push_back(id);
    // The refused object itself has been seen; m1 after it has not.
    return id != "t2";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"t1", "t2"}));
}

TEST(PayloadTest, AddsAnObjectToTheListOfTheIdsKind) {
  const struct {
    const char* id;
    const char* list;  // null: nothing added
  } kCases[] = {
      {"abcAAxxxxxx", "threads"},
      {"temp:J0123456789abcdef0123456789abcde", "contacts"},
      {"temp:d0123456789abcdef0123456789abcde", "company_members"},
      {"sr:001", "brightlane_records"},
      {"s:r;c", nullptr},
      {"navigation:x", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : kCases) {
    Payload payload;
    google::protobuf::Message* added = AddObjectToPayload(&payload, c.id);
    if (c.list == nullptr) {
      EXPECT_EQ(added, nullptr) << c.id;
      // Even an empty element of a repeated field takes up bytes when serialized, so a size of 0
      // proves that none was added.
      EXPECT_EQ(payload.ByteSizeLong(), 0u) << c.id;
      continue;
    }
    ASSERT_NE(added, nullptr) << c.id;
    const auto* field = Payload::descriptor()->FindFieldByName(c.list);
    EXPECT_EQ(payload.GetReflection()->FieldSize(payload, field), 1) << c.id;
    // Comparing pointers is enough, as a generated type has a single descriptor.
    EXPECT_EQ(added->GetDescriptor(), field->message_type()) << c.id;
  }
}

}  // namespace
}  // namespace syncer
