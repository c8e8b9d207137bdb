#include "syncer/core/base/order.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace syncer {
namespace {

TEST(OrderTest, GeneratesAKeyBetweenItsNeighbours) {
  const struct {
    std::string before, after, expected;
  } kCases[] = {
      {"", "", "aaa"},  {"aaa", "", "aab"},        {"", "aaa", "aaZ"},      {"", "b", "a"},
      {"", "a", "Z"},   {"aab", "aac", "aabaaaa"}, {"b", "bB", "bAaaaaaa"}, {"zzz", "", "zzzaaaa"},
      {"az", "", "bB"}, {"aZ", "", "aa"},          {"", "B", "Aaaaaaa"},    {"", "AB", "AAaaaaaa"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Order::Generate(c.before, c.after), c.expected) << c.before << ".." << c.after;
  }
}

TEST(OrderTest, AnswersTheDefaultForNeighboursItCannotPlaceBetween) {
  // Neighbours come from the server; none of these ends the process.
  const struct {
    std::string before, after;
  } kCases[] = {
      {"b", "a"},      // Out of order.
      {"abc", "abc"},  // Equal.
      {"", "A"},       // Nothing below a lone 'A'.
      {"", "BA"},      // Ends in 'A': never generated.
      {"a", "aA"},     // Nothing between a key and the key followed by 'A'.
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Order::Generate(c.before, c.after), "aaa") << c.before << ".." << c.after;
  }
}

TEST(OrderTest, RandomInsertionKeepsKeysStrictlyBetweenNeighbours) {
  std::mt19937 random(20240611);  // Fixed, so a failure repeats.
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    // Bias towards the ends and one hot spot, where keys grow fastest.
    const size_t slot = i % 3 == 0 ? 0
                        : i % 3 == 1
                            ? keys.size()
                            : std::uniform_int_distribution<size_t>(0, keys.size())(random);
    const std::string before = slot == 0 ? "" : keys[slot - 1];
    const std::string after = slot == keys.size() ? "" : keys[slot];
    const std::string key = Order::Generate(before, after);
    ASSERT_TRUE(before.empty() || before < key) << before << " < " << key;
    ASSERT_TRUE(after.empty() || key < after) << key << " < " << after;
    ASSERT_NE(key.back(), 'A') << key;
    ASSERT_LE(key.size(), std::max(before.size(), after.size()) + 6) << before << ".." << after;
    keys.insert(keys.begin() + static_cast<ptrdiff_t>(slot), key);
  }
  // Mirrors of the whole list sort in the opposite order.
  for (size_t i = 1; i < keys.size(); ++i) {
    ASSERT_LT(Order::Reverse(keys[i]), Order::Reverse(keys[i - 1]))
        << keys[i - 1] << ", " << keys[i];
  }
}

TEST(OrderTest, ReversesKeys) {
  const struct {
    std::string key, mirror;
  } kCases[] = {
      {"", "~"},
      {"aB", "Zy~"},
      {"1", "a~"},
      {"AZaz", "zaZA~"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Order::Reverse(c.key), c.mirror) << c.key;
  // A prefix sorts below its extensions; its mirror sorts above theirs.
  EXPECT_GT(Order::Reverse("ab"), Order::Reverse("abc"));
}

}  // namespace
}  // namespace syncer
