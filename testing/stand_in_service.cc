/*
 * Answers a sync client's calls from records held in memory, and fails, holds, drops or defers a
 * call when a test has queued that fault. In-process clients and the HTTP front both end in Call,
 * which takes the fault, parses the body and hands it to one handler. Uploads, Put and Restore all
 * end in Store, which gives a record its sequence, checksum and change date; the update and
 * checksum handlers compare clients against those marks. One mutex guards the records, faults and
 * holds, and changed_ wakes the threads that wait for a hold to begin or end.
 */
#include "testing/stand_in_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/gzip.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/records/payload.h"
#include "syncer/core/records/record_helpers.h"
#include "syncer/core/records/type.h"
#include "testing/loopback_server.h"

namespace syncer::testing {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Where every checksum probe of the stand-in says it comes from.
constexpr char kProbeSource[] = "stand_in";

// What the HTTP front answers.
constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;
// Covers a call that failed in the service as well as one that a hook refused, before or after it
// ran.
constexpr int kUnavailable = 503;
constexpr char kBearer[] = "Bearer ";
constexpr char kGzip[] = "gzip";
// The text of the service's answer to a request whose token it does not take.
constexpr char kInvalidTokenText[] = "OAuth token is invalid or expired";

// Server ids are 11 characters with the geo at [3]; their first three name the shard that the
// objects of a root share.
constexpr size_t kServerIdSize = 11;
constexpr size_t kShardSize = 3;
// The size is tested first, so reading id[3] stays in range: "abcA1234567" passes, "abcA" does
// not.
bool IsServerId(const std::string& id) {
  return id.size() == kServerIdSize && (id[3] == 'A' || id[3] == '9');
}

// The kind handler of a record, found from its id.
const Type& TypeOf(const Message& record) { return Type::Get(Type::Get(kNoType).id(record)); }

// New() makes an empty message of the same concrete type, so this works through the base class for
// a record of any kind. The caller owns the copy.
std::unique_ptr<Message> CopyOf(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

// Null when this kind of record has no such field. Callers test for that, which lets one list of
// names serve records of different kinds.
const FieldDescriptor* Field(const Message& message, const char* name) {
  return message.GetDescriptor()->FindFieldByName(name);
}

// Does nothing on a record without the field.
void SetString(Message* message, const char* name, const std::string& value) {
  if (const FieldDescriptor* field = Field(*message, name)) {
    message->GetReflection()->SetString(message, field, value);
  }
}

// A checksum of the record's content that is never 0 nor the "unknown" value.
uint64_t PartChecksum(const Message& record) {
  // Hashes a copy without the stored checksum, which would otherwise feed into itself, and without
  // the sequence, so that storing the same content again gives the same value and Restore may
  // change the sequence after the checksum is set.
  std::unique_ptr<Message> content = CopyOf(record);
  const Reflection* reflection = content->GetReflection();
  for (const char* name : {"part_checksum", "modality", "sequence"}) {
    if (const FieldDescriptor* field = Field(*content, name))
      reflection->ClearField(content.get(), field);
  }
  // The partial form accepts a record whose required fields are not all set.
  std::string bytes;
  content->SerializePartialToString(&bytes);
  // FNV-1a, 64 bits: stable across runs, unlike std::hash.
  uint64_t hash = 14695981039346656037ull;
  // Unsigned arithmetic wraps at 64 bits, as the hash needs. A record with no content left hashes
  // to the starting value.
  for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // A 0 would vanish in the XOR of its group, as if the record were not there.
  if (hash == 0 || hash == kChecksumUnknown) ++hash;
  return hash;
}

// Replaces every string field (top level, singular or repeated) that names a temporary id with a
// real id given in this upload, so that children point at their new parents.
void ReplaceTempIds(Message* record, const std::map<std::string, std::string>& real_ids) {
  // ListFields gives only the fields that are set, so absent ones stay absent. A value is replaced
  // only when the whole of it is a known temporary id; one that merely occurs inside a longer text
  // is left alone.
  const Reflection* reflection = record->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*record, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(*record, field); ++i) {
        const auto real = real_ids.find(reflection->GetRepeatedString(*record, field, i));
        if (real != real_ids.end()) reflection->SetRepeatedString(record, field, i, real->second);
      }
    } else {
      const auto real = real_ids.find(reflection->GetString(*record, field));
      if (real != real_ids.end()) reflection->SetString(record, field, real->second);
    }
  }
}

// The fields of `upload` that the client changed: its dirty and still pending field numbers.
std::set<int> ChangedFields(const Message& upload) {
  // A set, since a field may be listed as both dirty and pending.
  std::set<int> numbers;
  const Reflection* reflection = upload.GetReflection();
  for (const char* name : {"dirty", "pending"}) {
    const FieldDescriptor* field = Field(upload, name);
    if (field == nullptr) continue;
    for (int i = 0; i < reflection->FieldSize(upload, field); ++i) {
      numbers.insert(reflection->GetRepeatedInt32(upload, field, i));
    }
  }
  return numbers;
}

