// An in-memory model of the sync server for tests and the demo: a store of records that any
// number of clients read and change through the server calls that the sync uses. Clients reach it
// directly, as the transport behind `API` (NewClient), or over loopback HTTP as the service's own
// front serves them (StartHttp): binary protobuf bodies on "PUT /2/<call>", gzipped when the
// client says so, bulk payloads by GET, and a bearer token on every request.
//
// What it keeps so that a client can agree with it:
//   - ids of 11 characters with 'A' at [3] and the kind at [4]; an object shares [0..2] with its
//     root when the root has such an id; an uploaded temporary id is given a real id once, and
//     again the same one when repeated;
//   - a sequence above 0 on every record, from one counter that rises with every change;
//   - the time of every change, in microseconds since 1970 from its clock, made to rise by at
//     least one with every change so that two changes in one microsecond still differ: it dates
//     a message's edits, and the cursor of "partial" and "update" is the time of the last change;
//   - a part checksum on every record, never 0 and never the "unknown" 666; a root's checksum is
//     the XOR of the part checksums of its records, deleted ones too (a client keeps a deleted
//     record, and counts it, until a tombstone takes it away), the compound the XOR of every root
//     but guest ones; no record carries `dirty` or `pending`.
// The calls: "zero-partial"/"partial" and "zero-update"/"update" send what changed after the
// cursor, the new cursor and the compound; "save-payloads" applies the uploaded dirty (and still
// pending) fields and echoes every object, new ones with their real id and `temp_id` (a message's
// edit bundle brings its text and mentions, and the service keeps the bundle's history itself,
// dated by the change);
// "checksum-filter" names the roots whose checksums differ; "checksum" and "load-object" resend
// the groups (a kind under a root) that differ, whole, deleted records too, after a tombstone of
// what the group held up to that answer (of the whole group for cells, and for the kinds that
// UseWholeGroupTombstonesFor names); "get-parcels" echoes the parcels asked for; "cdn" fails, as
// no content file is kept.
// Every other call succeeds with an empty answer. Cell sections are not modelled.
//
// An uploaded object that the service cannot store is left out of the answer, with an error
// logged: one whose id names another kind than the list it came in, or a temporary id of no
// kind. Nothing that a client sends ends the process.
//
// A test can make the next call of a name fail (nothing happens), drop it (it is carried out but
// the answer is lost), answer it with a retryable error, or hold it until Release.
//
// Thread-safe. The service outlives its direct clients, and their calls end before it goes; it
// stops its own HTTP server, releasing held calls, before anything else is destroyed.
#ifndef TESTING_STAND_IN_SERVICE_H_
#define TESTING_STAND_IN_SERVICE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace proto::api {
class ChecksumRequest;
class GetParcelsRequest;
class ObjectRequest;
class SavePayloadsRequest;
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class API;
class Delegate;
class Payload;

namespace testing {

class LoopbackServer;

class StandInService {
 public:
  enum class Fault {
    kFail,        // Refused: nothing is carried out and the client sees a failed call.
    kDrop,        // Carried out, but the answer never reaches the client.
    kRetryError,  // Answered with an error that asks for a retry, and nothing carried out.
    kHold,        // Waits until Release, then carried out as usual.
  };

  // `clock` dates the changes and outlives the service; a test that runs on a fake clock hands it
  // here too.
  explicit StandInService(Clock* clock = Clock::Real());
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // Runs for one call that arrived over HTTP: first before the service carries it out, then, with
  // `carried_out`, before the answer goes back. Returning false ends the call there with a 503,
  // as a service that fell over would: not carried out, or carried out and never answered.
  using CallHook = std::function<bool(bool carried_out)>;
  // Gives the hook for a call as it arrives, by name ("save-payloads", "bulk"); null for none.
  using HookForCall = std::function<CallHook(const std::string& call)>;

  // A client that calls the service directly. Its StopAcceptingRequests fails its held calls.
  std::unique_ptr<API> NewClient(Delegate* delegate = nullptr);
  // Serves over HTTP on the loopback interface and returns the API base address; call it once.
  // A request without "Authorization: Bearer <session_token>" is answered 401 with the text by
  // which the service says a token is no good, and nothing is carried out. `hook_for_call`, when
  // given, is asked on each request's thread.
  std::string StartHttp(const std::string& session_token, HookForCall hook_for_call = nullptr);

  // Serves `payload` as the bulk payload at `url`. Direct clients fetch it as the call "bulk",
  // which takes faults too; over HTTP it is a GET of `url`, which must then be under the address
  // that StartHttp gave.
  void AddBulkPayload(const std::string& url, const Payload& payload);

  // Applies to the next call named `call` (as "save-payloads"); faults queue up in order.
  void InjectFault(const std::string& call, Fault fault);
  // Blocks until a call named `call` is held.
  void AwaitHeld(const std::string& call);
  // Lets every held call named `call` go on.
  void Release(const std::string& call);
  // Forgets the faults not yet used and lets every held call go on: from now on calls succeed.
  void ClearFaults();

