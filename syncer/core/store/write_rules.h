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
}  // namespace google::protobuf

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
