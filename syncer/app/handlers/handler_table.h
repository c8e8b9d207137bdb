// The dispatch table of Handlers::Call. Each area file (messages.cc, load_data.cc, ...) keeps a
// table of its own entries, one per handler code, and Call joins the areas' tables once
// (FindEntry in handlers.cc). An entry runs the steps that every call shares: it parses the
// request into the handler's request message, sends every changed record to the interface
// whole, runs the handler method and writes its response. A PbLite response is written whatever
// bytes its strings hold (proto/pblite/pblite.h); one that needed replacements is logged.
//
// A handler method is `bool Handlers::Name(const Name_Request&, Name_Response*, Changes*)`:
// true answers the call; false leaves it without a response, and whatever the handler stored
// before stays stored.
//
// Only for the files of this folder. Thread safety: the tables are constant.
#ifndef SYNCER_APP_HANDLERS_HANDLER_TABLE_H_
#define SYNCER_APP_HANDLERS_HANDLER_TABLE_H_

#include <span>
#include <string>

#include "proto/handlers_enum.pb.h"
#include "proto/pblite/pblite.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/records/changes.h"

namespace syncer::handlers {

// How an entry reads its request and writes its response.
enum class Codec {
  kAsAsked,     // PbLite when the caller asks for it, else binary.
  kBinaryOnly,  // Binary always: the messages have no PbLite codec.
};

struct HandlerEntry {
  proto::handlers::Handler handler;
  bool (*run)(Handlers* handlers, proto::handlers::Handler handler, const std::string& request,
              std::string* serialized_response, Changes* changes, bool pblite);
};

// The areas' tables.
std::span<const HandlerEntry> FolderHandlers();
std::span<const HandlerEntry> ElementHandlers();
std::span<const HandlerEntry> LoadingHandlers();
std::span<const HandlerEntry> RoundTripHandlers();
std::span<const HandlerEntry> MessageHandlers();
std::span<const HandlerEntry> WorkgroupHandlers();
std::span<const HandlerEntry> CompanyHandlers();
std::span<const HandlerEntry> UserHandlers();
std::span<const HandlerEntry> ContactHandlers();
std::span<const HandlerEntry> LookupHandlers();
std::span<const HandlerEntry> ThreadHandlers();

// The log lines of a call that could not be read or answered; they name the handler, and never
// repeat the request's text, which may carry document text and secret paths.
void LogUnparsedRequest(proto::handlers::Handler handler, size_t request_bytes);
void LogUnwritableResponse(bool pblite);
// One ERROR line for a PbLite response that held bytes that are not UTF-8, naming the records.
void LogReplacedResponseText(proto::handlers::Handler handler, const pblite::WriteReport& report);

template <typename Method>
struct MethodTraits;
template <typename RequestType, typename ResponseType>
struct MethodTraits<bool (Handlers::*)(const RequestType&, ResponseType*, Changes*)> {
  using Request = RequestType;
  using Response = ResponseType;
};

template <auto kMethod, Codec kCodec>
bool RunHandler(Handlers* handlers, proto::handlers::Handler handler, const std::string& request,
                std::string* serialized_response, Changes* changes, bool pblite) {
  using Traits = MethodTraits<decltype(kMethod)>;
  typename Traits::Request parsed;
  typename Traits::Response response;
  bool as_pblite = false;
  bool read = false;
  if constexpr (kCodec == Codec::kAsAsked) {
    as_pblite = pblite;
    read = pblite ? parsed.ParsePartialFromPbLiteString(request)
                  : parsed.ParsePartialFromString(request);
  } else {
    read = parsed.ParsePartialFromString(request);
  }
  if (!read) {
    LogUnparsedRequest(handler, request.size());
    return false;
  }
  // What a handler changed goes to the interface as whole records, whatever their kind.
  changes->set_cache_policy(CachePolicy::kAll);
  if (!(handlers->*kMethod)(parsed, &response, changes)) return false;
  bool written = false;
  if constexpr (kCodec == Codec::kAsAsked) {
    if (as_pblite) {
      // Text that is not UTF-8 goes out replaced, and the call is answered all the same.
      pblite::WriteReport report;
      written = response.SerializePartialToPbLiteString(serialized_response, &report);
      if (report.replacements != 0) LogReplacedResponseText(handler, report);
    } else {
      written = response.SerializePartialToString(serialized_response);
    }
  } else {
    written = response.SerializePartialToString(serialized_response);
  }
  if (!written) {
    LogUnwritableResponse(as_pblite);
    serialized_response->clear();
    return false;
  }
  return true;
}

// The entry of `handler`, run by the method `kMethod`.
template <auto kMethod, Codec kCodec = Codec::kAsAsked>
constexpr HandlerEntry Entry(proto::handlers::Handler handler) {
  return {handler, &RunHandler<kMethod, kCodec>};
}

}  // namespace syncer::handlers

#endif  // SYNCER_APP_HANDLERS_HANDLER_TABLE_H_
