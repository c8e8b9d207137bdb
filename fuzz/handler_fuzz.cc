// Handler calls as the interface makes them, well-formed but hostile, over a seeded store. From
// the fuzzer's bytes come one to three calls; each picks a handler and fills a request of its
// type with values that name stored objects, objects of the wrong kind, temporary and unknown
// ids, empty and very long texts and long repeats, and sends it as PbLite text or binary. A call
// may fail; it must not end the process. Calls that ask the server meet a client that fails at
// once. LOAD_OBJECT is left out: it waits for a server load by design.
#include <google/protobuf/message_lite.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proto/api.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/pblite/pblite_registry.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/sync/inbox_sync.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/records/changes.h"

namespace syncer::fuzz {

namespace {

using pblite::testing::MessageInfo;

// SEND_MESSAGE -> SendMessage, as the handler messages are named.
std::string CamelCase(const std::string& name) {
  std::string out;
  bool upper = true;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

struct Callable {
  proto::handlers::Handler handler;
  const MessageInfo* request;
};

// Every handler whose request has a PbLite codec, but LOAD_OBJECT. A handler that is not built in
// answers false at once.
const std::vector<Callable>& Callables() {
  static const std::vector<Callable> callables = [] {
    std::vector<Callable> found;
    const auto* values = proto::handlers::Handler_descriptor();
    for (int i = 0; i < values->value_count(); ++i) {
      const auto handler = static_cast<proto::handlers::Handler>(values->value(i)->number());
      if (handler == proto::handlers::LOAD_OBJECT) continue;
      const MessageInfo* request = pblite::testing::FindMessage(
          "proto.handlers." + CamelCase(values->value(i)->name()) + ".Request");
      if (request != nullptr) found.push_back({handler, request});
    }
    return found;
  }();
  return callables;
}

// The application's side of the handlers, offline: what a handler fetched is stored, and the
// inbox cannot be fetched.
class OfflineApplication final : public ResponseApplier, public InboxSync {
 public:
  explicit OfflineApplication(Database* database) : database_(database) {}
  bool UpdateInbox(bool) override { return false; }
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                         const std::string&, const GroupSequences& shown,
                         Changes* changes) override {
    return database_->ApplySyncerResponse(response, changes, source, shown);
  }

 private:
  Database* const database_;
};

}  // namespace

int FuzzHandlers(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  SeededStore store;
  FailingAPI api;
  OfflineApplication application(store.database());
  StoppedClock clock;
  Handlers handlers(store.database(), &api, &application, &application, nullptr, nullptr, &clock);
  const int calls = input.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < calls && input.remaining_bytes() > 0; ++i) {
    const Callable& callable =
        Callables()[input.ConsumeIntegralInRange<size_t>(0, Callables().size() - 1)];
    HostileValues values(&input, &store.ids());
    std::string request = values.PbLiteText(*callable.request);
    const bool pblite = input.ConsumeIntegralInRange(0, 3) != 0;
    if (!pblite) {
      // The same request in binary: what the text reads as, written by protobuf.
      const std::unique_ptr<google::protobuf::MessageLite> parsed(callable.request->create());
      if (!callable.request->parse(parsed.get(), request)) continue;
      request = parsed->SerializePartialAsString();
    }
    Changes changes(Source_Type_LOCAL);
    std::string response;
    handlers.Call(callable.handler, request, &response, &changes, pblite);
  }
  return 0;
}

}  // namespace syncer::fuzz

#ifdef ORVA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return syncer::fuzz::FuzzHandlers(data, size);
}
#endif
