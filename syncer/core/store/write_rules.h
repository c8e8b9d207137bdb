// The decisions of the store's writes that need no I/O: whether a server version replaces the
// stored one, which dirty fields count as typing, and how long the upload of an edit may wait.
// Pure functions; thread-safe.
#ifndef SYNCER_CORE_STORE_WRITE_RULES_H_
#define SYNCER_CORE_STORE_WRITE_RULES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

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

// The highest sequence of each group, by root id and kind, that a request showed the service:
// what the store held of the group when it asked (proto::api::GroupData's max_sequence).
using GroupSequences = std::map<std::pair<std::string, int>, int64_t>;

// How the group tombstones of one answer cover a stored copy that the answer sends again.
enum class TombstoneCover {
  kNone,  // No tombstone of the answer covers the copy.
  kAll,   // Only tombstones of the whole group do, and the copy may be newer than the answer.
  // A bound covers the copy's sequence: a bounded tombstone's own, or, under a tombstone of the
  // whole group, the group's highest sequence that the answered request showed the service.
  kBounded,
};
// The cover of the stored copy of kind `kind` under `root_id` at `stored_sequence` by the
// answer's `tombstones`; `shown` is what the request that the answer replies to showed the
// service, empty for an answer that no such request asked for (a push, an inbox update).
TombstoneCover CoverOf(
    const google::protobuf::RepeatedPtrField<proto::id::GroupTombstone>& tombstones, int kind,
    const std::string& root_id, int64_t stored_sequence, const GroupSequences& shown);

// Whether the copy that an answer sends replaces the stored one, given how the answer covers the
// stored one. The service numbers its changes from one counter that only rises, so what it had
// given out when it made the answer is below anything it gives out later. A stored copy known to
// be older than the answer is replaced by the answer's copy, the service's later word on it,
// whatever its number says (the service went back, as after a restore). Two bounds tell it so:
// a bounded tombstone covers only sequences that the service had given out when it made the
// answer; and a tombstone of the whole group answers a request that showed the service the
// highest sequence of the group's copies held here, which the service had given out before it was
// asked, so a stored copy at or below that was given out before the answer. Any other copy may
// have been given out after the answer was made, which then crossed it (a newer update, a
// deletion): the sequences decide, an equal one included under a whole-group tombstone (it is the
// copy that the answer's checksums count), and the newer copy stays. An edit made here and not yet
// answered is never replaced.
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
