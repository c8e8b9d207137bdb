#include "syncer/core/store/write_rules.h"

#include <gtest/gtest.h>

#include "proto/syncer.pb.h"

namespace syncer {
namespace {

constexpr int64_t kSecond = 1000000;

TEST(WriteRulesTest, TypingWaitsForTheSaveAnswerAndLessWhileOthersArePresent) {
  const struct {
    bool typing_only;
    int64_t elapsed_usec;
    bool others_present;
    double expected;
  } kCases[] = {
      {true, 1 * kSecond, false, 9}, {true, 1 * kSecond, true, 2},   {true, 11 * kSecond, false, 0},
      {true, 5 * kSecond, true, 0},  {false, 1 * kSecond, false, 0},
  };
  const int64_t last_save = 1000 * kSecond;
  for (const auto& c : kCases) {
    std::vector<std::string> asked;
    const double delay = UploadDelay(c.typing_only, last_save + c.elapsed_usec, last_save,
                                     {"r2", "r1"}, [&](const std::string& root) {
                                       asked.push_back(root);
                                       return c.others_present;
                                     });
    EXPECT_DOUBLE_EQ(delay, c.expected) << c.typing_only << " " << c.elapsed_usec;
    // Roots are asked in ascending order, up to the first one with someone else present.
    if (c.typing_only && c.elapsed_usec < 10 * kSecond) {
      EXPECT_EQ(asked.front(), "r1");
      EXPECT_EQ(asked.size(), c.others_present ? 1u : 2u);
    }
  }
}

TEST(WriteRulesTest, TypingFieldsAreTheSixContentFields) {
  syncer::Section section;
  section.add_dirty(syncer::Section::kContentFieldNumber);
  section.add_dirty(syncer::Section::kLocalSequenceFieldNumber);
  EXPECT_TRUE(OnlyTypingFields(section.dirty()));
  section.add_dirty(syncer::Section::kParentsFieldNumber);
  EXPECT_FALSE(OnlyTypingFields(section.dirty()));
}

TEST(WriteRulesTest, ServerVersionReplacesOnlyAnOlderCleanVersion) {
  const struct {
    int64_t stored_sequence;
    uint64_t stored_modality;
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

}  // namespace
}  // namespace syncer
