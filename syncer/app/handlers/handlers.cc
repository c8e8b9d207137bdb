/*
 * Carries a call from its handler code to the method that serves it. Call turns away codes outside
 * the enum, finds the entry in a table joined from the areas' tables on first use, checks the
 * caller's output arguments and runs the entry. The entry parses, calls back into Handlers and
 * serializes, using the log functions defined here when a step goes wrong.
 */
#include "syncer/app/handlers/handlers.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <span>

#include "proto/handlers_enum.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/sync/metrics.h"
#include "syncer/app/sync/object_loader.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/editor.h"

namespace syncer {

namespace {

using handlers::HandlerEntry;

// The entry of each handler code, or null for a handler that is not built in.
const HandlerEntry* FindEntry(proto::handlers::Handler handler) {
  // A function-local static is initialized once even when several threads arrive together, so
  // concurrent calls need no lock. The empty braces below make each unclaimed slot null.
  static const std::array<const HandlerEntry*, proto::handlers::Handler_ARRAYSIZE> entries = [] {
    std::array<const HandlerEntry*, proto::handlers::Handler_ARRAYSIZE> result{};
    // Every area's table; an area that builds its handlers adds its table here.
    for (std::span<const HandlerEntry> table :
         {handlers::ElementHandlers(), handlers::FolderHandlers(), handlers::LoadingHandlers(),
          handlers::MessageHandlers(), handlers::WorkgroupHandlers(), handlers::CompanyHandlers(),
          handlers::UserHandlers(), handlers::ContactHandlers(), handlers::LookupHandlers(),
          handlers::ThreadHandlers(), handlers::RoundTripHandlers()}) {
      for (const HandlerEntry& entry : table) {
        // Two areas claiming one code is a fault of the build.
        CHECK(result[entry.handler] == nullptr);
        // Keeps a pointer into the area's own table, so that table must live as long as the
        // program.
        result[entry.handler] = &entry;
      }
    }
    return result;
  }();
  // The index is not checked here; Call must have refused codes out of range first.
  return entries[handler];
}

}  // namespace

namespace handlers {

void LogUnparsedRequest(proto::handlers::Handler handler, size_t request_bytes) {
  LOG(ERROR) << "Could not parse " << proto::handlers::Handler_Name(handler)
             << " handler request: " << request_bytes << " bytes";
}

void LogUnwritableResponse(bool pblite) {
  if (pblite) {
    LOG(ERROR) << "CHECK failed: response.SerializePartialToPbLiteString(serialized_response)";
  } else {
    LOG(ERROR) << "CHECK failed: response.SerializeToString(serialized_response)";
  }
}

void LogReplacedResponseText(proto::handlers::Handler handler, const pblite::WriteReport& report) {
  // For CREATE_COLLECTION the name passed on is "the CREATE_COLLECTION response".
  Editor::LogReplacements(report, "the " + proto::handlers::Handler_Name(handler) + " response");
}

}  // namespace handlers

// Members are initialized in the order the class declares them: owned_metrics_, then metrics_,
// then object_loader_, each reading the one before. Moving these declarations would hand on an
// uninitialized pointer.
Handlers::Handlers(Database* database, API* api, ResponseApplier* applier, InboxSync* inbox,
                   MetricsRecorder* metrics, ElementResourceStore* element_resources, Clock* clock)
    : database_(database),
      api_(api),
      applier_(applier),
      inbox_(inbox),
      element_resources_(element_resources),
      clock_(clock),
      user_id_(database->user_id()),
      owned_metrics_(metrics == nullptr ? std::make_unique<MetricsRecorder>(clock) : nullptr),
      metrics_(metrics == nullptr ? owned_metrics_.get() : metrics),
      object_loader_(std::make_unique<ObjectLoader>(api, database, applier, metrics_, clock)) {}

// Defined here, where ObjectLoader and MetricsRecorder are complete types, as unique_ptr needs to
// delete them.
Handlers::~Handlers() = default;

std::map<std::string, Handlers::SentMessage> Handlers::sent_message_times() {
  Lock lock(&lock_);
  // The copy is made before `lock` is released.
  return sent_message_times_;
}

bool Handlers::Call(proto::handlers::Handler handler, const std::string& request,
                    std::string* serialized_response, Changes* changes, bool pblite) {
  // The code comes from the interface: anything outside the enum is refused without a word.
  if (static_cast<unsigned>(handler) > static_cast<unsigned>(proto::handlers::Handler_MAX) ||
      !proto::handlers::Handler_IsValid(handler)) {
    return false;
  }
  const HandlerEntry* entry = FindEntry(handler);
  if (entry == nullptr) {
    LOG(ERROR) << "Handler not implemented: " << proto::handlers::Handler_Name(handler);
    return false;
  }
  // The caller's side of the contract.
  CHECK(serialized_response);
  // RunHandler clears the output when writing fails, which restores what the caller passed only
  // because it began empty.
  CHECK(serialized_response->empty());
  CHECK(changes);
  return entry->run(this, handler, request, serialized_response, changes, pblite);
}

}  // namespace syncer
