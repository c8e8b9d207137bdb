#include "bench/fixed_ids.h"

#include <string_view>

#include "syncer/core/base/id.h"

namespace bench {
namespace {

// The layout of a server id: four characters of prefix, the kind, the generation 'A', letters.
constexpr size_t kPrefixSize = 4;
constexpr size_t kServerIdSize = 11;
constexpr size_t kKindAt = 4;
constexpr size_t kGenerationAt = 5;
constexpr char kGeneration = 'A';
constexpr char kGeo = 'A';
// A temporary id: the prefix, the kind, 31 lowercase hex digits.
constexpr std::string_view kTempPrefix = "temp:";
constexpr size_t kTempIdSize = 37;
// A shard value below this bound: fifteen bits, three characters of five.
constexpr unsigned kShardValues = 1u << 15;

}  // namespace

std::string FixedIds::Next(proto::id::Type kind, const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<size_t> letter(0, sizeof(kLetters) - 2);
  std::string id = prefix.substr(0, kPrefixSize);
  id.resize(kServerIdSize, kGeo);
  id[kKindAt] = syncer::ID::CharFromType(kind);
  id[kGenerationAt] = kGeneration;
  do {
    for (size_t i = kGenerationAt + 1; i < kServerIdSize; ++i) id[i] = kLetters[letter(random_)];
  } while (!issued_.insert(id).second);
  return id;
}

std::string FixedIds::NextTemp(proto::id::Type kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<size_t> digit(0, sizeof(kHex) - 2);
  std::string id = std::string(kTempPrefix) + syncer::ID::CharFromType(kind);
  id.resize(kTempIdSize);
  do {
    for (size_t i = kTempPrefix.size() + 1; i < kTempIdSize; ++i) id[i] = kHex[digit(random_)];
  } while (!issued_.insert(id).second);
  return id;
}

std::string FixedIds::Shard() {
  return syncer::ID::EncodeShard(
             std::uniform_int_distribution<unsigned>(0, kShardValues - 1)(random_)) +
         kGeo;
}

}  // namespace bench