  // How many calls named `call` arrived, faults included.
  int CallCount(const std::string& call);

  // From now on a differing group of one of `kinds` is cleared by a tombstone of the whole group,
  // which says nothing of when it was made, instead of one of the sequences given out up to the
  // answer. Cells always are. Empty goes back to that.
  void UseWholeGroupTombstonesFor(std::set<int> kinds);

  // Stores `record` as another client's change would: new sequence, change time and part
  // checksum. Its id is set and in server form.
  void Put(const google::protobuf::Message& record);
  // Stores `record` as a restore of the service from a backup leaves it: at the sequence it
  // carries, below ones given out since, with a new change time and part checksum. The counter
  // does not go back, so a later tombstone covers the sequences given out before the restore.
  void Restore(const google::protobuf::Message& record);
  // The stored record with `id`, deleted ones too; null when there is none.
  std::unique_ptr<google::protobuf::Message> Find(const std::string& id);
  // The stored records of `kind` whose root is `root_id`, deleted ones too, in id order.
  std::vector<std::unique_ptr<google::protobuf::Message>> FindUnder(const std::string& root_id,
                                                                    int kind);
  // The real id given to the uploaded temporary id `temp_id`; empty while it has none.
  std::string RealIdOf(const std::string& temp_id);
  uint64_t RootChecksum(const std::string& root_id);
  uint64_t CompoundChecksum();

  // One call, as the transports deliver it: false when the client is to see a failure.
  // `cancelled` is polled while the call is held; a held call fails once it is true.
  bool Call(const std::string& call, const std::string& body, std::string* answer,
            const bool* cancelled);

 private:
  class DirectClient;
  struct Hold {
    std::string call;
    bool released = false;
  };

  // Each runs one call under mutex_ and fills `answer`.
  void Partial(int64_t after, bool update, proto::api::SyncerResponse* answer);
  void SavePayloads(const proto::api::SavePayloadsRequest& request,
                    proto::api::SyncerResponse* answer);
  void ChecksumFilter(const proto::api::ChecksumRequest& request,
                      proto::api::SyncerResponse* answer);
  void Checksum(const proto::api::ChecksumRequest& request, proto::api::SyncerResponse* answer);
  void LoadObject(const proto::api::ObjectRequest& request, std::string* answer);
  // Appends the groups of `root_id` whose checksums differ from `client_groups` (kind to group
  // checksum), each after a tombstone that clears it on the client.
  void ResendDifferingGroups(const std::string& root_id,
                             const std::map<int, uint64_t>& client_groups,
                             proto::api::SyncerResponse* answer);

  // Serves one HTTP request for the call `call` whose body or key is `body`.
  void ServeHttp(const std::string& call, const std::string& body, const httplib::Request& request,
                 httplib::Response* response);

  // The real id for an uploaded temporary id whose root is `root_id`, made once. The id shares
  // its root's first characters when the root has, or gets, a server id.
  std::string RealId(const std::string& temp_id, const std::string& root_id);
  // The time of a change made now: the clock's, or one above the last change's when the clock has
  // not passed it.
  int64_t NextChangeUsec();
  // Stamps and stores `record`, changed at `changed_usec` (from NextChangeUsec): sequence, part
  // checksum, no client-only fields.
  void Store(std::unique_ptr<google::protobuf::Message> record, int64_t changed_usec);
  // Part checksums of the records, deleted ones too, by root and then by kind.
  std::map<std::string, std::map<int, uint64_t>> Groups();

  Clock* const clock_;
  Mutex mutex_;
  CondVar changed_{&mutex_};  // Signalled when holds come, go or are released.
  bool closing_ = false;      // Held calls fail once set. Guarded by mutex_.
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> records_;  // Guarded.
  std::map<std::string, std::string> real_ids_;  // Temporary id to real id. Guarded.
  int64_t sequence_ = 1;                         // The last one given. Guarded.
  int64_t last_change_usec_;                     // When the last change was made. Guarded.
  std::map<std::string, int64_t> changed_usec_;  // When each record last changed, by id. Guarded.
  std::map<uint64_t, std::map<std::string, uint64_t>> filter_bases_;  // Guarded by mutex_.
  std::map<std::string, std::deque<Fault>> faults_;                   // Guarded by mutex_.
  std::map<std::string, int> call_counts_;                            // Guarded by mutex_.
  std::set<int> whole_group_kinds_;                                   // Guarded by mutex_.
  std::list<Hold*> holds_;                                            // Guarded by mutex_.
  std::map<std::string, std::string> bulk_payloads_;  // URL to serialised payload. Guarded.

  // Set by StartHttp, before the server starts, and only read after.
  std::string session_token_;
  HookForCall hook_for_call_;

  // Last, so that its handler threads end before the state above goes.
  std::unique_ptr<LoopbackServer> http_;
};

}  // namespace testing
}  // namespace syncer

#endif  // TESTING_STAND_IN_SERVICE_H_