// A message's edit bundle (48) is how a client marks an edit of its text: the service takes the
// uploaded text and mentions with it. The bundle is the service's own: it never takes the
// client's copy, and keeps the text and mentions that each edit replaced, so a repeated upload of
// the same edit adds nothing. `changed_usec` dates the edit.
void ApplyMessageEdit(const Message& upload, int64_t changed_usec, std::set<int>* numbers,
                      Message* stored) {
  // Qualified, because plain Message means the protobuf base class in this file. The cast gives
  // null for the other kinds of record, which are left as they are.
  auto* message = dynamic_cast<syncer::Message*>(stored);
  const auto* edited = dynamic_cast<const syncer::Message*>(&upload);
  // The erase both asks whether the client marked an edit and takes the bundle out of `numbers`,
  // so that ApplyFields will not copy the client's bundle. It stands last so that field 48 of
  // another kind of record is not removed.
  if (message == nullptr || edited == nullptr ||
      numbers->erase(syncer::Message::kEditMessageBundleFieldNumber) == 0) {
    return;
  }
  // A repeat ends here. If the store holds "a" and "b" is uploaded, the bundle gains an edit with
  // prev_text "a" and ApplyFields then stores "b"; when "b" comes again the texts are equal and
  // nothing is added.
  if (message->text() == edited->text() && message->mentions().SerializePartialAsString() ==
                                               edited->mentions().SerializePartialAsString()) {
    return;
  }
  // Reads the old text and mentions from `stored`, so this has to run before ApplyFields
  // overwrites them.
  proto::threads::EditMessageBundle* bundle = message->mutable_edit_message_bundle();
  proto::threads::EditMessageState* replaced = bundle->add_edits();
  replaced->set_prev_text(message->text());
  if (message->has_mentions()) *replaced->mutable_prev_mentions() = message->mentions();
  replaced->set_updated_usec(changed_usec);
  bundle->set_last_updated_usec(changed_usec);
  // Added even when the client listed only the bundle as changed; otherwise the edit would be
  // recorded without its new text being stored.
  numbers->insert(syncer::Message::kTextFieldNumber);
  numbers->insert(syncer::Message::kMentionsFieldNumber);
}

// `stored` takes the values of `numbers` from `upload`, absent ones included.
void ApplyFields(const Message& upload, const std::set<int>& numbers, Message* stored) {
  // Works on a copy cut down to the changed fields, as the merge below would bring over everything
  // that is set in it.
  std::unique_ptr<Message> changed = CopyOf(upload);
  const Reflection* reflection = changed->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*changed, &fields);
  for (const FieldDescriptor* field : fields) {
    if (numbers.count(field->number()) == 0) reflection->ClearField(changed.get(), field);
  }
  // Cleared before the merge, because MergeFrom appends to repeated fields and skips unset ones.
  // With [x, y] stored and [y] uploaded the result is [y], not [x, y, y]; a field that the client
  // emptied ends up empty. Numbers that the record type does not know are passed over.
  for (const int number : numbers) {
    const FieldDescriptor* field = stored->GetDescriptor()->FindFieldByNumber(number);
    if (field != nullptr) stored->GetReflection()->ClearField(stored, field);
  }
  stored->MergeFrom(*changed);
}

// False for malformed bytes, which Call turns into a failed call; missing required fields are
// accepted.
template <typename Request>
bool Parse(const std::string& body, Request* request) {
  return request->ParsePartialFromString(body);
}

std::string Serialize(const Message& answer) {
  std::string bytes;
  answer.SerializePartialToString(&bytes);
  return bytes;
}

}  // namespace

// The transport of a client that calls the service in-process.
class StandInService::DirectClient final : public API {
 public:
  DirectClient(StandInService* service, Delegate* delegate)
      : API(delegate, "stand-in", "", ""), service_(service) {}

  // The copy has its own accepting flag and its own calls in flight, so stopping one client leaves
  // the other running, and a copy of a stopped client accepts calls.
  std::unique_ptr<API> Copy() const override {
    return std::make_unique<DirectClient>(service_, delegate());
  }

  // As over HTTP, a stop cancels the calls in flight for good; a resume only lets new ones in.
  void StopAcceptingRequests() override {
    // Call reads the cancel flags under this same mutex while it waits on a hold, so raising them
    // here and then signalling cannot be missed. A call that is not held does not look at its flag
    // and runs to its end.
    Lock lock(&service_->mutex_);
    accepting_ = false;
    for (bool* cancelled : in_flight_) *cancelled = true;
    service_->changed_.SignalAll();
  }

