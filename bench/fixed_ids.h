// Server ids drawn from a seeded generator, for corpora that must be the same in every run: one
// seed gives the same ids in the same order, and no id is given twice. ID::NewId draws from the
// process's random source and may repeat an id in a large corpus; neither suits a benchmark.
//
// Thread safety: none; one thread uses an object at a time.
#ifndef BENCH_FIXED_IDS_H_
#define BENCH_FIXED_IDS_H_

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>

#include "proto/id.pb.h"

namespace bench {

class FixedIds {
 public:
  explicit FixedIds(uint64_t seed) : random_(seed) {}

  // A new id in server form of `kind`: the four characters of `prefix` (a shard and its geo),
  // the kind's character, then letters.
  std::string Next(proto::id::Type kind, const std::string& prefix);
  // A shard of three characters followed by the geo 'A', as a new thread gets.
  std::string Shard();
  // A new temporary id of `kind`, as this device makes one before the server names the object.
  std::string NextTemp(proto::id::Type kind);

 private:
  std::mt19937_64 random_;
  std::unordered_set<std::string> issued_;
};

}  // namespace bench

#endif  // BENCH_FIXED_IDS_H_
