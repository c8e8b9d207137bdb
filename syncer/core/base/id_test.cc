/*
 * Pins the textual id forms by feeding literal ids through the classifiers, the row and column
 * splitters and the kind-character mappings, then checks the shape of freshly made ids. Most tests
 * are tables whose rows are independent, and a failing expectation prints the row's input. Random
 * ids cannot be compared with fixed text, so they are checked by length, fixed characters and
 * digit set, and fed back through the classifier that must recognise them.
 */
#include "syncer/core/base/id.h"

#include <string>

#include "gtest/gtest.h"

namespace syncer {
namespace {

TEST(IdTest, ClassifiesEveryForm) {
  const struct {
    std::string id;
    // An int, because some expected codes are plain numbers: 'x' is 26 + 23 = 49 and '3' is 52 + 3
    // = 55.
    int type;
    // No row sets both temp and new_section, while cell goes with either or neither: "s:r1;c1" is
    // a cell id that is neither.
    bool temp, new_section, cell;
  } kCases[] = {
      {"abcAxdefghi", 49, false, false, false},
      {"abc9Bdefghi", proto::id::DOCUMENT, false, false, false},
      {"abc9Odefghi", proto::id::FOLDER, false, false, false},
      {"abcBAdefghi", kNoType, false, false, false},   // Character 3 is no geo.
      {"abcAAdefghij", kNoType, false, false, false},  // 12 characters.
      {"abcA_defghi", kNoType, false, false, false},
      {"temp:A", kNoType, false, false, false},
      {"temp:Ax", proto::id::THREAD, true, false, false},
      {"temp:3abc", 55, true, false, false},
      {"temp:A:AAA0123456789abcdef0123456789abcdef", proto::id::THREAD, true, false, false},
      {"temp:C:xy", proto::id::SECTION, false, true, false},
      {"temp:C:x", proto::id::SECTION, true, false, false},  // Too short: kind from the 'C'.
      {"s:r1;c1", proto::id::CELL_SECTION, false, false, true},
      {"temp:s:r1;c1", proto::id::CELL_SECTION, false, true, true},
      {"temp:s:temp:Ar;c1", proto::id::CELL_SECTION, true, false, true},
      {"temp:s:r1;temp:Ac", proto::id::CELL_SECTION, true, false, true},
      {"temp:s:temp:C:xy;c1", proto::id::CELL_SECTION, false, true, true},  // A new section row.
      // A column that is itself a cell id decides by its own parts.
      {"temp:s:r1;temp:s:r2;c2", proto::id::CELL_SECTION, false, true, true},
      {"temp:s:r1;temp:s:r2;temp:Ac", proto::id::CELL_SECTION, true, false, true},
      // No column: malformed, not a new section, and answered without end.
      {"temp:s:r1c1", proto::id::CELL_SECTION, true, false, true},
      {"temp:s:r1;temp:s:r2", proto::id::CELL_SECTION, true, false, true},
      {"navigation:x", proto::id::NAVIGATION_OBJECT, false, false, false},
      {"navigation:", kNoType, false, false, false},
      {"sr:x", proto::id::BRIGHTLANE_RECORD, false, false, false},
      {"sr:", kNoType, false, false, false},
      // Prefixed forms as long as a server id, with a geo character where a server id has it.
      {"s:xAydefghi", proto::id::CELL_SECTION, false, false, true},
      {"sr:Aydefghi", proto::id::BRIGHTLANE_RECORD, false, false, false},
      {"", kNoType, false, false, false},
      {std::string("abcA\xff"
                   "defghi"),
       kNoType, false, false, false},
  };
  // Every row goes through all four classifiers, so a form that one of them starts to claim by
  // mistake fails here too.
  for (const auto& c : kCases) {
    EXPECT_EQ(ID::Type(c.id), c.type) << c.id;
    EXPECT_EQ(ID::IsTempId(c.id), c.temp) << c.id;
    EXPECT_EQ(ID::IsNewSectionId(c.id), c.new_section) << c.id;
    EXPECT_EQ(ID::IsCellSectionId(c.id), c.cell) << c.id;
  }
  EXPECT_TRUE(ID::IsNavigationId("navigation:x"));
  EXPECT_TRUE(ID::IsBrightlaneRecordSyncerId("sr:x"));
  // Only the kind character matters between these two: 'D' is code 3, while 'A' is code 0, a
  // thread.
  EXPECT_TRUE(ID::IsMessageId("abcADefghi0"));
  EXPECT_FALSE(ID::IsMessageId("abcAAefghi0"));
}

TEST(IdTest, AnswersDeeplyNestedCellIdsWithoutRecursion) {
  // The interface can send any text as an id.
  std::string id;
  // Each round opens a cell id whose column is all the text that follows, giving 200000 levels in
  // 1.8 million characters. One stack frame per level could overflow the stack.
  for (int i = 0; i < 200000; ++i) id += "temp:s:r;";
  // The innermost part decides for the whole id. Here it has no ';' and so counts as temporary; on
  // the next line it ends in the plain column "c", which makes a new section.
  EXPECT_TRUE(ID::IsTempId(id + "temp:s:r"));
  EXPECT_TRUE(ID::IsNewSectionId(id + "c"));
  EXPECT_EQ(ID::Type(id + "c"), proto::id::CELL_SECTION);
}

TEST(IdTest, SplitsCellIdsIntoRowAndColumn) {
  const struct {
    std::string id, row, column;
  } kCases[] = {
      {"s:r1;c1", "r1", "c1"},
      {"temp:s:r1;c1", "r1", "c1"},
      {"s:r1", "r1", "s:r1"},
      {"temp:s:temp:Ar;c1;x", "temp:Ar", "c1;x"},
      {"a;bcdef", "bcdef", "bcdef"},  // The ';' lies before the row: to the end.
      {"s", "", "s"},
  };
  // Only the first ';' separates, so a column may contain more of them, as in "c1;x". Text without
  // a cell prefix still gets an answer: "a;bcdef" loses its first two characters and yields
  // "bcdef".
  for (const auto& c : kCases) {
    EXPECT_EQ(ID::GetRowId(c.id), c.row) << c.id;
    EXPECT_EQ(ID::GetColId(c.id), c.column) << c.id;
  }
}

TEST(IdTest, MapsKindsToCharactersAndBack) {
  const struct {
    char c;
    int type;
  } kCases[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61}};
  // The rows are the two ends of each character range, where an off-by-one in the offsets 0, 26
  // and 52 would show.
  for (const auto& c : kCases) {
    EXPECT_EQ(ID::TypeFromChar(c.c), c.type) << c.c;
    EXPECT_EQ(ID::CharFromType(static_cast<proto::id::Type>(c.type)), c.c) << c.type;
  }
  // The last two are negative where char is signed, so a lookup must not use them as an index
  // unconverted.
  for (const char c : {'-', '_', ' ', '\0', '\x80', '\xff'})
    EXPECT_EQ(ID::TypeFromChar(c), kNoType);
  // The cell-section kind has a code of 62 or more, so no character can stand for it. The expected
  // text repeats the condition as written in the CHECK, so rewording that condition breaks this
  // line.
  EXPECT_DEATH(ID::CharFromType(proto::id::CELL_SECTION), "CHECK failed: type < 62");
}

TEST(IdTest, TellsValidIds) {
  EXPECT_TRUE(ID::IsValid("abc9Odefghi"));
  EXPECT_FALSE(ID::IsValid("abcBOdefghi"));
  EXPECT_FALSE(ID::IsValid("abcAGdefghi"));  // 'G' is 6, no kind.
  EXPECT_TRUE(ID::IsValidTempId("temp:Oabc"));
  EXPECT_FALSE(ID::IsValidTempId("temp:Gabc"));
  // 'C' does name a kind, but two characters after "temp:C:" make this a new-section id, which is
  // not temporary.
  EXPECT_FALSE(ID::IsValidTempId("temp:C:xy"));
}

TEST(IdTest, MakesIdsOfTheFixedForms) {
  const std::string temp = ID::NewTempId(proto::id::THREAD);
  // 5 for "temp:", 1 for the kind character and 31 digits.
  ASSERT_EQ(temp.size(), 37u);
  EXPECT_EQ(temp.substr(0, 6), "temp:A");
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 6), std::string::npos) << temp;
  EXPECT_EQ(ID::Type(temp), proto::id::THREAD);
  EXPECT_TRUE(ID::IsTempId(temp));
  EXPECT_NE(ID::NewTempId(proto::id::THREAD), temp);

  const std::string thread = ID::NewTempThreadId(ID::EncodeShard(ID::RandomShardValue()));
  // 7 for "temp:A:", 3 shard characters and 32 digits. The digit search below starts at 10 because
  // shard characters may be capitals.
  ASSERT_EQ(thread.size(), 42u);
  EXPECT_EQ(thread.substr(0, 7), "temp:A:");
  EXPECT_EQ(thread.find_first_not_of("0123456789abcdef", 10), std::string::npos) << thread;
  EXPECT_EQ(ID::Type(thread), proto::id::THREAD);

  const std::string server = ID::NewId(proto::id::FOLDER, "");
  ASSERT_EQ(server.size(), 11u);
  // Position 3 is the geo character, 'O' is the folder code 14, and the 'A' after it is expected
  // in both server ids here.
  EXPECT_EQ(server.substr(3, 3), "AOA");
  EXPECT_EQ(ID::Type(server), proto::id::FOLDER);
  // Four characters of the prefix are used and the 'q' is dropped; 'E', code 4, follows as the
  // user kind.
  EXPECT_EQ(ID::NewId(proto::id::USER, "xyz9q").substr(0, 6), "xyz9EA");

  // A sample can only catch a value outside the range; it does not show that both ends are
  // reached.
  for (int i = 0; i < 100; ++i) {
    const int shard = ID::RandomShardValue();
    EXPECT_GE(shard, 0);
    EXPECT_LE(shard, 32768);
  }
}

// Each character carries five bits: 32767 is three groups of 31, and 31 is 'f'. 32768 has only bit
// 15 set, which is dropped, so it encodes like 0.
TEST(IdTest, EncodesShards) {
  const struct {
    unsigned value;
    std::string text;
  } kCases[] = {
      {0, "AAA"}, {32768, "AAA"}, {32767, "fff"}, {1, "AAB"}, {1 << 10 | 2 << 5 | 3, "BCD"}};
  for (const auto& c : kCases) EXPECT_EQ(ID::EncodeShard(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace syncer
