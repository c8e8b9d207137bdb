// What the fuzz targets share: a user's store seeded with a small fixed corpus of records, a
// server client that refuses every call at once, and a source of hostile but well-formed values
// drawn from the fuzzer's bytes. Everything is deterministic in those bytes, so that a finding
// replays the same way.
//
// The targets' bodies (Fuzz*) are plain functions, so that the seeded short form in the test suite
// runs them without libFuzzer; each fuzzer program wraps one of them in LLVMFuzzerTestOneInput.
//
// Thread safety: none of it is shared between threads.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "platform/clock.h"
#include "proto/id.pb.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/database/database.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pblite::testing {
struct MessageInfo;
}  // namespace pblite::testing

namespace syncer::fuzz {

// The targets' bodies; each returns 0, as libFuzzer expects, and ends the process on a fault.
int FuzzPbLite(const uint8_t* data, size_t size);
int FuzzHandlers(const uint8_t* data, size_t size);
int FuzzPush(const uint8_t* data, size_t size);
// The message classes that FuzzPbLite reads, picked by the input's first byte.
const std::vector<const pblite::testing::MessageInfo*>& PbLiteSorts();

// A day in 2023: the seeded records' dates and the time of every run.
inline constexpr int64_t kSeedUsec = 1'700'000'000'000'000;

// A fixed id in server form of kind `kind`; `n` tells ids of one kind apart.
std::string SeedId(proto::id::Type kind, int n);

// The signed-in user's store over files in memory, holding threads with their documents, members
// and messages, the user's special folders, standard and shared folders with links and members,
// other users, workgroups with their root folders and members, and a company. All are clean, as
// the server sent them.
class SeededStore {
 public:
  SeededStore();
  SeededStore(const SeededStore&) = delete;
  SeededStore& operator=(const SeededStore&) = delete;

  Database* database() { return &database_; }
  // Every stored id, the signed-in user's first.
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  void Put(const google::protobuf::Message& record);

  const std::unique_ptr<leveldb::Env> env_;
  Database database_;
  std::vector<std::string> ids_;
};

// A server client whose every call fails at once, as when the network is down.
class FailingAPI final : public API {
 public:
  FailingAPI() : API(nullptr, "offline", "", "") {}
  std::unique_ptr<API> Copy() const override { return std::make_unique<FailingAPI>(); }
  void StopAcceptingRequests() override {}
  void ResumeAcceptingRequests() override {}
  void FillDeviceVersion(proto::api::DeviceVersion*) override {}
  bool ApiCall(const std::string&, const std::string&, google::protobuf::Message*, bool,
               int* status_code) override;
  bool DownloadBulkPayload(const std::string&, Payload*) override { return false; }
  bool CdnDownloadHashToPath(const std::string&, const std::string&) override { return false; }
};

// A clock that stands at one moment, so that what the handlers date replays the same way. Timed
// waits take real time: a wait that a call should not make shows as a slow run.
class StoppedClock final : public Clock {
 public:
  int64_t NowMicros() override { return kSeedUsec; }
  bool WaitFor(CondVar* cv, std::chrono::microseconds timeout) override {
    return Clock::Real()->WaitFor(cv, timeout);
  }
};

// A host that takes what the engine reports and drops it.
class DroppingDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes&) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code) override {}
};

// Hostile values from the fuzzer's bytes: ids of the seeded corpus, temporary ids, ids of the
// wrong kind or of no stored object, empty and very long strings, escapes, extreme numbers and
// long repeats. The whole of one message is bounded, so that a run stays fast.
class HostileValues {
 public:
  HostileValues(FuzzedDataProvider* input, const std::vector<std::string>* ids)
      : input_(input), ids_(ids) {}

  std::string String();
  int64_t Integer();
  double Double();
  // How many elements a repeated field gets: mostly a few, sometimes many.
  int RepeatCount();

  // PbLite text of a message of the codec class `info`, every value hostile.
  std::string PbLiteText(const pblite::testing::MessageInfo& info) { return Text(info, 0); }
  // Sets fields of a message of the full runtime through reflection, every value hostile.
  void Fill(google::protobuf::Message* message) { Fill(message, 0); }

 private:
  std::string Text(const pblite::testing::MessageInfo& info, int depth);
  void Fill(google::protobuf::Message* message, int depth);
  std::string Id();

  FuzzedDataProvider* const input_;
  const std::vector<std::string>* const ids_;
  // Values that one message may still take.
  int budget_ = kValueBudget;

  // Enough for a long repeat and a few nested records, small enough for thousands of runs a second.
  static constexpr int kValueBudget = 1500;
  // A long string costs one value of the budget for every this many bytes.
  static constexpr int kLongStringBytesPerValue = 200;
  // Deeper records add little: the handlers read at most a few levels.
  static constexpr int kMaxDepth = 5;
};

}  // namespace syncer::fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