  void ResumeAcceptingRequests() override {
    Lock lock(&service_->mutex_);
    accepting_ = true;
  }

  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    device_version->Clear();
    device_version->set_version("stand-in");
  }

  // When the client is stopped this returns before the service counts the call, and leaves
  // `status_code` and `response` untouched. Otherwise the response is cleared even if the call
  // failed, so no earlier content remains in it.
  bool ApiCall(const std::string& name, const std::string& body, Message* response, bool compress,
               int* status_code) override {
    std::string answer;
    bool cancelled = false;
    if (!Begin(&cancelled)) return false;
    // The service keeps a pointer to the local `cancelled` from Begin until End, so nothing may
    // return between the two.
    const bool answered = service_->Call(name, body, &answer, &cancelled);
    End(&cancelled);
    if (status_code != nullptr) *status_code = answered ? 200 : 500;
    response->Clear();
    return answered && response->ParsePartialFromString(answer);
  }

  // `payload` is left as it was when the fetch fails.
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override {
    std::string answer;
    return Fetch("bulk", url, &answer) && payload->ParsePartialFromString(answer);
  }

  // The service keeps no content files: the call is counted, takes its faults, and fails.
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override {
    std::string answer;
    return Fetch("cdn", hash, &answer);
  }

 private:
  // A download outside the API: a bulk payload by URL or a content file by hash.
  bool Fetch(const std::string& kind, const std::string& key, std::string* answer) {
    bool cancelled = false;
    if (!Begin(&cancelled)) return false;
    const bool answered = service_->Call(kind, key, answer, &cancelled);
    End(&cancelled);
    return answered;
  }

  // A call in flight is known by its cancel flag, which a stop raises.
  bool Begin(bool* cancelled) {
    // The test and the insertion share one lock, so a stop either finds the call in flight or
    // turns it away.
    Lock lock(&service_->mutex_);
    if (!accepting_) return false;
    in_flight_.insert(cancelled);
    return true;
  }

  void End(bool* cancelled) {
    Lock lock(&service_->mutex_);
    in_flight_.erase(cancelled);
  }

  // Not owned. The service has to outlive the clients it hands out, as their own flags are guarded
  // by its mutex.
  StandInService* const service_;
  bool accepting_ = true;      // Guarded by service_->mutex_.
  std::set<bool*> in_flight_;  // Guarded by service_->mutex_.
};

// Starting from the present time makes the first change later than it: with the clock at 1000, the
// first change is dated 1001 or later.
StandInService::StandInService(Clock* clock)
    : clock_(clock), last_change_usec_(clock->NowMicros()) {}

StandInService::~StandInService() {
  {
    // Calls still held wake up, see closing_ and fail. They need the mutex to leave, so it is
    // given up before the HTTP server is taken down.
    Lock lock(&mutex_);
    closing_ = true;
    changed_.SignalAll();
  }
  http_.reset();
}

// Keeps the serialized bytes, so a later change to `payload` does not show. Announcing the same
// URL again replaces what it serves.
void StandInService::AddBulkPayload(const std::string& url, const Payload& payload) {
  Lock lock(&mutex_);
  bulk_payloads_[url] = Serialize(payload);
}

std::unique_ptr<API> StandInService::NewClient(Delegate* delegate) {
  return std::make_unique<DirectClient>(this, delegate);
}

// The token and the hook are set before the server starts, and its handlers read them without the
// mutex, so they must not change while it serves.
std::string StandInService::StartHttp(const std::string& session_token, HookForCall hook_for_call) {
  session_token_ = session_token;
  hook_for_call_ = std::move(hook_for_call);
  http_ = std::make_unique<LoopbackServer>();
  // The server inflates a gzipped body before the handler sees it.
  http_->http().Put(R"(/2/([a-z0-9\-]+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                      ServeHttp(request.matches[1], request.body, request, &response);
                    });
  // A bulk payload is known by its whole URL, which the service announced.
  http_->http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // The target includes the query, so the URL asked for has to match the one given to
    // AddBulkPayload character for character.
    ServeHttp("bulk", http_->url() + request.target, request, &response);
  });
  http_->Start();
  return http_->url();
}

