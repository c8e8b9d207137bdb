/*
 * Checks the PbLite codec through generated message classes, in both directions. The table tests
 * set fields or read a text and compare the written form with a literal, mostly by way of Reread,
 * which picks the class by name from the registry, or Text, which takes a typed message. Others
 * call the stream methods directly, to see what happens at block ends and with the boolean switch.
 * The last part draws random field values for each registered message, spells each value once
 * loosely and once as the writer must, and compares after a pass through the codec and another
 * through protobuf's binary form.
 */
#include "proto/pblite/pblite.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "proto/pblite/pblite_registry.h"
#include "proto/pblite/testdata/pblite_test.pb.h"
#include "proto/pblite/testdata/pblite_test_lite.pb.h"

namespace pblite {
namespace {

using ::pblite::testing::FieldInfo;
using ::pblite::testing::FieldKind;
using ::pblite::testing::MessageInfo;

// Reads `text` into a fresh message of `type` and writes it back; "FAIL" when reading fails.
std::string Reread(const char* type, const std::string& text) {
  // The class is found at run time, so a table row can name its type as a string. An unknown type,
  // a refused text and a failed write give three different results: a row that expects "FAIL" is
  // not satisfied by a misspelt type name or by a write that went wrong.
  const MessageInfo* info = ::pblite::testing::FindMessage(type);
  if (info == nullptr) return std::string("no type ") + type;
  // create() hands out a raw pointer that the caller owns, so it goes straight into a unique_ptr
  // and is released on each return path below.
  std::unique_ptr<google::protobuf::MessageLite> message(info->create());
  if (!info->parse(message.get(), text)) return "FAIL";
  std::string out;
  if (!info->serialize(*message, &out)) return "WRITE FAIL";
  return out;
}

// A template because the PbLite methods belong to the generated classes and not to MessageLite.
// The check is EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a
// function that returns a string; after a failure the partial text is still returned and compared.
template <typename T>
std::string Text(const T& message) {
  std::string out;
  EXPECT_TRUE(message.SerializePartialToPbLiteString(&out));
  return out;
}

// Element N holds field N and no field has number 0, so a text with any field set begins with
// `[null`. Presence counts, not value: `empty` gives `[]` while `zero`, whose number was set to 0,
// gives `[null,0]`. Likewise a submessage that was only created appears as `[]` in its place.
TEST(PbLiteTest, WritesTheWorkedExamples) {
  pblite_test::Basic empty, number_and_text, flag, zero;
  number_and_text.set_number(5);
  number_and_text.set_text("a");
  flag.set_flag(true);
  zero.set_number(0);
  pblite_test::Lists list;
  list.add_int32_values(1);
  list.add_int32_values(2);
  pblite_test::Lists named, named_empty;
  named.add_named_values()->set_name("x");
  named_empty.add_named_values();
  pblite_test::Record nested, nested_empty;
  nested.mutable_author()->set_name("x");
  nested_empty.mutable_author();
  pblite_test::Scalars fixed, third, nan, escaped;
  fixed.set_fixed64_value(7);
  // A third as a double is 0.3333333333333333148296...; rounded to 21 significant digits it ends
  // in 14830, and the trailing zero is dropped, which gives the 0.33333333333333331483 expected
  // below.
  third.set_double_value(1.0 / 3);
  nan.set_double_value(std::numeric_limits<double>::quiet_NaN());
  escaped.set_string_value("a\"\tb\x01");
  pblite_test::Gap gap;
  gap.set_fourth(-7);

  const struct {
    std::string text, expected;
  } kCases[] = {
      {Text(empty), "[]"},
      {Text(number_and_text), R"([null,5,null,"a"])"},
      {Text(flag), "[null,null,1]"},
      {Text(zero), "[null,0]"},
      {Text(list), "[null,[1,2]]"},
      {Text(named),
       R"([null,null,null,null,null,null,null,null,null,null,null,null,[[null,null,"x"]]])"},
      {Text(named_empty), "[null,null,null,null,null,null,null,null,null,null,null,null,[[]]]"},
      {Text(nested), R"([null,null,null,null,null,null,[null,null,"x"]])"},
      {Text(nested_empty), "[null,null,null,null,null,null,[]]"},
      {Text(fixed), R"([null,null,null,null,null,"7"])"},
      {Text(third), "[null,null,null,null,null,null,null,0.33333333333333331483]"},
      {Text(nan), "[null,null,null,null,null,null,null,Infinity]"},
      {Text(escaped), R"([null,null,null,null,null,null,null,null,null,"a\"\tb\u0001"])"},
      {Text(gap), "[null,null,null,null,-7]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected);
}

// Each text is read into a fresh message and written back: the expected text shows the fields
// that were read, "FAIL" a refused text.
TEST(PbLiteTest, ReadsTheFormsAndRefusesTheRest) {
  const char* kBasic = "pblite_test.Basic";
  const char* kScalars = "pblite_test.Scalars";
  const char* kLists = "pblite_test.Lists";
  const char* kGap = "pblite_test.Gap";
  // The position moves on at commas only. So `"a""b"` puts both strings into field 3, where the
  // second replaces the first, and `[1][2]` appends both lists to field 1. A null is accepted at a
  // position without a field, but a value there is refused: `[5]` fails at position 0, and a 7 at
  // position 4 of Basic fails although five nulls pass. Reading ends at the message's own `]`,
  // which is why `[null,5]xyz` succeeds.
  const struct {
    const char* type;
    std::string text, expected;
  } kCases[] = {
      // Message form.
      {kBasic, "[]", "[]"},
      {kBasic, "[null]", "[]"},
      {kBasic, "[,]", "[]"},
      {kBasic, "[null,null,null]", "[]"},
      {kBasic, "[null,null,null,null,null]", "[]"},
      {kBasic, "", "FAIL"},
      {kBasic, "null", "FAIL"},
      {kBasic, "[", "FAIL"},
      {kBasic, "[null,5,]", "[null,5]"},
      {kBasic, "[,5]", "[null,5]"},
      {kBasic, "[5]", "FAIL"},
      {kBasic, "[null,5]xyz", "[null,5]"},
      {kBasic, " [null,5]", "FAIL"},
      {kBasic, "[null, 5]", "FAIL"},
      {kBasic, "[null,5\n]", "FAIL"},
      {kBasic, "[null,null,null,null,7]", "FAIL"},
      {kGap, "[null,1]", "FAIL"},
      {kBasic, "[nullx]", "FAIL"},
      {kBasic, "[null,null,null,\"a\"\"b\"]", R"([null,null,null,"b"])"},
      {kBasic, "[null,5,null,\"a\",]", R"([null,5,null,"a"])"},
      // Numbers into an int32.
      {kBasic, "[null,1.9]", "[null,1]"},
      {kBasic, "[null,1e5]", "[null,1]"},
      {kBasic, "[null,-0]", "[null,0]"},
      {kBasic, "[null,1.]", "[null,1]"},
      {kBasic, "[null,-2147483648]", "[null,-2147483648]"},
      {kBasic, "[null,2147483648]", "FAIL"},
      {kBasic, "[null,4294967296]", "FAIL"},
      {kBasic, "[null,01]", "FAIL"},
      {kBasic, "[null,+1]", "FAIL"},
      {kBasic, "[null,.5]", "FAIL"},
      {kBasic, "[null,1e]", "FAIL"},
      {kBasic, "[null,-]", "FAIL"},
      {kBasic, "[null,\"1\"]", "FAIL"},
      {kBasic, "[null,Infinity]", "FAIL"},
      {kBasic, "[null,1", "FAIL"},
      {kBasic, "[null,1\"]", "FAIL"},
      {kBasic, "[null,1}]", "FAIL"},
      {kBasic, "[null,true]", "FAIL"},
      // Other numeric kinds.
      {kScalars, "[null,null,-0]", "[null,null,0]"},
      {kScalars, "[null,null,4294967295]", "[null,null,4294967295]"},
      {kScalars, "[null,null,-1]", "FAIL"},
      {kScalars, "[null,null,4294967296]", "FAIL"},
      {kScalars, "[null,null,null,-9223372036854775808]", "[null,null,null,-9223372036854775808]"},
      {kScalars, "[null,null,null,9223372036854775808]", "FAIL"},
      {kScalars, "[null,null,null,null,18446744073709551615]",
       "[null,null,null,null,18446744073709551615]"},
      {kScalars, "[null,null,null,null,-1]", "FAIL"},
      {kScalars, R"([null,null,null,null,null,"18446744073709551615"])",
       R"([null,null,null,null,null,"18446744073709551615"])"},
      {kScalars, "[null,null,null,null,null,7]", "FAIL"},
      {kScalars, R"([null,null,null,null,null,"7])", "FAIL"},
      {kScalars, "[null,null,null,null,null,null,0.1]",
       "[null,null,null,null,null,null,0.100000001490116119385]"},
      {kScalars, "[null,null,null,null,null,null,1e39]",
       "[null,null,null,null,null,null,Infinity]"},
      {kScalars, "[null,null,null,null,null,null,-1e-50]", "[null,null,null,null,null,null,-0]"},
      {kScalars, "[null,null,null,null,null,null,null,Infinity]",
       "[null,null,null,null,null,null,null,Infinity]"},
      {kScalars, "[null,null,null,null,null,null,null,1e400]",
       "[null,null,null,null,null,null,null,Infinity]"},
      {kScalars, "[null,null,null,null,null,null,null,0.00001e-400]",
       "[null,null,null,null,null,null,null,0]"},
      {kScalars, "[null,null,null,null,null,null,null,5e-324]",
       "[null,null,null,null,null,null,null,4.94065645841246544177e-324]"},
      {kScalars, "[null,null,null,null,null,null,null,-Infinity]", "FAIL"},
      {kScalars, "[null,null,null,null,null,null,null,NaN]", "FAIL"},
      {kScalars, "[null,null,null,null,null,null,null,null,99]",
       "[null,null,null,null,null,null,null,null,99]"},
      // Booleans (numeric).
      {kBasic, "[null,null,1]", "[null,null,1]"},
      {kBasic, "[null,null,0]", "[null,null,0]"},
      {kBasic, "[null,null,true]", "FAIL"},
      {kBasic, "[null,null,false]", "FAIL"},
      {kBasic, "[null,null,2]", "FAIL"},
      {kBasic, "[null,null,-0]", "FAIL"},
      {kBasic, "[null,null,1.0]", "FAIL"},
      {kBasic, "[null,null,\"1\"]", "FAIL"},
      // Repeated fields.
      {kLists, "[null,[1,2,]]", "[null,[1,2]]"},
      {kLists, "[null,[]]", "[]"},
      {kLists, "[null,[1,null]]", "FAIL"},
      {kLists, "[null,[,1]]", "FAIL"},
      {kLists, "[null,[1 ]]", "FAIL"},
      {kLists, "[null,[1]", "FAIL"},
      {kLists, "[null,1]", "FAIL"},
      {kLists, "[null,[1][2]]", "[null,[1,2]]"},
      {kLists, R"([null,null,null,null,null,["1",7]])", "FAIL"},
      {kLists, R"([null,null,null,null,null,null,null,null,null,["a",,"b"]])", "FAIL"},
      {kLists, R"([null,null,null,null,null,null,null,null,null,["a",]])",
       R"([null,null,null,null,null,null,null,null,null,["a"]])"},
      {kLists, "[null,null,null,null,null,null,null,null,null,[null]]", "FAIL"},
      {kLists, "[null,null,null,null,null,null,null,null,null,null,null,[1,0]]",
       "[null,null,null,null,null,null,null,null,null,null,null,[1,0]]"},
      {kLists, "[null,null,null,null,null,null,null,null,null,null,null,null,[[],[null,7]]]",
       "[null,null,null,null,null,null,null,null,null,null,null,null,[[],[null,7]]]"},
      {kLists, "[null,null,null,null,null,null,null,null,null,null,null,null,[null]]", "FAIL"},
      // Strings.
      {kBasic, R"([null,null,null,"a\/b"])", R"([null,null,null,"a/b"])"},
      {kBasic, R"([null,null,null,"\u00e9\u00E9"])", "[null,null,null,\"\xC3\xA9\xC3\xA9\"]"},
      {kBasic, R"([null,null,null,"\u0000"])", R"([null,null,null,"\u0000"])"},
      {kBasic, "[null,null,null,\"\t\n\"]", R"([null,null,null,"\t\n"])"},
      {kBasic, R"([null,null,null,"\b\f\n\r\t\"\\"])", R"([null,null,null,"\b\f\n\r\t\"\\"])"},
      {kBasic, R"([null,null,null,"\u2028"])", R"([null,null,null,"\u2028"])"},
      // A lone half is stored as its three bytes and written back as it came.
      {kBasic, R"([null,null,null,"\ud83d"])", R"([null,null,null,"\ud83d"])"},
      {kBasic, R"([null,null,null,"\x41"])", "FAIL"},
      {kBasic, R"([null,null,null,"\u12zz"])", "FAIL"},
      {kBasic, R"([null,null,null,"\u12"])", "FAIL"},
      {kBasic, R"([null,null,null,"abc)", "FAIL"},
      {kBasic, R"([null,null,null,"abc\)", "FAIL"},
      {kBasic, "[null,null,null,5]", "FAIL"},
      {kBasic, "[null,null,null,[]]", "FAIL"},
  };
  // The failing input is printed because `expected` is often just "FAIL" or `[]`, which would not
  // tell the rows apart.
  for (const auto& c : kCases) EXPECT_EQ(Reread(c.type, c.text), c.expected) << c.text;
}

TEST(PbLiteTest, JoinsEscapedSurrogatePairsIntoOneCharacter) {
  // The literal before "A" is split because a \x escape takes as many hex digits as follow it:
  // "\xBDA" would be read as one number too large for a char. The row with `x` needs no split, as
  // x is no hex digit.
  const struct {
    std::string text, expected;
  } kCases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // Lone halves keep their three-byte form.
      {R"("\ud83d")", "\xED\xA0\xBD"},
      {R"("\ude00")", "\xED\xB8\x80"},
      {R"("\ud83dx")", "\xED\xA0\xBDx"},
      {R"("\ud83d\u0041")",
       "\xED\xA0\xBD"
       "A"},
      {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
  };
  for (const auto& c : kCases) {
    pblite_test::Basic message;
    ASSERT_TRUE(message.ParsePartialFromPbLiteString("[null,null,null," + c.text + "]")) << c.text;
    EXPECT_EQ(message.text(), c.expected) << c.text;
  }
}

// A second read adds to the message: a single value is overwritten (sequence 3 becomes 4), a
// repeated field is appended to (1 becomes 1,2), a submessage is merged field by field (author
// keeps 9 and gains "n"), and a null leaves its field alone, so the id stays "r".
TEST(PbLiteTest, MergesIntoWhatTheMessageHolds) {
  pblite_test::Record record;
  record.set_id("r");
  record.set_sequence(3);
  record.add_dirty(1);
  record.mutable_author()->set_id(9);
  ASSERT_TRUE(
      record.ParsePartialFromPbLiteString(R"([null,null,4,null,[2],null,[null,null,"n"]])"));
  EXPECT_EQ(Text(record), R"([null,"r",4,null,[1,2],null,[null,9,"n"]])");

  // A failed read keeps what it read before the fault.
  pblite_test::Record partial;
  // The bare `x` begins no token, so the read fails inside the list, after 1 and 2 were added.
  // Callers must expect such a half-filled message when the result is false.
  EXPECT_FALSE(partial.ParsePartialFromPbLiteString(R"([null,"a",5,null,[1,2,x]])"));
  EXPECT_EQ(Text(partial), R"([null,"a",5,null,[1,2]])");
}

TEST(PbLiteTest, LimitsNesting) {
  // Builds `depth` messages, each but the last holding the next one as its element 8. chain(1) is
  // `[]`; chain(3) is the prefix twice, `[]`, then `]]`.
  auto chain = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "[null,null,null,null,null,null,null,null,";
    text += "[]";
    for (int i = 1; i < depth; ++i) text += "]";
    return text;
  };
  // The reader counts the top-level message as level 1, so chain(100) enters 99 nested ones and
  // the last raises the depth from 99 to 100, which is allowed. chain(101) needs one more entry at
  // depth 100 and is refused there.
  pblite_test::Record record;
  EXPECT_TRUE(record.ParsePartialFromPbLiteString(chain(kMaxNesting)));
  EXPECT_EQ(Text(record), chain(kMaxNesting));
  pblite_test::Record too_deep;
  EXPECT_FALSE(too_deep.ParsePartialFromPbLiteString(chain(kMaxNesting + 1)));
  // Deep lists of lists never recurse past one level; a hostile text fails at once.
  EXPECT_FALSE(too_deep.ParsePartialFromPbLiteString(std::string(100000, '[')));
}

