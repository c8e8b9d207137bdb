// The one door through which the interface's handler calls reach the core. Call takes a handler
// code and its request as PbLite text (or binary), runs the handler method and writes its
// response in the same form. The methods themselves live one file an area (messages.cc, ...);
// each area adds its handlers to the dispatch table (handler_table.h). A handler that changes
// the store does so as one LocalEdit (local_edit.h).
//
// One Handlers object per signed-in user. It borrows the database, the server client, the
// applier of fetched answers and the element resource store, and owns the object loader that
// LOAD_OBJECT waits on.
//
// Thread safety: any number of calls run at once, each on its own worker thread with its own
// request, response and change collector. The store guards its data; lock_ guards the little
// state the messaging handlers share and is always taken before the store's lock, never while
// holding it.
#ifndef SYNCER_APP_HANDLERS_HANDLERS_H_
#define SYNCER_APP_HANDLERS_HANDLERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace proto::handlers {
enum Handler : int;
class DebugElementConfig_Request;
class DebugElementConfig_Response;
class DeleteMessage_Request;
class DeleteMessage_Response;
class GetElementFrame_Request;
class GetElementFrame_Response;
class GetElementResourceFilePath_Request;
class GetElementResourceFilePath_Response;
class LoadData_Request;
class LoadData_Response;
class SendMessage_Request;
class SendMessage_Response;
class ToggleMessageLike_Request;
class ToggleMessageLike_Response;
class UpdateMessage_Request;
class UpdateMessage_Response;
}  // namespace proto::handlers

namespace syncer {

class API;
class Changes;
class Database;
class ElementResourceStore;
class LocalEdit;
class Message;
class MetricsRecorder;
class ObjectLoader;
class ResponseApplier;
class Thread;

class Handlers {
 public:
  // What SEND_MESSAGE remembers of the user's latest message in a thread, for the messaging
  // presence: the newest message the server had dated by then, and when the user sent.
  struct SentMessage {
    int64_t last_message_usec = 0;
    int64_t sent_usec = 0;
  };

  // Borrows everything; all must outlive this object. With a null `metrics` the handlers record
  // into a recorder of their own. With a null `element_resources` no element resource is found.
  // `clock` dates what the handlers create.
  Handlers(Database* database, API* api, ResponseApplier* applier, MetricsRecorder* metrics,
           ElementResourceStore* element_resources, Clock* clock = Clock::Real());
  ~Handlers();
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Runs one handler call. `request` is PbLite text when `pblite` is set, binary otherwise; on
  // success `*serialized_response` (non-null and empty) receives the response in the same form.
  // False, with nothing written to the output, for a code that names no handler, a handler not
  // built in, a request that does not parse, a handler that fails or a response that cannot be
  // written. Whatever a failed handler stored stays stored and recorded in `changes`.
  bool Call(proto::handlers::Handler handler, const std::string& request,
            std::string* serialized_response, Changes* changes, bool pblite);

  ObjectLoader* object_loader() { return object_loader_.get(); }
  MetricsRecorder* metrics() { return metrics_; }
  // A copy of what SEND_MESSAGE remembered, by thread id.
  std::map<std::string, SentMessage> sent_message_times();

  // --- The handlers, in the form every one has (handler_table.h).

  // Messages (messages.cc).
  bool SendMessage(const proto::handlers::SendMessage_Request& request,
                   proto::handlers::SendMessage_Response* response, Changes* changes);
  bool ToggleMessageLike(const proto::handlers::ToggleMessageLike_Request& request,
                         proto::handlers::ToggleMessageLike_Response* response, Changes* changes);
  bool DeleteMessage(const proto::handlers::DeleteMessage_Request& request,
                     proto::handlers::DeleteMessage_Response* response, Changes* changes);
  bool UpdateMessage(const proto::handlers::UpdateMessage_Request& request,
                     proto::handlers::UpdateMessage_Response* response, Changes* changes);

  // Data loading (load_data.cc).
  bool LoadData(const proto::handlers::LoadData_Request& request,
                proto::handlers::LoadData_Response* response, Changes* changes);

  // Elements (elements.cc).
  bool GetElementFrame(const proto::handlers::GetElementFrame_Request& request,
                       proto::handlers::GetElementFrame_Response* response, Changes* changes);
  bool GetElementResourceFilePath(
      const proto::handlers::GetElementResourceFilePath_Request& request,
      proto::handlers::GetElementResourceFilePath_Response* response, Changes* changes);
  bool DebugElementConfig(const proto::handlers::DebugElementConfig_Request& request,
                          proto::handlers::DebugElementConfig_Response* response, Changes* changes);

 private:
  // --- The annotation bookkeeping of the message handlers (messages.cc).

  // Sets the count of the message's annotation on the thread's document to `count` + `delta`,
  // adding the annotation's entry when `delta` is +1 and there is none. Whether the document
  // changed; it is then among the edit's changed records.
  bool UpdateAnnotationMetadata(LocalEdit* edit, const Thread& thread, const Message& message,
                                int count, int delta);
  // After `message` was stored deleted: moves the last-for-annotation mark to the annotation's
  // newest message, or clears the replied-to message's has_replies, and recounts the document.
  bool UpdateAnnotationAfterMessageChange(LocalEdit* edit, const Message& message);
  // The created_usec of the thread's newest listed message that has a server id; 0 for none.
  int64_t NewestServerMessageUsec(const std::string& thread_id);

  Database* const database_;
  // For the handlers that ask the server and store its answer.
  [[maybe_unused]] API* const api_;
  [[maybe_unused]] ResponseApplier* const applier_;
  ElementResourceStore* const element_resources_;
  Clock* const clock_;
  const std::string user_id_;
  const std::unique_ptr<MetricsRecorder> owned_metrics_;  // Only without a recorder given.
  MetricsRecorder* const metrics_;
  const std::unique_ptr<ObjectLoader> object_loader_;

  // Taken before the store's lock, never while it is held.
  Mutex lock_;
  std::map<std::string, SentMessage> sent_message_times_;  // Guarded by lock_.
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_HANDLERS_H_