void StandInService::ServeHttp(const std::string& call, const std::string& body,
                               const httplib::Request& request, httplib::Response* response) {
  // Refused before the hook and before Call, so a request with a wrong token is not counted and
  // uses up no fault.
  if (request.get_header_value("Authorization") != kBearer + session_token_) {
    response->status = kUnauthorized;
    response->set_content(kInvalidTokenText, "text/plain");
    return;
  }
  // The hook is asked twice: with false before the service acts, and with true once it has. Both
  // run without the mutex held, so a hook may call the service's own methods.
  const CallHook hook = hook_for_call_ ? hook_for_call_(call) : nullptr;
  if (hook && !hook(false)) {
    response->status = kUnavailable;
    return;
  }
  // No stop reaches a call that came over HTTP; if it is held, only a release or the service's
  // destruction ends the wait.
  const bool never_cancelled = false;
  std::string answer;
  if (!Call(call, body, &answer, &never_cancelled)) {
    // A bulk payload that was never announced is not there; a call that failed is the service's.
    const bool unknown = call == "bulk" && [&] {
      // Call has given up the mutex by now, so the lookup takes it again. For a bulk request
      // `body` is the URL: an announced one that drew a fault gives 503, an unannounced one 404.
      Lock lock(&mutex_);
      return bulk_payloads_.count(body) == 0;
    }();
    response->status = unknown ? kNotFound : kUnavailable;
    return;
  }
  // A refusal here loses only the answer. Records saved by the call stay saved, though the client
  // sees a 503.
  if (hook && !hook(true)) {
    response->status = kUnavailable;
    return;
  }
  // Gzipped for a client that takes it so, as the service's answers are.
  std::string gzipped;
  // The header is set only once compression has succeeded; if it fails, the plain answer goes out
  // without it.
  if (request.get_header_value("Accept-Encoding").find(kGzip) != std::string::npos &&
      GzipCompress(answer, &gzipped)) {
    response->set_header("Content-Encoding", kGzip);
    answer = std::move(gzipped);
  }
  response->set_content(answer, "application/octet-stream");
}

// Faults queue up for each call name and each is used once, in order. After kFail and then kHold
// for "update", the first update fails, the second is held and the third is answered normally.
void StandInService::InjectFault(const std::string& call, Fault fault) {
  Lock lock(&mutex_);
  faults_[call].push_back(fault);
}

// Blocks with no time limit until such a call is held. A hold that was released but whose thread
// has not yet left the list does not count, or a second wait could return for the previous call.
void StandInService::AwaitHeld(const std::string& call) {
  Lock lock(&mutex_);
  for (;;) {
    for (const Hold* hold : holds_) {
      if (hold->call == call && !hold->released) return;
    }
    changed_.Wait();
  }
}

// Frees only the calls held at this moment; one that meets a kHold fault later waits for a release
// of its own. The entries live on the stacks of the waiting calls, which take them off the list
// themselves.
void StandInService::Release(const std::string& call) {
  Lock lock(&mutex_);
  for (Hold* hold : holds_) {
    if (hold->call == call) hold->released = true;
  }
  changed_.SignalAll();
}

// Held calls go on to a normal answer, as after Release, and do not fail.
void StandInService::ClearFaults() {
  Lock lock(&mutex_);
  faults_.clear();
  for (Hold* hold : holds_) hold->released = true;
  changed_.SignalAll();
}

// Includes calls that failed, were held or were dropped, as Call counts before it looks at faults.
// Downloads count under "bulk" and "cdn".
int StandInService::CallCount(const std::string& call) {
  Lock lock(&mutex_);
  return call_counts_[call];
}

// Replaces the earlier set. For these kinds ResendDifferingGroups sends a tombstone for the whole
// group in place of one bounded by sequence.
void StandInService::UseWholeGroupTombstonesFor(std::set<int> kinds) {
  Lock lock(&mutex_);
  whole_group_kinds_ = std::move(kinds);
}

// Replaces the whole record, unlike an upload, which merges the changed fields. The new change
// date makes the next update return it.
void StandInService::Put(const Message& record) {
  Lock lock(&mutex_);
  Store(CopyOf(record), NextChangeUsec());
}

// Puts a record back under its old sequence. Store gives it a fresh one, so the original is
// written over that afterwards; the checksum stays right because PartChecksum leaves the sequence
// out. The change date is new all the same, so an update still returns the record.
void StandInService::Restore(const Message& record) {
  Lock lock(&mutex_);
  const std::string id = TypeOf(record).id(record);
  Store(CopyOf(record), NextChangeUsec());
  Message* stored = records_.at(id).get();
  if (const FieldDescriptor* field = Field(*stored, "sequence")) {
    stored->GetReflection()->SetInt64(stored, field, TypeOf(record).sequence(record));
  }
}

// A copy, so the caller may read it without the mutex while the service goes on changing its own.
std::unique_ptr<Message> StandInService::Find(const std::string& id) {
  Lock lock(&mutex_);
  const auto found = records_.find(id);
  return found == records_.end() ? nullptr : CopyOf(*found->second);
}

std::vector<std::unique_ptr<Message>> StandInService::FindUnder(const std::string& root_id,
                                                                int kind) {
  Lock lock(&mutex_);
  std::vector<std::unique_ptr<Message>> found;
  for (const auto& [id, record] : records_) {
    if (ID::Type(id) == kind && TypeOf(*record).root_id(*record) == root_id) {
      found.push_back(CopyOf(*record));
    }
  }
  return found;
}

