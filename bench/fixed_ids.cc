#include "bench/fixed_ids.h"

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

std::string FixedIds::Shard() {
  return syncer::ID::EncodeShard(
             std::uniform_int_distribution<unsigned>(0, kShardValues - 1)(random_)) +
         kGeo;
}

}  // namespace bench
