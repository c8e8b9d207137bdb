/*
 * Tests the per-kind type objects and the ordering of parcel versions. The first test goes from a
 * kind code or an id to its type object and on to the message class that object builds. The second
 * feeds the same messages to different type objects to show where their answers agree and where
 * they part. The last two fix the set of kinds that gets enumerated and the comparison of version
 * strings.
 */
#include "syncer/core/records/type.h"

#include <gtest/gtest.h>

#include "proto/syncer.pb.h"
#include "syncer/core/records/test_util.h"

namespace syncer {
namespace {

TEST(TypeTest, CreateGivesEachKindItsClassAndUnknownCodesNoMessages) {
  const struct {
    proto::id::Type kind;
    // Null means that New gives no message and descriptor is null too, while type still reports
    // the code it was created with.
    const google::protobuf::Descriptor* message;
  } kCases[] = {
      {proto::id::THREAD, syncer::Thread::descriptor()},
      {proto::id::SECTION, syncer::Section::descriptor()},
      {proto::id::CELL_SECTION, syncer::Section::descriptor()},
      {proto::id::COMPANY_MEMBER, syncer::CompanyMember::descriptor()},
      {proto::id::BRIGHTLANE_RECORD, syncer::BrightlaneRecord::descriptor()},
      {proto::id::USER_SESSION, nullptr},  // a kind without a class
      {static_cast<proto::id::Type>(85), nullptr},
  };
  for (const auto& c : kCases) {
    const std::unique_ptr<Type> type = Type::Create(c.kind);
    EXPECT_EQ(type->type(), c.kind);
    const std::unique_ptr<google::protobuf::Message> message = type->New();
    EXPECT_EQ(message ? message->GetDescriptor() : nullptr, c.message) << c.kind;
    EXPECT_EQ(type->descriptor(), c.message) << c.kind;
    EXPECT_EQ(Type::Get(c.kind).type(), c.kind);
  }
  // Get also takes an id in place of a kind, and here finds the kind from the text of a temporary
  // id.
  EXPECT_EQ(Type::Get(leveldb::Slice("temp:s:r;c")).type(), proto::id::CELL_SECTION);
}

TEST(TypeTest, TypedAndReflectiveAccessorsReadTheHeader) {
  syncer::Thread thread;
  thread.set_id("abcAAxxxxxx");
  thread.set_sequence(7);
  thread.set_temp_id("temp:A:x");
  thread.add_pending(4);
  thread.set_root_id("");
  const Type& typed = Type::Get(proto::id::THREAD);
  const types::UnknownType reflective(proto::id::THREAD);
  // Set but empty: the typed layer keeps it, the base falls back to the id.
  EXPECT_EQ(typed.root_id(thread), "");
  EXPECT_EQ(reflective.root_id(thread), "abcAAxxxxxx");
  for (const Type* type : {&typed, static_cast<const Type*>(&reflective)}) {
    EXPECT_EQ(type->id(thread), "abcAAxxxxxx");
    EXPECT_EQ(type->sequence(thread), 7);
    EXPECT_EQ(type->temp_id(thread), "temp:A:x");
    EXPECT_FALSE(type->is_dirty(thread));
    EXPECT_TRUE(type->is_pending(thread));
  }

  // A section counts under its thread; an antimatter section adds nothing.
  syncer::Section section;
  section.set_id("abcACsec000");
  section.set_thread_id("abcAAxxxxxx");
  // Differs from the thread id on purpose, so the check below shows that a section's root comes
  // from thread_id and not from this field.
  section.set_root_id("other");
  section.set_part_checksum(9);
  const Type& sections = Type::Get(proto::id::SECTION);
  EXPECT_EQ(sections.root_id(section), "abcAAxxxxxx");
  EXPECT_EQ(sections.part_checksum(section), 9u);
  section.set_is_antimatter_section(true);
  EXPECT_EQ(sections.part_checksum(section), 0u);

  // The capture has to exist before the call whose warning it collects.
  records_test::LogCapture log;
  EXPECT_EQ(Type::Get(proto::id::CELL_SECTION).root_id(section), "");
  EXPECT_EQ(log.Lines(LogMessage::WARN),
            std::vector<std::string>{"root_id should not be called on cell section abcACsec000"});

  sections.MarkChecksumsUnknown(&section);
  EXPECT_EQ(section.part_checksum(), kChecksumUnknown);
  EXPECT_EQ(section.modality(), kChecksumUnknown);
}

TEST(TypeTest, ForEachTypeVisitsEveryKindOnceInOrder) {
  std::vector<int> codes;
  ForEachType([&](const Type& type) { codes.push_back(type.type()); });
  // The codes run from 0 to 84 with gaps, since 46 kinds share 85 possible values. A new kind
  // changes this count, and one numbered above 84 also changes the last check.
  EXPECT_EQ(codes.size(), 46u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(codes.front(), 0);
  EXPECT_EQ(codes.back(), 84);
}

TEST(TypeTest, ParcelVersionsOrderAsNumbers) {
  // Older means strictly smaller, so 12 against 12 is false. As text "10" sorts before "9", yet 9
  // must count as older than 10.
  const struct {
    const char* stored;
    const char* incoming;
    bool older;
  } kCases[] = {{"9", "10", true},   {"10", "9", false}, {"12", "13", true},
                {"12", "12", false}, {"ab", "b0", true}, {"\xff", "0", false}};
  // An assertion rather than an expectation, because the loop dereferences the result.
  const std::unique_ptr<ParcelType> order = ParcelType::Create(Parcel::THUMBNAIL);
  ASSERT_NE(order, nullptr);
  for (const auto& c : kCases) {
    EXPECT_EQ(order->IsOlderVersion(c.stored, c.incoming), c.older)
        << c.stored << " " << c.incoming;
  }
  EXPECT_NE(ParcelType::Create(Parcel::BRIGHTLANE_RECORD_DESCRIBE), nullptr);
  EXPECT_EQ(ParcelType::Create(static_cast<Parcel_Type>(1)), nullptr);
}

}  // namespace
}  // namespace syncer