std::string StandInService::RealIdOf(const std::string& temp_id) {
  Lock lock(&mutex_);
  const auto found = real_ids_.find(temp_id);
  return found == real_ids_.end() ? "" : found->second;
}

// Groups with checksums 5 and 3 give 5 ^ 3 = 6. A root that has no records gives 0.
uint64_t StandInService::RootChecksum(const std::string& root_id) {
  Lock lock(&mutex_);
  uint64_t checksum = 0;
  const auto groups = Groups();
  const auto root = groups.find(root_id);
  if (root == groups.end()) return 0;
  for (const auto& [kind, group] : root->second) checksum ^= group;
  return checksum;
}

// The handlers call this while Call already holds the mutex, so the mutex has to let its own
// thread lock it again; the same goes for RootChecksum. Guest roots are left out, but a root whose
// own record is not stored still counts through the objects under it.
uint64_t StandInService::CompoundChecksum() {
  Lock lock(&mutex_);
  uint64_t compound = 0;
  for (const auto& [root_id, groups] : Groups()) {
    const auto root = records_.find(root_id);
    if (root != records_.end() && Type::Get(root_id).is_guest(*root->second)) continue;
    for (const auto& [kind, group] : groups) compound ^= group;
  }
  return compound;
}

// False means that the client gets no usable answer, though the call may have taken effect. The
// mutex is held from start to end except while a hold waits, so an answer and the checksums in it
// describe one state of the records.
bool StandInService::Call(const std::string& call, const std::string& body, std::string* answer,
                          const bool* cancelled) {
  Lock lock(&mutex_);
  ++call_counts_[call];
  std::optional<Fault> fault;
  // Valid only up to the wait below, during which ClearFaults may empty the container that it
  // refers to.
  auto& queued = faults_[call];
  if (!queued.empty()) {
    fault = queued.front();
    queued.pop_front();
  }
  // Fails before anything is parsed or stored, whereas kDrop does the work and then loses the
  // answer.
  if (fault == Fault::kFail) return false;
  if (fault == Fault::kHold) {
    // The entry is on this stack, so it has to leave holds_ before the function returns, whichever
    // way the wait ends. Other calls run during the wait, and the answer is built from the records
    // as they are after the release.
    Hold hold{call};
    holds_.push_back(&hold);
    changed_.SignalAll();
    while (!hold.released && !closing_ && !*cancelled) changed_.Wait();
    holds_.remove(&hold);
    changed_.SignalAll();
    // Ended by a stop or by the destructor: the call fails without having changed any record.
    if (!hold.released) return false;
  }

  if (call == "cdn") return false;
  // A bulk answer is a bare payload with no place for a retry error, so kRetryError simply fails
  // here.
  if (call == "bulk") {
    const auto found = bulk_payloads_.find(body);
    if (found == bulk_payloads_.end() || fault == Fault::kRetryError) return false;
    *answer = found->second;
    return fault != Fault::kDrop;
  }

  const bool update = call == "update" || call == "zero-update";
  if (call == "load-object" || call == "get-object") {
    proto::api::ObjectRequest request;
    if (!Parse(body, &request)) return false;
    if (fault == Fault::kRetryError) {
      proto::api::ObjectResponse retry;
      retry.mutable_error()->set_should_retry(true);
      *answer = Serialize(retry);
      return true;
    }
    LoadObject(request, answer);
    return fault != Fault::kDrop;
  }

  proto::api::SyncerResponse response;
  // The request is neither parsed nor applied, so an upload answered this way has stored nothing.
  if (fault == Fault::kRetryError) {
    response.mutable_error()->set_message("Try again");
    response.mutable_error()->set_should_retry(true);
  } else if (call == "partial" || call == "zero-partial") {
    proto::api::PartialRequest request;
    if (!Parse(body, &request)) return false;
    // The "zero-" calls ignore the client's cursor and start from 0, which selects the records
    // dated after 0.
    Partial(call == "partial" ? request.min_updated_usec() : 0, false, &response);
  } else if (update) {
    proto::api::UpdateRequest request;
    if (!Parse(body, &request)) return false;
    Partial(call == "update" ? request.checkpoint_usec() : 0, true, &response);
  } else if (call == "save-payloads") {
    proto::api::SavePayloadsRequest request;
    if (!Parse(body, &request)) return false;
    SavePayloads(request, &response);
  } else if (call == "checksum-filter") {
    proto::api::ChecksumRequest request;
    if (!Parse(body, &request)) return false;
    ChecksumFilter(request, &response);
  } else if (call == "checksum") {
    proto::api::ChecksumRequest request;
    if (!Parse(body, &request)) return false;
    Checksum(request, &response);
  } else if (call == "get-parcels") {
    // Sends the parcels asked for back as they came.
    proto::api::GetParcelsRequest request;
    if (!Parse(body, &request)) return false;
    *response.mutable_payloads()->mutable_parcels() = request.parcels();
  }
  // Any other call: an empty answer, which parses as success into every response message.
  *answer = Serialize(response);
  // A dropped upload stays stored. When the client repeats it, real_ids_ still knows its temporary
  // ids, so the objects land on the same records and are not doubled.
  return fault != Fault::kDrop;
}