TEST(PbLiteTest, WritesEdgeValues) {
  // Values whose written form loses something or is easily lost: negative infinity is written as
  // `Infinity` and so comes back positive, negative zero keeps its sign, and false and the empty
  // string are written because they were set. The slash and the byte 7F go out unescaped, the two
  // line separators as escapes.
  pblite_test::Scalars message;
  message.set_float_value(-std::numeric_limits<float>::infinity());
  message.set_double_value(-0.0);
  message.set_string_value("/\x7F\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80");
  message.set_bool_value(false);
  message.set_class_("");
  EXPECT_EQ(Text(message),
            "[null,null,null,null,null,null,Infinity,-0,null,"
            "\"/\x7F\\u2028\\u2029\xC3\xA9\xF0\x9F\x98\x80\",null,0,\"\"]");
  pblite_test::Scalars reread;
  ASSERT_TRUE(reread.ParsePartialFromPbLiteString(Text(message)));
  EXPECT_EQ(reread.float_value(), std::numeric_limits<float>::infinity());
  // The sign bit is looked at because -0.0 == 0.0 holds, so a plain comparison would also pass if
  // the sign had been lost.
  EXPECT_TRUE(std::signbit(reread.double_value()));
  EXPECT_EQ(reread.string_value(), message.string_value());
}

