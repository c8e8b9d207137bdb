// A user's store in a scratch folder of its own, opened as the host opens it at a start, with
// the handlers a window's calls go through: what the handler benchmarks time their calls on.
//
// Thread safety: none; one benchmark thread builds and calls it.
#ifndef BENCH_HOST_STORE_H_
#define BENCH_HOST_STORE_H_

#include <memory>
#include <string>

#include "bench/scratch.h"
#include "proto/handlers_enum.pb.h"

namespace syncer {
class Database;
class Handlers;
}  // namespace syncer

namespace bench {

class HostStore {
 public:
  // Opens a new store in a folder named after `label`; ok() tells whether that worked.
  explicit HostStore(const std::string& label);
  HostStore(const HostStore&) = delete;
  HostStore& operator=(const HostStore&) = delete;
  ~HostStore();

  bool ok() const { return database_ != nullptr && handlers_ != nullptr; }
  // Valid while ok().
  syncer::Database* database() const { return database_.get(); }

  // Closes the store, compacts it and opens it again as at a start, so that nothing left over
  // from building it runs while it is timed. False, and not ok() after, when any step fails.
  bool SettleAndReopen();

  // One handler call of the interface in PbLite, as a window makes it, with a change set of
  // local edits. False when the request cannot be written, the call fails or `response` (when
  // given) cannot be read from its answer.
  template <typename Request, typename Response>
  bool Call(proto::handlers::Handler handler, const Request& request, Response* response) {
    std::string text, answer;
    return request.SerializePartialToPbLiteString(&text) && CallText(handler, text, &answer) &&
           response->ParsePartialFromPbLiteString(answer);
  }
  template <typename Request>
  bool Call(proto::handlers::Handler handler, const Request& request) {
    std::string text, answer;
    return request.SerializePartialToPbLiteString(&text) && CallText(handler, text, &answer);
  }

 private:
  // Opens the store, turns thumbnail parcels on, loads the start-up objects and builds the
  // indexes from them, and makes the handlers.
  bool Open();
  bool CallText(proto::handlers::Handler handler, const std::string& request, std::string* answer);

  // Declared first, so that the store is closed before its folder goes.
  ScratchDir folder_;
  std::unique_ptr<syncer::Database> database_;
  std::unique_ptr<syncer::Handlers> handlers_;
};

}  // namespace bench

#endif  // BENCH_HOST_STORE_H_
