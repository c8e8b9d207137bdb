/*
 * Checks the write rules with tables of cases, without a store or a service. Upload delays are
 * tested with made-up clock readings and a callback that records which roots it was asked about.
 * The last test chains two functions as an answer would: it builds a tombstone list, gets the
 * cover from CoverOf, and passes that cover to AnswerCopyReplaces, checking both results.
 */
#include "syncer/core/store/write_rules.h"

#include <gtest/gtest.h>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {
namespace {

// In microseconds, the unit of the times that UploadDelay takes; its result is in seconds.
constexpr int64_t kSecond = 1000000;

TEST(WriteRulesTest, TypingWaitsForTheSaveAnswerAndLessWhileOthersArePresent) {
  const struct {
    bool typing_only;
    int64_t elapsed_usec;
    bool others_present;
    // In seconds, what is left of the wait: 10 - 1 = 9 alone, and 3 - 1 = 2 with others present.
    // After 11 seconds alone, or 5 with others, the wait has run out and 0 is left.
    double expected;
  } kCases[] = {
      {true, 1 * kSecond, false, 9}, {true, 1 * kSecond, true, 2},   {true, 11 * kSecond, false, 0},
      {true, 5 * kSecond, true, 0},  {false, 1 * kSecond, false, 0},
  };
  // Only the difference between the two times counts, so the starting point is arbitrary.
  const int64_t last_save = 1000 * kSecond;
  for (const auto& c : kCases) {
    std::vector<std::string> asked;
    // The roots are written in descending order on purpose: the std::set sorts them, so the
    // callback should still see r1 first.
    const double delay = UploadDelay(c.typing_only, last_save + c.elapsed_usec, last_save,
                                     {"r2", "r1"}, [&](const std::string& root) {
                                       asked.push_back(root);
                                       return c.others_present;
                                     });
    EXPECT_DOUBLE_EQ(delay, c.expected) << c.typing_only << " " << c.elapsed_usec;
    // Roots are asked in ascending order, up to the first one with someone else present.
    if (c.typing_only && c.elapsed_usec < 10 * kSecond) {
      // The condition above also keeps front() valid: when the edit is not typing, or 10 seconds
      // have passed, UploadDelay returns before it asks about any root, and `asked` stays empty.
      EXPECT_EQ(asked.front(), "r1");
      // A yes for r1 ends the loop after one question; with only noes, r2 is asked as well.
      EXPECT_EQ(asked.size(), c.others_present ? 1u : 2u);
    }
  }
}

TEST(WriteRulesTest, TypingFieldsAreTheSixContentFields) {
  syncer::Section section;
  section.add_dirty(syncer::Section::kContentFieldNumber);
  section.add_dirty(syncer::Section::kLocalSequenceFieldNumber);
  EXPECT_TRUE(OnlyTypingFields(section.dirty()));
  // The two typing fields stay in the list, so this shows that a single field of another sort is
  // enough to turn the answer to false.
  section.add_dirty(syncer::Section::kParentsFieldNumber);
  EXPECT_FALSE(OnlyTypingFields(section.dirty()));
}

TEST(WriteRulesTest, ServerVersionReplacesOnlyAnOlderCleanVersion) {
  const struct {
    int64_t stored_sequence;
    uint64_t stored_modality;
    // Passed as stored_dirty_or_pending. In the last row it alone turns a replacement by a newer
    // sequence, 6 over 5, into a refusal.
    bool stored_unsettled;
    int64_t sequence;
    uint64_t modality;
    bool expected;
  } kCases[] = {
      {5, 1, false, 4, 1, false},                             // older incoming
      {5, 1, false, 5, 1, false},                             // the same version
      {5, 1, false, 5, 2, true},                              // same sequence, another modality
      {5, 1, false, 6, 1, true},  {5, 1, true, 6, 1, false},  // local edits wait
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ServerVersionReplaces(c.stored_sequence, c.stored_modality, c.stored_unsettled,
                                    c.sequence, c.modality),
              c.expected)
        << c.stored_sequence << " " << c.sequence;
  }
}

