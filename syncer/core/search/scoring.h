#ifndef SYNCER_CORE_SEARCH_SCORING_H_
#define SYNCER_CORE_SEARCH_SCORING_H_

#include <cmath>
#include <cstdint>

#include "proto/autocomplete.pb.h"

// The ranking of the autocomplete search: a fixed weighted sum of a candidate's features. Pure
// functions on plain values. Scores must be the same on every build, so this folder is compiled
// without floating-point contraction and the sum keeps its order and precision.

namespace syncer::search {

// The features of one candidate, numbered as the fields of autocomplete::MatchFeatureVector.
// A feature that was never set reads as 0.
struct Features {
  static constexpr int kCount = 26;

  float value[kCount] = {};
  uint32_t set_bits = 0;

  void Set(int field, float v) {
    value[field] = v;
    set_bits |= 1u << field;
  }
  bool Has(int field) const { return (set_bits >> field) & 1; }
  float Get(int field) const { return value[field]; }
};

// The score of a candidate.
double Score(const Features& features);

// Writes the set features, and only those, into `message`.
void ToMessage(const Features& features, autocomplete::MatchFeatureVector* message);

// Whether `a` ranks before `b` when greater values come first. A NaN ranks after every number
// and beside other NaNs, so that sorts and sets keep a strict weak order.
inline bool RanksHigher(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace syncer::search

#endif  // SYNCER_CORE_SEARCH_SCORING_H_