void StandInService::Partial(int64_t after, bool update, proto::api::SyncerResponse* answer) {
  std::vector<const Message*> changed;
  for (const auto& [id, record] : records_) {
    // Strictly later: a record dated exactly at the cursor was covered by the answer that gave the
    // cursor.
    if (changed_usec_.at(id) > after) changed.push_back(record.get());
  }
  const auto sequence = [](const Message* record) { return TypeOf(*record).sequence(*record); };
  // Oldest sequence first, so the payload carries the changes in the order in which they were
  // numbered.
  std::sort(changed.begin(), changed.end(),
            [&](const Message* a, const Message* b) { return sequence(a) < sequence(b); });
  // Every change is dated after the last one, so none made after this answer can hide behind
  // the cursor.
  const int64_t cursor = last_change_usec_;
  Payload* payload = answer->mutable_payloads();
  for (const Message* record : changed) {
    // Null for a record that the payload has no place for; it is left out.
    if (Message* sent = AddObjectToPayload(payload, TypeOf(*record).id(*record))) {
      sent->CopyFrom(*record);
    }
  }
  // The two families of calls keep separate cursors, so only the one that belongs to the call is
  // set.
  if (update) {
    payload->set_update_checkpoint_usec(cursor);
  } else {
    payload->set_min_updated_usec(cursor);
  }
  answer->set_compound_recipe3_checksum(CompoundChecksum());
}

void StandInService::SavePayloads(const proto::api::SavePayloadsRequest& request,
                                  proto::api::SyncerResponse* answer) {
  const Payload& upload = request.payloads();
  // An object is stored under an id of its own kind; a temporary one gets a real id of that kind.
  const auto storable = [](const std::string& id, const Type& type) {
    // Both passes below use this same test, so the second can count on a real id for each
    // temporary one it meets.
    return ID::Type(id) == type.type() && (!ID::IsTempId(id) || ID::IsValidTempId(id));
  };
  // Real ids first, so that a child uploaded before its new parent still finds the parent's.
  ForEachPayloadObject(upload, [&](const std::string& id, const Type& type, const Message& object) {
    // Only this object is skipped; the rest of the upload is still saved.
    if (!storable(id, type)) {
      LOG(ERROR) << "The stand-in service leaves out the uploaded object '" << id
                 << "': its id names no " << proto::id::Type_Name(type.type());
    } else if (ID::IsTempId(id)) {
      RealId(id, type.root_id(object));
    }
    return true;
  });
  Payload* echo = answer->mutable_payloads();
  ForEachPayloadObject(upload, [&](const std::string& id, const Type& type, const Message& object) {
    if (!storable(id, type)) return true;
    const std::string real_id = ID::IsTempId(id) ? real_ids_[id] : id;
    std::unique_ptr<Message> stored;
    // One date serves both the edit bundle and the record, so the two agree.
    const int64_t changed_usec = NextChangeUsec();
    const auto existing = records_.find(real_id);
    if (existing == records_.end()) {
      stored = CopyOf(object);  // New here: all of it.
    } else {
      // Only the fields that the client lists as changed are taken, so a stale value elsewhere in
      // the upload does not undo a newer one. An upload that lists none changes no content but
      // still gets a new sequence and date.
      stored = CopyOf(*existing->second);
      std::set<int> numbers = ChangedFields(object);
      ApplyMessageEdit(object, changed_usec, &numbers, stored.get());
      ApplyFields(object, numbers, stored.get());
    }
    // Set before Store, which files the record under the id that it reads from it.
    SetString(stored.get(), "id", real_id);
    // real_ids_ holds the ids from earlier uploads too, so a child sent later that still names its
    // parent's temporary id is resolved as well.
    ReplaceTempIds(stored.get(), real_ids_);
    Store(std::move(stored), changed_usec);
    Message* echoed = AddObjectToPayload(echo, real_id);
    if (echoed == nullptr) return true;
    // Echoes the stored record with the service's sequence and checksum. The temporary id is added
    // after the copy, which would wipe it; it tells the client which of its objects got this real
    // id.
    echoed->CopyFrom(*records_[real_id]);
    if (ID::IsTempId(id)) SetString(echoed, "temp_id", id);
    return true;
  });
  answer->set_compound_recipe3_checksum(CompoundChecksum());
}