// Whatever bytes a string holds, the text is valid UTF-8 that can stand inside JavaScript
// source: encoded surrogate halves go out as their escapes, every other maximal ill-formed
// subpart as one U+FFFD. What is written reads back to bytes that write the same text again.
TEST(PbLiteTest, WritesEveryStringAsValidUtf8) {
  // Kept as a std::string so that the rows can join it with + and so that no following letter is
  // taken into its last \x escape.
  const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
  // The count depends on how far a sequence is a valid beginning. E2 82 could still become a
  // character, so together they are one replacement. E0 must be followed by A0 to BF, so in E0 80
  // 80 the E0 stands alone and neither 80 can begin anything: three. F4 allows at most 8F next, so
  // F4 90 80 80 gives four. The row with the zero byte passes its length, since a plain literal
  // would end there.
  const struct {
    std::string value, written;
    size_t replacements;
  } kCases[] = {
      // Well-formed text, the edges of each length included, is copied.
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", 0},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       0},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)", 0},
      {std::string("\x00\x01\x1F\x7F", 4),
       R"(\u0000\u0001\u001f)"
       "\x7F",
       0},
      // A byte that begins no sequence, or a sequence cut short, is one U+FFFD.
      {"caf\xE9", "caf" + kR, 1},
      {"caf\xE9!", "caf" + kR + "!", 1},
      {"a\x80", "a" + kR, 1},
      {"\xBF\xBF", kR + kR, 2},
      {"ab\xC3", "ab" + kR, 1},
      {"\xC3\"", kR + "\\\"", 1},
      {"\xE2\x82", kR, 1},
      {"\xE2\x82x", kR + "x", 1},
      {"\xF0\x9F\x98", kR, 1},
      {"\xF0\x9F\x98\xC3\xA9", kR + "\xC3\xA9", 1},
      // Overlong forms and code points beyond U+10FFFF: every byte is a subpart of its own.
      {"\xC0\x80", kR + kR, 2},
      {"\xC1\xBF", kR + kR, 2},
      {"\xE0\x80\x80", kR + kR + kR, 3},
      {"\xE0\x9F\xBF", kR + kR + kR, 3},
      {"\xF0\x8F\xBF\xBF", kR + kR + kR + kR, 4},
      {"\xF4\x90\x80\x80", kR + kR + kR + kR, 4},
      {"\xF5\x80\x80\x80", kR + kR + kR + kR, 4},
      {"\xF7\xBF\xBF\xBF", kR + kR + kR + kR, 4},
      {"\xF8\x88", kR + kR, 2},
      {"\xFE\xFF", kR + kR, 2},
      // Surrogate halves, as the reader stores a lone escape: the script gets its string back.
      {"\xED\xA0\xBD", R"(\ud83d)", 0},
      {"\xED\xB8\x80", R"(\ude00)", 0},
      {"x\xED\xA0\xBDy", R"(x\ud83dy)", 0},
      {"\xED\xB8\x80\xED\xA0\xBD", R"(\ude00\ud83d)", 0},
      {"\xED\xA0\xBD\xED\xA0\xBD", R"(\ud83d\ud83d)", 0},
      // A pair stored as two halves is the character they make.
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80", 0},
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},
      // A half cut short is one U+FFFD, like any other sequence.
      {"\xED\xA0", kR, 1},
      {"\xED\xA0\xBD\xED\xB8", R"(\ud83d)" + kR, 1},
  };
  for (const auto& c : kCases) {
    pblite_test::Basic message;
    message.set_text(c.value);
    std::string text;
    // A fresh report for each row, so that the counts start from zero.
    WriteReport report;
    ASSERT_TRUE(message.SerializePartialToPbLiteString(&text, &report)) << c.value;
    EXPECT_EQ(text, "[null,null,null,\"" + c.written + "\"]") << c.value;
    EXPECT_EQ(report.replacements, c.replacements) << c.value;
    // Basic has no id to report, so its type name stands in the list. The name appears once even
    // when a row has several replacements, as BF BF does with two.
    EXPECT_EQ(report.records, c.replacements == 0 ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"pblite_test.Basic"})
        << c.value;
    // The text is what is compared after reading back, since the replaced bytes themselves are
    // gone: `caf` + E9 comes back with EF BF BD at its end. The check is that a second pass
    // changes nothing more.
    pblite_test::Basic reread;
    ASSERT_TRUE(reread.ParsePartialFromPbLiteString(text)) << text;
    EXPECT_EQ(Text(reread), text) << c.value;

    // Bytes fields, single and repeated, go through the same escaping.
    pblite_test::Lists bytes;
    bytes.add_bytes_values(c.value);
    EXPECT_EQ(Text(bytes),
              "[null,null,null,null,null,null,null,null,null,null,[\"" + c.written + "\"]]")
        << c.value;
  }
}

