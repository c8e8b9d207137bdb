// The decisions of the store's writes that need no I/O: whether a server version replaces the
// stored one, which dirty fields count as typing, and how long the upload of an edit may wait.
// Pure functions; thread-safe.
#ifndef SYNCER_CORE_STORE_WRITE_RULES_H_
#define SYNCER_CORE_STORE_WRITE_RULES_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace google::protobuf {
template <typename T>
class RepeatedField;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto::id {
class GroupTombstone;
}  // namespace proto::id

namespace syncer {

// Typing in a document waits this long after the previous save answer, so that keystrokes
// travel in one upload...
inline constexpr double kTypingUploadDelaySeconds = 10;
// ...and this long while someone else is present, so that they see the typing as live.
inline constexpr double kTypingUploadDelayWithOthersSeconds = 3;

// The version of an object or cell that the server sends replaces the stored one unless the
// stored one is newer, is the same version (sequence and modality), or has local edits that wait
// for their upload.
bool ServerVersionReplaces(int64_t stored_sequence, uint64_t stored_modality,
                           bool stored_dirty_or_pending, int64_t incoming_sequence,
                           uint64_t incoming_modality);

// How the group tombstones of one answer cover a stored copy that the answer sends again.
enum class TombstoneCover {
  kNone,     // No tombstone of the answer covers the copy.
  kAll,      // Only a tombstone of the whole group does: it says nothing of when it was made.
  kBounded,  // A tombstone of the sequences below a bound covers the copy's sequence.
};
// The cover of the stored copy of kind `kind` under `root_id` at `sequence`.
TombstoneCover CoverOf(
    const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones, int kind,
    const std::string& root_id, int64_t stored_sequence);

// Whether the copy that an answer sends replaces the stored one, given how the answer's own
// tombstones cover the stored one. The service numbers its changes from one counter that only
// rises, and a bounded tombstone covers only the sequences it had given out when it made the
// answer: what it gives out later is at or above the bound. So a stored copy below the bound was
// given out before the answer was made, and the answer's copy is the service's later word on
// it, whatever its number says (the service went back, as after a restore). A copy at or above
// the bound may have been made after the answer, which then crossed it: the newer one stays.
// A tombstone of the whole group carries no bound, so there the sequences alone decide (an equal
// one too: the copy the answer's checksums count). An edit made here and not yet answered is
// never replaced.
bool AnswerCopyReplaces(int64_t stored_sequence, uint64_t stored_modality,
                        bool stored_dirty_or_pending, int64_t incoming_sequence,
                        uint64_t incoming_modality, TombstoneCover cover);

// Every dirty field number of a section is one that typing changes (type, content, status,
// merged state, modified, local sequence).
bool OnlyTypingFields(const google::protobuf::RepeatedField<int32_t>& dirty);

// Seconds until the upload after a write that left dirty objects. Anything but typing goes at
// once; typing waits for the delays above, counted from the last save answer, and the shorter
// one applies when `has_other_users` holds for one of `root_ids` (asked in ascending order,
// stopping at the first yes).
double UploadDelay(bool typing_only, int64_t now_usec, int64_t last_save_payloads_usec,
                   const std::set<std::string>& root_ids,
                   const std::function<bool(const std::string&)>& has_other_users);

}  // namespace syncer

#endif  // SYNCER_CORE_STORE_WRITE_RULES_H_