void StandInService::ChecksumFilter(const proto::api::ChecksumRequest& request,
                                    proto::api::SyncerResponse* answer) {
  std::map<std::string, uint64_t> client;
  // A request may build on an earlier set. If base 1 stands for A:5 and B:7, a request with base 1
  // and only A:6 means A:6 and B:7. For an unknown base the answer says just that and lists no
  // roots.
  if (request.filter_base_checksum() != 0) {
    const auto base = filter_bases_.find(request.filter_base_checksum());
    if (base == filter_bases_.end()) {
      answer->set_filter_base_checksum_found(false);
      return;
    }
    client = base->second;
  }
  answer->set_filter_base_checksum_found(true);
  for (const proto::api::RootData& root : request.root_data())
    client[root.root_id()] = root.checksum();

  std::map<std::string, uint64_t> server;
  for (const auto& [root_id, groups] : Groups()) {
    for (const auto& [kind, group] : groups) server[root_id] ^= group;
  }
  // With A:5 and B:7 at the client and A:5 and C:9 here, C is listed to sync and B to destroy,
  // while A matches and is not mentioned.
  for (const auto& [root_id, checksum] : server) {
    const auto held = client.find(root_id);
    if (held == client.end() || held->second != checksum) answer->add_root_ids_to_sync(root_id);
  }
  for (const auto& [root_id, checksum] : client) {
    if (server.count(root_id) == 0) answer->add_root_ids_to_destroy(root_id);
  }
  // A handle for this full set, so that the next request may send only what changed.
  const uint64_t handle = filter_bases_.size() + 1;
  filter_bases_[handle] = std::move(client);
  answer->set_next_filter_base_checksum(handle);
  answer->set_compound_recipe3_checksum(CompoundChecksum());
}

void StandInService::Checksum(const proto::api::ChecksumRequest& request,
                              proto::api::SyncerResponse* answer) {
  for (const proto::api::RootData& root : request.root_data()) {
    std::map<int, uint64_t> client_groups;
    for (const proto::api::GroupData& group : root.group_data()) {
      client_groups[group.id_type()] = group.group_checksum();
    }
    // Each root asked about gets its differing groups and then a probe, which is sent even when
    // nothing differed.
    ResendDifferingGroups(root.root_id(), client_groups, answer);
    proto::api::RootProbe* probe = answer->add_checksum_probes();
    probe->set_root_id(root.root_id());
    probe->set_checksum(RootChecksum(root.root_id()));
    probe->set_sequence(sequence_);
    probe->set_source(kProbeSource);
  }
  answer->set_compound_recipe3_checksum(CompoundChecksum());
}

void StandInService::LoadObject(const proto::api::ObjectRequest& request, std::string* answer) {
  proto::api::ObjectResponse response;
  response.set_id(request.id());
  // An id of no known kind would give a value outside the enum, so the type is then left unset.
  if (proto::id::Type_IsValid(ID::Type(request.id()))) response.set_id_type(ID::Type(request.id()));
  const auto found = records_.find(request.id());
  if (found == records_.end()) {
    response.mutable_error()->set_message("No such object");
  } else {
    std::map<int, uint64_t> client_groups;
    for (const proto::api::GroupData& group : request.group_data()) {
      client_groups[group.id_type()] = group.group_checksum();
    }
    proto::api::SyncerResponse* data = response.mutable_syncer_response();
    // Brings the differing groups of the object's whole root, not just the object. A client that
    // sends no group checksums gets them all.
    ResendDifferingGroups(TypeOf(*found->second).root_id(*found->second), client_groups, data);
    data->set_compound_recipe3_checksum(CompoundChecksum());
  }
  *answer = Serialize(response);
}