// The copy that an answer sends again replaces the stored one when a bound shows the stored one
// older than the answer: a bounded tombstone's, or under a whole-group tombstone the sequence
// that the answered request showed of that group. Otherwise the sequences decide, and an edit
// made here stays.
TEST(WriteRulesTest, AnAnswersCopyReplacesWhatABoundShowsOlderThanTheAnswer) {
  // The stored copy is always looked up as this kind under root r1; kDocuments serves to show a
  // sequence for the wrong kind.
  constexpr int kMessages = proto::id::MESSAGE;
  constexpr int kDocuments = proto::id::DOCUMENT;
  enum class Form { kNone, kBounded, kWhole };
  const struct {
    const char* name;
    Form form;
    int64_t bound;  // Of a bounded tombstone.
    // What the answered request showed, which matters only under a whole-group tombstone. With 30
    // stored, 30 or 35 shown gives kBounded, so the sent 20 replaces it. With 25 shown the cover
    // is kAll, and since 30 is above 20 the stored copy stays.
    GroupSequences shown;
    int64_t stored;
    bool edited_here;
    // The sequence of the copy in the answer. It is often below the stored one, so that a
    // replacement can come only from the cover and not from a newer number.
    int64_t sent;
    TombstoneCover cover;
    bool replaces;
  } kCases[] = {
      {"no tombstone, an older copy",
       Form::kNone,
       0,
       {},
       30,
       false,
       20,
       TombstoneCover::kNone,
       false},
      {"below the bound", Form::kBounded, 41, {}, 30, false, 20, TombstoneCover::kBounded, true},
      {"at the bound", Form::kBounded, 30, {}, 30, false, 20, TombstoneCover::kNone, false},
      {"whole, the stored copy shown",
       Form::kWhole,
       0,
       {{{"r1", kMessages}, 30}},
       30,
       false,
       20,
       TombstoneCover::kBounded,
       true},
      {"whole, below what was shown",
       Form::kWhole,
       0,
       {{{"r1", kMessages}, 35}},
       30,
       false,
       20,
       TombstoneCover::kBounded,
       true},
      {"whole, the copy came after the request",
       Form::kWhole,
       0,
       {{{"r1", kMessages}, 25}},
       30,
       false,
       20,
       TombstoneCover::kAll,
       false},
      {"whole, nothing shown", Form::kWhole, 0, {}, 30, false, 20, TombstoneCover::kAll, false},
      {"whole, another root shown",
       Form::kWhole,
       0,
       {{{"r2", kMessages}, 99}},
       30,
       false,
       20,
       TombstoneCover::kAll,
       false},
      {"whole, another kind shown",
       Form::kWhole,
       0,
       {{{"r1", kDocuments}, 99}},
       30,
       false,
       20,
       TombstoneCover::kAll,
       false},
      {"no tombstone, the same version",
       Form::kNone,
       0,
       {},
       30,
       false,
       30,
       TombstoneCover::kNone,
       false},
      {"whole, the same version", Form::kWhole, 0, {}, 30, false, 30, TombstoneCover::kAll, true},
      {"whole, a newer copy", Form::kWhole, 0, {}, 20, false, 30, TombstoneCover::kAll, true},
      {"whole, edited here",
       Form::kWhole,
       0,
       {{{"r1", kMessages}, 30}},
       30,
       true,
       20,
       TombstoneCover::kBounded,
       false},
  };
  for (const auto& c : kCases) {
    google::protobuf::RepeatedPtrField<proto::id::GroupTombstone> tombstones;
    // A tombstone of another group first, which covers nothing of this one.
    proto::id::GroupTombstone* other = tombstones.Add();
    other->set_root_id("r1");
    other->set_group_id_type(proto::id::DOCUMENT);
    other->set_tombstone_type(proto::id::GroupTombstone::MAX_SEQUENCE);
    // Higher than every stored sequence in the table, so if CoverOf ignored the kind, this
    // tombstone would turn the kNone and kAll cases into kBounded and they would fail.
    other->set_sequence(1000);
    // In the kNone cases the list still holds the DOCUMENT tombstone, so they test a list without
    // a match rather than an empty one.
    if (c.form != Form::kNone) {
      proto::id::GroupTombstone* tombstone = tombstones.Add();
      tombstone->set_root_id("r1");
      tombstone->set_group_id_type(proto::id::MESSAGE);
      tombstone->set_tombstone_type(c.form == Form::kBounded
                                        ? proto::id::GroupTombstone::MAX_SEQUENCE
                                        : proto::id::GroupTombstone::ALL);
      // A whole-group tombstone gets no sequence, as CoverOf does not read one for that type.
      if (c.form == Form::kBounded) tombstone->set_sequence(c.bound);
    }
    const TombstoneCover cover = CoverOf(tombstones, kMessages, "r1", c.stored, c.shown);
    EXPECT_EQ(cover, c.cover) << c.name;
    // Both modalities are 1, so at equal sequences the cover alone decides: 30 over 30 is refused
    // without a tombstone and accepted under kAll.
    EXPECT_EQ(AnswerCopyReplaces(c.stored, 1, c.edited_here, c.sent, 1, cover), c.replaces)
        << c.name;
  }
}

}  // namespace
}  // namespace syncer
