/*
 * Decides by comparison alone whether a copy from the server may overwrite the stored one, and
 * when local edits are uploaded. For an answer with group tombstones, CoverOf classifies the
 * stored copy first, and AnswerCopyReplaces takes that result to choose between overwriting
 * outright and comparing sequences. No state is kept between calls: the caller passes in the clock
 * readings and the stored values.
 */
#include "syncer/core/store/write_rules.h"

#include <google/protobuf/repeated_field.h>

#include <algorithm>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"

namespace syncer {

bool ServerVersionReplaces(int64_t stored_sequence, uint64_t stored_modality,
                           bool stored_dirty_or_pending, int64_t incoming_sequence,
                           uint64_t incoming_modality) {
  if (stored_sequence > incoming_sequence) return false;
  // Both must match to count as the same version: at an equal sequence, a different modality still
  // replaces.
  if (stored_sequence == incoming_sequence && stored_modality == incoming_modality) return false;
  return !stored_dirty_or_pending;
}

TombstoneCover CoverOf(
    const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones, int kind,
    const std::string& root_id, int64_t stored_sequence, const GroupSequences& shown) {
  TombstoneCover cover = TombstoneCover::kNone;
  for (const proto::id::GroupTombstone& tombstone : tombstones) {
    if (tombstone.group_id_type() != kind || tombstone.root_id() != root_id) continue;
    if (tombstone.tombstone_type() == proto::id::GroupTombstone::MAX_SEQUENCE) {
      // Strict: a stored copy at 30 is covered by a bound of 41, but not by one of 30. No later
      // tombstone can change a kBounded result, so the search ends here.
      if (stored_sequence < tombstone.sequence()) return TombstoneCover::kBounded;
      continue;
    }
    const auto asked = shown.find({root_id, kind});
    if (asked != shown.end() && stored_sequence <= asked->second) return TombstoneCover::kBounded;
    // Remembered rather than returned, because a later tombstone in the list may still give
    // kBounded.
    cover = TombstoneCover::kAll;
  }
  return cover;
}

bool AnswerCopyReplaces(int64_t stored_sequence, uint64_t stored_modality,
                        bool stored_dirty_or_pending, int64_t incoming_sequence,
                        uint64_t incoming_modality, TombstoneCover cover) {
  if (stored_dirty_or_pending) return false;
  switch (cover) {
    case TombstoneCover::kBounded:
      return true;
    case TombstoneCover::kAll:
      return stored_sequence <= incoming_sequence;
    case TombstoneCover::kNone:
      break;
  }
  // The dirty case has already returned above, hence the constant false.
  return ServerVersionReplaces(stored_sequence, stored_modality, false, incoming_sequence,
                               incoming_modality);
}

bool OnlyTypingFields(const google::protobuf::RepeatedField<int32_t>& dirty) {
  static constexpr int32_t kTypingFields[] = {
      syncer::Section::kTypeFieldNumber,     syncer::Section::kContentFieldNumber,
      syncer::Section::kStatusFieldNumber,   syncer::Section::kMergedStateFieldNumber,
      syncer::Section::kModifiedFieldNumber, syncer::Section::kLocalSequenceFieldNumber};
  // An empty list gives true.
  return std::all_of(dirty.begin(), dirty.end(), [](int32_t field) {
    return std::find(std::begin(kTypingFields), std::end(kTypingFields), field) !=
           std::end(kTypingFields);
  });
}

double UploadDelay(bool typing_only, int64_t now_usec, int64_t last_save_payloads_usec,
                   const std::set<std::string>& root_ids,
                   const std::function<bool(const std::string&)>& has_other_users) {
  if (!typing_only) return 0;
  const double elapsed = static_cast<double>(now_usec - last_save_payloads_usec) / 1e6;
  // Once the longer delay has passed the shorter one has too, so nobody is asked about other
  // users.
  if (elapsed >= kTypingUploadDelaySeconds) return 0;
  double wait = kTypingUploadDelaySeconds;
  for (const std::string& root_id : root_ids) {
    // An empty function counts as nobody else being present.
    if (has_other_users && has_other_users(root_id)) {
      wait = kTypingUploadDelayWithOthersSeconds;
      break;
    }
  }
  // With others present and 5 seconds elapsed, 3 - 5 is negative and becomes 0.
  return std::max(0.0, wait - elapsed);
}

}  // namespace syncer