void StandInService::ResendDifferingGroups(const std::string& root_id,
                                           const std::map<int, uint64_t>& client_groups,
                                           proto::api::SyncerResponse* answer) {
  // A copy, because the map that Groups returns is gone after this line; a reference would dangle.
  // An unknown root gives an empty map.
  const std::map<int, uint64_t> groups = Groups()[root_id];
  // Kinds from both sides, so that a group only the client holds is noticed. With {1:5, 2:7} at
  // the client and {1:5, 3:9} here, kind 1 is skipped, kind 2 gets a tombstone and no records, and
  // kind 3 a tombstone and its records.
  std::set<int> kinds;
  for (const auto& [kind, checksum] : groups) kinds.insert(kind);
  for (const auto& [kind, checksum] : client_groups) kinds.insert(kind);
  for (const int kind : kinds) {
    const auto server = groups.find(kind);
    const auto client = client_groups.find(kind);
    if (server != groups.end() && client != client_groups.end() &&
        server->second == client->second) {
      continue;
    }
    // The bounded tombstone covers what is stored now and no more: the client may apply an
    // answer given after this one first, and an object it brought must outlive this tombstone.
    // Cells have only the whole form.
    proto::id::GroupTombstone* tombstone = answer->add_group_tombstones();
    tombstone->set_root_id(root_id);
    tombstone->set_group_id_type(static_cast<proto::id::Type>(kind));
    if (kind == proto::id::CELL_SECTION || whole_group_kinds_.count(kind) != 0) {
      tombstone->set_tombstone_type(proto::id::GroupTombstone::ALL);
    } else {
      tombstone->set_tombstone_type(proto::id::GroupTombstone::MAX_SEQUENCE);
      // With sequence_ at 41 the bound is 42, the number that Store gives to the next record.
      tombstone->set_sequence(sequence_ + 1);
    }
    // The tombstone covers the whole group, so all its records are sent again, not just those that
    // differ: a group checksum does not tell which ones do.
    for (const auto& [id, record] : records_) {
      const Type& type = TypeOf(*record);
      if (type.root_id(*record) != root_id || ID::Type(id) != kind) continue;
      if (Message* resent = AddObjectToPayload(answer->mutable_payloads(), id)) {
        resent->CopyFrom(*record);
      }
    }
  }
  // Sent even when each group matched, so the client can compare the root as a whole.
  proto::api::RootChecksum* reported = answer->add_root_checksums();
  reported->set_id(root_id);
  reported->set_recipe3_root_checksum(RootChecksum(root_id));
}

// The same temporary id gets the same real id each time, which keeps a repeated upload from making
// a second object.
std::string StandInService::RealId(const std::string& temp_id, const std::string& root_id) {
  const auto known = real_ids_.find(temp_id);
  if (known != real_ids_.end()) return known->second;
  // Empty for a root, which starts a shard of its own, and for an object whose root has no
  // server id to share ("sr:" records, sections placed on the device, ids that name nothing).
  std::string prefix;
  // A temporary root gets its own id first, through one nested call that skips this branch as it
  // names itself as root. With the root at "abcA1234567" the child's prefix is "abcA"; a root with
  // '9' at [3] gives its children 'A' there as well.
  if (root_id != temp_id) {
    std::string real_root = root_id;
    if (ID::IsValidTempId(root_id)) real_root = RealId(root_id, root_id);
    if (IsServerId(real_root)) prefix = real_root.substr(0, kShardSize) + "A";
  }
  std::string real_id;
  // Draws again when a stored record already has the id.
  do {
    real_id = ID::NewId(ID::Type(temp_id), prefix);
  } while (records_.count(real_id) != 0);
  real_ids_[temp_id] = real_id;
  return real_id;
}

int64_t StandInService::NextChangeUsec() {
  // Strictly rising even when a test's clock stands still or goes back: with the clock fixed at
  // 1000 and the last change at 1000, the next ones are dated 1001 and 1002. Partial relies on
  // this, as two changes with one date could hide the second behind a cursor.
  last_change_usec_ = std::max(clock_->NowMicros(), last_change_usec_ + 1);
  return last_change_usec_;
}

void StandInService::Store(std::unique_ptr<Message> record, int64_t changed_usec) {
  // Drops the client's own bookkeeping before the checksum is taken, as the hash covers what
  // remains and would otherwise depend on how the record arrived.
  const Reflection* reflection = record->GetReflection();
  for (const char* name : {"dirty", "pending", "temp_id"}) {
    if (const FieldDescriptor* field = Field(*record, name))
      reflection->ClearField(record.get(), field);
  }
  ClearLocalFields(record.get());
  if (const FieldDescriptor* field = Field(*record, "sequence")) {
    reflection->SetInt64(record.get(), field, ++sequence_);
  }
  if (const FieldDescriptor* field = Field(*record, "part_checksum")) {
    reflection->SetUInt64(record.get(), field, PartChecksum(*record));
  }
  // Read before the record is moved away. The date and the record are filed together, and Partial
  // counts on finding a date for each record.
  const std::string id = TypeOf(*record).id(*record);
  changed_usec_[id] = changed_usec;
  records_[id] = std::move(record);
}

// Built anew from the records each time, so there are no stored sums to keep in step. Each group
// starts at 0 and takes its records by XOR, which makes the order in which they are visited
// irrelevant.
std::map<std::string, std::map<int, uint64_t>> StandInService::Groups() {
  std::map<std::string, std::map<int, uint64_t>> groups;
  for (const auto& [id, record] : records_) {
    const Type& type = TypeOf(*record);
    groups[type.root_id(*record)][ID::Type(id)] ^= type.part_checksum(*record);
  }
  return groups;
}

}  // namespace syncer::testing
