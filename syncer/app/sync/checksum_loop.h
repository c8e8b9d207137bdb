// The background loop that keeps the replica honest. It compares the XOR of the stored root
// checksums with the compound checksum of the server's last answer; when they differ, and at
// least every 300 s while they agree, it probes the server: "checksum-filter" sends the root
// checksums (only the changed ones once the server holds a base set) and learns which roots are
// out of step, then "checksum" fetches those roots and carries per-root probes, which are checked
// and reported as metrics. Answers are stored with source CHECKSUM and their changes go to the
// delegate. Probes that keep leaving the same mismatch are reported and slowed down; a round whose
// answer the store refused is tried again like a failed call.
//
// Thread safety: the loop's state belongs to its thread; the owner only starts, schedules and
// stops it (see Loop). The destructor stops it.
#ifndef SYNCER_APP_SYNC_CHECKSUM_LOOP_H_
#define SYNCER_APP_SYNC_CHECKSUM_LOOP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "syncer/app/sync/loop.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto::api {
class ChecksumRequest;
class LoadObjectState;
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class API;
class Database;
class Delegate;
class MetricsRecorder;

class ChecksumLoop final : public Loop {
 public:
  // None is owned; all must outlive the loop.
  ChecksumLoop(API* api, Database* database, Delegate* delegate, MetricsRecorder* metrics,
               Clock* clock = Clock::Real());
  ~ChecksumLoop() override;

  std::string name() const override { return "ChecksumLoop"; }

 protected:
  // One pass; it ends with one next-run request unless the loop is stopping.
  void ExecuteUpdate() override;
  // After each start a mismatch is probed at once.
  void OnStart() override;

 private:
  // The probe after the gate: "checksum-filter", then "checksum" for the roots it names.
  void Probe();
  // The "checksum" step for the roots that `filter_answer` names.
  void SyncRoots(const proto::api::SyncerResponse& filter_answer);
  // Promotes the fresh roots to safe, tells the delegate, and notes the time of the match.
  void OnChecksumMatch();
  void SetFilterBase(uint64_t checksum, const proto::api::ChecksumRequest& full);
  void ResetFilterBase();
  // The full request, or with a base only the roots whose checksum differs from the base's.
  void BuildFilterRequest(const proto::api::ChecksumRequest& full,
                          proto::api::ChecksumRequest* filter) const;
  // Records the pass or failure metric of each probe in the "checksum" answer.
  void VerifyProbes(const proto::api::SyncerResponse& answer);
  // Keeps the load-object states of `answer` and those it does not mention.
  void UpdateLoadObjectStates(const proto::api::SyncerResponse& answer);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  MetricsRecorder* const metrics_;

  // All below belong to the loop's thread.
  int64_t last_match_usec_ = 0;  // The last confirmed match; 0 for none since the start.
  int64_t last_probe_usec_ = 0;  // When the last probe began.
  // The XOR of the root checksums after the last "checksum" step that ended in a mismatch, and
  // how many such steps in a row ended with it.
  std::optional<uint64_t> last_root_checksum_xor_;
  int32_t same_result_count_ = 0;
  // The server's handle for the last full set of root checksums, and that set; 0 and null for
  // none.
  uint64_t filter_base_checksum_ = 0;
  std::unique_ptr<proto::api::ChecksumRequest> filter_base_request_;
  // Load-object states that the server asked to see again in later "checksum" calls, and when
  // it last sent each.
  std::unique_ptr<google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>>
      load_object_states_;
  std::map<std::string, int64_t> load_object_state_times_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_CHECKSUM_LOOP_H_
