#include "syncer/core/base/order.h"

namespace syncer {
namespace {

// Keys are written in the letters, in byte order: 'A'..'Z' then 'a'..'z'.
constexpr char kFirstDigit = 'A';
constexpr char kLastDigit = 'z';
// A key made when nothing bounds it, or when nothing can.
constexpr char kDefaultKey[] = "aaa";

// The next key of the same length, skipping keys that end in the first digit; empty when none.
std::string Increment(std::string key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i] == kLastDigit) {
      key[i] = 'B';
      continue;
    }
    key[i] = key[i] == 'Z' ? 'a' : static_cast<char>(key[i] + 1);
    return key;
  }
  return std::string();
}

// The previous key of the same length that does not end in the first digit; empty when none.
std::string Decrement(std::string key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i] == kFirstDigit || key[i] == 'B') {
      key[i] = kLastDigit;
      continue;
    }
    key[i] = key[i] == 'a' ? 'Z' : static_cast<char>(key[i] - 1);
    return key;
  }
  return std::string();
}

bool Fits(const std::string& key, const std::string& before, const std::string& after) {
  if (key.empty()) return false;
  // Nothing could ever go between `before` and `before` + "A".
  if (!before.empty() && (key <= before || key == before + kFirstDigit)) return false;
  return after.empty() || key < after;
}

}  // namespace

std::string Order::Generate(const std::string& before, const std::string& after) {
  if (before.empty() && after.empty()) return kDefaultKey;
  if (!before.empty() && !after.empty() && before >= after) return kDefaultKey;
  if (!before.empty()) {
    if (std::string key = Increment(before); Fits(key, before, after)) return key;
  }
  if (!after.empty()) {
    if (std::string key = Decrement(after); Fits(key, before, after)) return key;
  }
  if (!before.empty()) {
    if (std::string key = before + "aaaa"; Fits(key, before, after)) return key;
  }
  if (after.empty()) return kDefaultKey;
  // Neighbours made here reach this point only when `after` is `before` extended by letters that
  // end in 'B'; the key goes just below `after`. Other neighbours get the default.
  if (after.compare(0, before.size(), before) != 0 || after.back() != 'B') return kDefaultKey;
  std::string key = after;
  key.back() = kFirstDigit;
  key += "aaaaaa";
  return Fits(key, before, after) ? key : kDefaultKey;
}

std::string Order::Reverse(const std::string& key) {
  // 0xBB - c maps 'A'..'Z' onto 'z'..'a' and 'a'..'z' onto 'Z'..'A'. The closing '~' sorts above
  // every letter, so a key's mirror sorts after the mirrors of its extensions.
  constexpr int kMirror = 0xBB;
  std::string mirror;
  mirror.reserve(key.size() + 1);
  for (const char c : key) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    mirror += letter ? static_cast<char>(kMirror - c) : 'a';
  }
  mirror += '~';
  return mirror;
}

}  // namespace syncer