// The report names each record that held replaced bytes once: the id of the nearest enclosing
// message with one, else the type written; the text itself never.
TEST(PbLiteTest, ReportsTheRecordsWhoseTextWasReplaced) {
  // In writing order the author's name comes first and reports r1, then the child's part and the
  // grandchild's part both report c1, then the part `ok` + E9 reports r1 again, since leaving the
  // child brings back the outer id. That makes four replacements but only two names, r1 before c1.
  pblite_test::Record record;
  record.set_id("r1");
  record.mutable_author()->set_name("\xC3");  // Named's id is a number: r1's.
  pblite_test::Record* child = record.mutable_child();
  child->set_id("c1");
  child->add_parts()->set_text("\xFF");
  child->mutable_child()->add_parts()->set_text("\xFE");  // No id of its own: c1's.
  record.add_parts()->set_text("ok\xE9");
  record.add_parts()->set_text("\xED\xA0\xBD");  // A half is no replacement.
  std::string text;
  WriteReport report;
  ASSERT_TRUE(record.SerializePartialToPbLiteString(&text, &report));
  EXPECT_EQ(report.replacements, 4u);
  EXPECT_EQ(report.records, (std::vector<std::string>{"r1", "c1"}));
  EXPECT_FALSE(report.more_records);

  pblite_test::Record unnamed;
  unnamed.add_parts()->set_text("\xE9");
  WriteReport unnamed_report;
  ASSERT_TRUE(unnamed.SerializePartialToPbLiteString(&text, &unnamed_report));
  EXPECT_EQ(unnamed_report.records, std::vector<std::string>{"pblite_test.Record"});

  // Many damaged records make a short list.
  pblite_test::Record parent;
  // `last` walks down the chain; the messages it points to stay owned by `parent`, so nothing here
  // is freed by hand.
  pblite_test::Record* last = &parent;
  // The `<=` is deliberate: with kMaxRecords at 8 it makes nine records, c0 to c8, one more than
  // the list holds. They are met as c8, c7 and so on down to c1, which fills the list, and c0 only
  // sets more_records.
  for (size_t i = 0; i <= WriteReport::kMaxRecords; ++i) {
    last = last->mutable_child();
    last->set_id("c" + std::to_string(i));
    last->add_parts()->set_text("\xE9");
  }
  WriteReport many;
  ASSERT_TRUE(parent.SerializePartialToPbLiteString(&text, &many));
  EXPECT_EQ(many.replacements, WriteReport::kMaxRecords + 1);
  EXPECT_EQ(many.records.size(), WriteReport::kMaxRecords);
  // A record's parts come after its child: the innermost is met first, the outermost not named.
  EXPECT_EQ(many.records.front(), "c" + std::to_string(WriteReport::kMaxRecords));
  EXPECT_TRUE(many.more_records);

  // Without a report the text is the same.
  std::string unreported;
  ASSERT_TRUE(record.SerializePartialToPbLiteString(&unreported));
  // `text` still holds the previous message when this call begins, while `unreported` started
  // empty. They can be equal only if the call replaces the string's contents and does not append
  // to them.
  ASSERT_TRUE(record.SerializePartialToPbLiteString(&text, &report));
  EXPECT_EQ(unreported, text);
}

TEST(PbLiteTest, EscapesLongStringsAcrossChunks) {
  // Long enough to fill several chunks, with escapes, multibyte characters, replacements and
  // halves at every offset: each piece as stored, as written, and as read back.
  const struct {
    // Only the E9 row reads back as something other than it was stored. The order of the rows
    // matters: E9 begins a three-byte sequence and is followed by ED, which cannot continue it, so
    // it stays a single replacement. The half at the end is followed by letters, so it never meets
    // a low half to join with.
    const char *value, *written, *reread;
  } kPieces[] = {
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\n", "\\n", "\n"},
      {"\x1F", "\\u001f", "\x1F"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8"},
      {"\xE9", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xED\xA0\xBD", "\\ud83d", "\xED\xA0\xBD"},
  };
  // Six pieces and three letters make a cycle of 9 steps, which holds 14 stored bytes and 28
  // written ones. A hundred cycles give 1400 bytes that grow to 2800, so the writer must cope with
  // a value that doubles in length.
  constexpr int kCycle = std::size(kPieces) + 3;  // Three letters after the pieces.
  std::string value, expected, reread_value;
  for (int i = 0; i < 100 * kCycle; ++i) {
    if (i % kCycle < static_cast<int>(std::size(kPieces))) {
      value += kPieces[i % kCycle].value;
      expected += kPieces[i % kCycle].written;
      reread_value += kPieces[i % kCycle].reread;
    } else {
      // The letter depends on i and not on the place in the cycle, so it changes from one cycle to
      // the next and a lost or repeated stretch shows in the comparison.
      const char letter = static_cast<char>('a' + i % 26);
      value += letter, expected += letter, reread_value += letter;
    }
  }
  pblite_test::Basic message;
  message.set_text(value);
  EXPECT_EQ(Text(message), "[null,null,null,\"" + expected + "\"]");
  pblite_test::Basic reread;
  ASSERT_TRUE(reread.ParsePartialFromPbLiteString(Text(message)));
  EXPECT_EQ(reread.text(), reread_value);
}

TEST(PbLiteTest, ReadsAndWritesLiteralBooleansWhenAsked) {
  pblite_test::Lists message;
  const std::string text = "[null,null,null,null,null,null,null,null,null,null,null,[true,false]]";
  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  // With false as the first argument the literals true and false are read and written; the reading
  // below shows that 1 is then refused, so the switch selects one form and does not add a second.
  ASSERT_TRUE(message.MergePartialFromZeroCopyJsonStream(false, &input));
  ASSERT_EQ(message.bool_values_size(), 2);
  std::string out;
  {
    // The stream only borrows `out`. The block ends the stream before the string is compared.
    google::protobuf::io::StringOutputStream output(&out);
    EXPECT_TRUE(message.SerializePartialToZeroCopyJsonStream(false, &output));
  }
  EXPECT_EQ(out, "[null,null,null,null,null,null,null,null,null,null,null,[true,false]]");
  pblite_test::Basic numeric;
  // 13 is the length of the literal without its closing zero byte and must change with the text.
  google::protobuf::io::ArrayInputStream one("[null,null,1]", 13);
  EXPECT_FALSE(numeric.MergePartialFromZeroCopyJsonStream(false, &one));
}

TEST(PbLiteTest, UsesTheStreamsAsTheyAre) {
  // The reader gives back what follows the message.
  const std::string text = "[null,5]rest";
  // Without a block size the array stream hands out all 12 bytes at once, which the reader needs,
  // as it looks at the first block only. It uses 8 of them and backs up the other 4, so the next
  // call to Next returns exactly `rest`.
  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  pblite_test::Basic message;
  ASSERT_TRUE(message.MergePartialFromZeroCopyJsonStream(true, &input));
  const void* data;
  int size;
  ASSERT_TRUE(input.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "rest");

  // The writer fills small buffers and reports a stream that refuses one.
  pblite_test::Record record;
  record.set_id(std::string(40, 'x'));
  record.set_color(pblite_test::BLUE);
  const std::string expected = Text(record);
  char buffer[4096];
  // Blocks of 1 to 9 bytes make tokens such as `null` break at different places, so writes have to
  // continue across several buffers. ByteCount is exact right after the call because the unused
  // end of the last block has been given back by then.
  for (int block = 1; block <= 9; ++block) {
    google::protobuf::io::ArrayOutputStream output(buffer, sizeof(buffer), block);
    ASSERT_TRUE(record.SerializePartialToZeroCopyJsonStream(true, &output));
    EXPECT_EQ(std::string(buffer, output.ByteCount()), expected) << block;
  }
  // The refusal is reached only if the text is longer than 100 bytes. The quoted id takes 42, and
  // the nulls up to the color take 5 each with their commas; shortening the id or choosing a field
  // with a lower number can make the write fit and the check fail.
  google::protobuf::io::ArrayOutputStream small(buffer, 100);
  EXPECT_FALSE(record.SerializePartialToZeroCopyJsonStream(true, &small));
}

TEST(PbLiteTest, KeepsEnumNumbersOutsideTheEnum) {
  pblite_test::Scalars full;
  ASSERT_TRUE(full.ParsePartialFromPbLiteString("[null,null,null,null,null,null,null,null,77]"));
  EXPECT_EQ(static_cast<int>(full.color()), 77);
  pblite_test::lite::Request lite;
  ASSERT_TRUE(lite.ParsePartialFromPbLiteString("[null,null,null,null,-3]"));
  EXPECT_EQ(Text(lite), "[null,null,null,null,-3]");

  // In binary form the number survives as an unknown field, written back unchanged.
  for (const google::protobuf::MessageLite* message :
       {static_cast<const google::protobuf::MessageLite*>(&full),
        static_cast<const google::protobuf::MessageLite*>(&lite)}) {
    // Comparing the binary bytes, and not the enum field, also covers a number that the parser has
    // put among the unknown fields. New() gives an empty message of the same class, which matters
    // because the two messages in the loop have different classes.
    const std::string binary = message->SerializePartialAsString();
    std::unique_ptr<google::protobuf::MessageLite> copy(message->New());
    ASSERT_TRUE(copy->ParsePartialFromString(binary));
    EXPECT_EQ(copy->SerializePartialAsString(), binary);
  }
}

TEST(PbLiteTest, GivesTheCodecOnlyToMessagesWithoutOmitMessage) {
  // A type without a codec has no registry entry, so the lookup gives null. A misspelt name would
  // give null too; the two positive lookups show that nested types are registered under their
  // dotted full names, as the negative ones assume.
  EXPECT_NE(::pblite::testing::FindMessage("pblite_test.Record.Part"), nullptr);
  EXPECT_NE(::pblite::testing::FindMessage("pblite_test.lite.Request.Entry"), nullptr);
  EXPECT_EQ(::pblite::testing::FindMessage("pblite_test.Omitted"), nullptr);
  EXPECT_EQ(::pblite::testing::FindMessage("pblite_test.Omitted.Inner"), nullptr);
  EXPECT_EQ(::pblite::testing::FindMessage("pblite_test.lite.Hidden"), nullptr);
}

// ---- Random round trip over every registered codec message

class RandomText {
 public:
  explicit RandomText(uint32_t seed) : random_(seed) {}

  // Builds a text for `info` in two spellings: `input`, with the liberties the reader allows
  // (empty elements, trailing commas, other number spellings, escapes), and `canonical`, what
  // the writer must produce for it.
  void Message(const MessageInfo& info, int depth, std::string* input, std::string* canonical) {
    // Both lists are indexed by field number, and an empty string means that the field is absent.
    // A present value is never empty: even an empty string field is written as two quotes.
    std::vector<std::string> in, out;
    for (int i = 0; i < info.field_count; ++i) {
      const FieldInfo& field = info.fields[i];
      if (Chance(0.4)) continue;
      // Stops messages that contain themselves, such as a Record with a child. The outermost
      // message has depth 0, so texts nest at most four levels, far below the reader's limit.
      if (field.kind == FieldKind::kMessage && depth >= kMaxDepth) continue;
      std::string in_value, out_value;
      if (field.repeated) {
        const int count = Uniform(0, 3);
        in_value = "[";
        out_value = "[";
        for (int k = 0; k < count; ++k) {
          std::string a, b;
          Value(field, depth, &a, &b);
          in_value += (k ? "," : "") + a;
          out_value += (k ? "," : "") + b;
        }
        // Only after at least one element: the reader accepts `[1,]` but refuses a list that
        // begins with a comma.
        if (count > 0 && Chance(0.2)) in_value += ",";
        in_value += "]";
        out_value += "]";
        if (count == 0) out_value.clear();  // an empty list is absent
      } else {
        Value(field, depth, &in_value, &out_value);
      }
      // Relies on the fields coming in ascending order. A lower number after a higher one would
      // shrink the lists here and throw away values already stored.
      in.resize(field.number + 1);
      out.resize(field.number + 1);
      in[field.number] = in_value;
      out[field.number] = out_value;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    *canonical = "[";
    // The two lists may differ in length now. With 5 in field 1 and an empty list in field 3, `in`
    // ends with `[]` but `out` was cut back to field 1: the input may be `[,5,null,[]]` and the
    // canonical text is `[null,5]`.
    for (size_t i = 0; i < out.size(); ++i) {
      *canonical += (i ? "," : "") + (out[i].empty() ? "null" : out[i]);
    }
    *canonical += "]";
    *input = "[";
    for (size_t i = 0; i < in.size(); ++i) {
      *input += (i ? "," : "") + (in[i].empty() ? (Chance(0.5) ? "null" : "") : in[i]);
    }
    if (!in.empty() && Chance(0.2)) *input += ",";
    *input += "]";
  }

 private:
  static constexpr int kMaxDepth = 3;

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  uint64_t Bits() { return random_(); }

  // The small range is -150 to 150 for signed types and 0 to 300 for unsigned ones, so negative
  // numbers appear only where they are allowed. The other half of the time the low bits of a
  // 64-bit draw fill the type.
  template <typename T>
  T Integer() {
    // Small values most of the time, the whole range otherwise.
    if (Chance(0.5)) return static_cast<T>(Uniform(0, 300) - (std::is_signed_v<T> ? 150 : 0));
    return static_cast<T>(Bits());
  }

  // The suffix goes to the input only: 12 may be spelled `12e3`, and the reader must still store
  // 12, not 12000.
  template <typename T>
  void IntegerText(T value, std::string* in, std::string* out) {
    *out = std::to_string(value);
    *in = *out;
    // The reader takes the leading integer of any number.
    if (Chance(0.2)) *in += Chance(0.5) ? ".75" : "e3";
  }

  // 64 bytes are ample: sign, 21 digits, point and an exponent such as e-324 come to less than 30.
  // snprintf follows the C locale of the process, so the program must not switch to one with a
  // decimal comma.
  static std::string Format(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
  }

  void Value(const FieldInfo& field, int depth, std::string* in, std::string* out) {
    switch (field.kind) {
      // No variant spellings here, since a numeric boolean must be exactly 0 or 1; `1.0` is
      // refused.
      case FieldKind::kBool:
        *in = *out = Chance(0.5) ? "1" : "0";
        break;
      case FieldKind::kInt32:
        IntegerText(Integer<int32_t>(), in, out);
        break;
      case FieldKind::kEnum:
        IntegerText(field.enum_values[Uniform(0, field.enum_value_count - 1)], in, out);
        break;
      case FieldKind::kUint32:
        IntegerText(Integer<uint32_t>(), in, out);
        break;
      case FieldKind::kInt64:
        IntegerText(Integer<int64_t>(), in, out);
        break;
      case FieldKind::kUint64:
        IntegerText(Integer<uint64_t>(), in, out);
        break;
      case FieldKind::kFixed64:
        *in = *out = "\"" + std::to_string(Integer<uint64_t>()) + "\"";
        break;
      // Half the draws are eighths between -125 and 125, which a float holds exactly. Zero serves
      // as the mark for the other half, which takes random bits and so reaches denormals, huge
      // values and NaN. The input may carry only 9 significant digits, enough to identify any
      // float, while the writer must still produce 21.
      case FieldKind::kFloat: {
        float value = Chance(0.5) ? static_cast<float>(Uniform(-1000, 1000)) / 8 : 0;
        if (value == 0) {
          const uint32_t bits = static_cast<uint32_t>(Bits());
          std::memcpy(&value, &bits, sizeof(value));
        }
        // The writer has one spelling for all non-finite values, so NaN and both infinities share
        // it.
        if (!std::isfinite(value)) {
          *in = *out = "Infinity";
          break;
        }
        *out = Format("%.21g", value);
        *in = Chance(0.5) ? *out : Format("%.9g", value);
        break;
      }
      // Thirds mostly have no exact binary form, so they try long fractions. 17 significant digits
      // are enough to identify any double, so the shorter input must lead to the same 21-digit
      // output.
      case FieldKind::kDouble: {
        double value = Chance(0.5) ? static_cast<double>(Uniform(-1000, 1000)) / 3 : 0;
        if (value == 0) {
          const uint64_t bits = Bits();
          std::memcpy(&value, &bits, sizeof(value));
        }
        if (!std::isfinite(value)) {
          *in = *out = "Infinity";
          break;
        }
        *out = Format("%.21g", value);
        *in = Chance(0.5) ? *out : Format("%.17g", value);
        break;
      }
      case FieldKind::kString:
      case FieldKind::kBytes:
        String(in, out);
        break;
      case FieldKind::kMessage: {
        const MessageInfo* nested = ::pblite::testing::FindMessage(field.message_type);
        if (nested == nullptr) {
          // Marks the test as failed but does not leave the function, so an empty message is put
          // in to keep the text well formed.
          ADD_FAILURE() << "no codec registered for " << field.message_type;
          *in = *out = "[]";
          break;
        }
        Message(*nested, depth + 1, in, out);
        break;
      }
    }
  }

  void String(std::string* in, std::string* out) {
    // Covers each short escape, the separators, and characters of one to four UTF-8 bytes.
    // Surrogate halves are left out on purpose: two that happened to stand side by side would join
    // into one character, and the canonical text, built character by character, would be wrong.
    static const uint32_t kSamples[] = {
        'a', 'Z',  ' ',  '/',  '"',   '\\',   0,      8,      9,      10,      12,
        13,  0x1F, 0x7F, 0xE9, 0x3B1, 0x2028, 0x2029, 0x4E2D, 0xFFFD, 0x1F600, 0x10FFFF};
    const int length = Chance(0.1) ? Uniform(200, 600) : Uniform(0, 12);
    *in = *out = "\"";
    for (int i = 0; i < length; ++i) {
      const uint32_t c =
          Chance(0.5) ? 'a' + Uniform(0, 25) : kSamples[Uniform(0, std::size(kSamples) - 1)];
      *out += Escaped(c);
      *in += Chance(0.3) ? Spelled(c) : Escaped(c);
    }
    *in += "\"";
    *out += "\"";
  }

  // Shifts bind tighter than & and |, so the expressions need no more parentheses. For 0xE9, c >>
  // 6 is 3 and the low six bits are 0x29, which gives C3 A9. Surrogate values are not checked for
  // and must not be passed.
  static std::string Utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18);
      s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }

  // `unit` must fit in four hex digits. 0x1F600 would print five, of which the reader takes four
  // as the escape and the last as an ordinary character; callers split such values into halves
  // first. The result is 6 characters, so it fits the buffer with its zero byte.
  static std::string Hex4(uint32_t unit, const char* format = "\\u%04x") {
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), format, unit);
    return buffer;
  }

  // The writer's form of one character.
  static std::string Escaped(uint32_t c) {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case 8:
        return "\\b";
      case 9:
        return "\\t";
      case 10:
        return "\\n";
      case 12:
        return "\\f";
      case 13:
        return "\\r";
      case 0x2028:
        return "\\u2028";
      case 0x2029:
        return "\\u2029";
      default:
        return c < 0x20 ? Hex4(c) : Utf8(c);
    }
  }

  // Another spelling the reader accepts.
  std::string Spelled(uint32_t c) {
    if (c == '/') return "\\/";
    if (c >= 0x10000) {
      // For 0x1F600, v is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, giving D83D
      // and DE00. The two halves are printed in different cases, so one pair mixes both spellings.
      const uint32_t v = c - 0x10000;
      return Hex4(0xD800 + (v >> 10), "\\u%04X") + Hex4(0xDC00 + (v & 0x3FF));
    }
    if (c >= 0x20 && c != 0x2028 && c != 0x2029 && c != '"' && c != '\\' && Chance(0.5)) {
      return Utf8(c);
    }
    return Hex4(c, Chance(0.5) ? "\\u%04x" : "\\u%04X");
  }

  // One generator serves all draws, so a sample depends on the seed and on everything drawn before
  // it. The order of registration and the standard library's distributions also play a part, so a
  // failing text should be taken from the failure message and not from the seed.
  std::mt19937_64 random_;
};

TEST(PbLiteTest, RoundTripsRandomTextOfEveryCodecMessage) {
  constexpr int kSamplesPerMessage = 50;
  const auto& messages = ::pblite::testing::RegisteredMessages();
  // Without this check a program that links no registry files would pass with an empty loop.
  ASSERT_FALSE(messages.empty());
  RandomText random(20240601);
  for (const MessageInfo* info : messages) {
    for (int i = 0; i < kSamplesPerMessage; ++i) {
      std::string input, canonical;
      random.Message(*info, 0, &input, &canonical);
      std::unique_ptr<google::protobuf::MessageLite> message(info->create());
      // The message names the type and the whole input, so a failing sample can be copied into the
      // tables above as a case of its own.
      ASSERT_TRUE(info->parse(message.get(), input)) << info->full_name << " " << input;
      std::string written;
      ASSERT_TRUE(info->serialize(*message, &written)) << info->full_name << " " << input;
      ASSERT_EQ(written, canonical) << info->full_name << " " << input;

      // The binary form carries the same fields.
      std::unique_ptr<google::protobuf::MessageLite> copy(info->create());
      // Fields are left out at random, so the partial calls are used: they do not insist on
      // required fields. The canonical text is compared again because it also shows presence, such
      // as a field that was set to 0.
      ASSERT_TRUE(copy->ParsePartialFromString(message->SerializePartialAsString()));
      ASSERT_TRUE(info->serialize(*copy, &written));
      ASSERT_EQ(written, canonical) << info->full_name << " binary";
    }
  }
}

}  // namespace
}  // namespace pblite
