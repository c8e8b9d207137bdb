#include "desktop/native_bridge.h"

#include <google/protobuf/arena.h>

#include <memory>
#include <utility>

#include "desktop/guid.h"
#include "desktop/host_text.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/loading.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/http-common.pb.h"
#include "proto/pblite/pblite.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/editor.h"
#include "syncer/core/records/type.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer {
namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;
using BulkLoad = LoadData_Request_BulkLoad;

// The source that the interface's own operations carry in their change sets.
constexpr Source_Type kLocalOperationSource = Source_Type_CHECKSUM;

// The base64 call text of `message` (a ToJs push, or an answer with its request id). Strings that
// are not UTF-8 go out replaced; false, logged by the editor, only when the text could not be
// stored.
bool PushText(const ToJs& message, std::string* text) {
  return Editor::GetBase64JavaScript(message, text);
}

bool AnswerText(int32_t request_id, const FromJsResponse& answer, std::string* text) {
  return Editor::GetBase64JavaScript(request_id, answer, text);
}

}  // namespace

NativeBridge::NativeBridge(Database* database, Application* application,
                           std::string window_session_id, std::string system_version,
                           int32_t build_number, const Host* host)
    : database_(database),
      application_(application),
      host_(host),
      window_session_id_(std::move(window_session_id)),
      system_version_(std::move(system_version)),
      build_number_(build_number),
      pool_(std::make_unique<WorkerPool>()) {}

NativeBridge::~NativeBridge() {
  Dispose();
  // ShutDown has waited for every queued item, so the pool has nothing left to run: its threads
  // are joined before the rest of the bridge goes.
  pool_.reset();
}

bool NativeBridge::TryAddCount() {
  Lock lock(&count_mutex_);
  // Nothing new once ShutDown has begun: a sender that never pauses would otherwise keep the
  // count above zero, and ShutDown would wait for as long as it sends.
  if (shut_down_) return false;
  ++count_;
  return true;
}

void NativeBridge::RemoveCount() {
  Lock lock(&count_mutex_);
  if (--count_ == 0) count_changed_.SignalAll();
}

void NativeBridge::ShutDown() {
  Lock lock(&count_mutex_);
  if (!shut_down_) {
    shut_down_ = true;
    --count_;
  }
  // What had begun goes on, and so do the calls and loads it queued; nothing new is let in. A
  // second caller waits for the same work, so that a Dispose beside a ShutDown never lets go of
  // what running work uses.
  while (count_ > 0) count_changed_.Wait();
}

void NativeBridge::Dispose() {
  ShutDown();
  Lock lock(&count_mutex_);
  if (disposed_) return;
  disposed_ = true;
  // Nothing can run any more, so nothing reads these now.
  database_ = nullptr;
  application_ = nullptr;
  host_ = nullptr;
}

// Takes back a count however the work ends, a host callback that throws included; otherwise
// ShutDown would wait for ever.
class NativeBridge::CountGuard {
 public:
  explicit CountGuard(NativeBridge* bridge) : bridge_(bridge) {}
  ~CountGuard() { bridge_->RemoveCount(); }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;

 private:
  NativeBridge* const bridge_;
};

void NativeBridge::RunCounted(const char* name, const std::function<void()>& body) {
  if (!TryAddCount()) {
    LOG(WARN) << "NativeBridge has shut down. Cancelling " << name << " call.";
    return;
  }
  const CountGuard guard(this);
  body();
}

void NativeBridge::QueueCounted(std::function<void()> work) {
  // A queued call is an accepted one: it counts from now, so ShutDown waits for it too rather
  // than leaving it to find the bridge shut and drop a user's edit. The caller holds a count, so
  // this one is granted even once ShutDown has begun.
  {
    Lock lock(&count_mutex_);
    CHECK(count_ > 0);
    ++count_;
  }
  pool_->Queue([this, work = std::move(work)] {
    const CountGuard guard(this);
    work();
  });
}

void NativeBridge::handleMessagePbLiteWithCode(const std::string& pblite, int code) {
  RunCounted("handleMessagePbLiteWithCode", [&] { doHandleMessagePbLiteWithCode(pblite, code); });
}

void NativeBridge::doHandleMessagePbLiteWithCode(const std::string& pblite, int code) {
  if (code == FromJs::LOAD_DATA) {
    QueueCounted([this, pblite] { LoadDataThreadMethod(pblite); });
    return;
  }
  if (code == FromJs::CALL_HANDLER) {
    QueueCounted([this, pblite] { CallHandlerThreadMethod(pblite); });
    return;
  }
  FromJs message;
  if (!message.ParsePartialFromPbLiteString(pblite)) {
    // Only the size: the text may hold secret paths and document text.
    LOG(ERROR) << "Could not parse pblite-encoded bridge message: " << pblite.size()
               << " bytes, code " << code;
    return;
  }
  const Callbacks& c = callbacks_;
  const int op = message.op();
  switch (op) {
    case FromJs::LOCAL_HISTORY_STATE_CHANGE:
      if (c.LocalHistoryStateChange) {
        c.LocalHistoryStateChange(message.local_history_state_change().can_undo(),
                                  message.local_history_state_change().can_redo());
      }
      break;
    case FromJs::OPEN_LINK:
      if (c.OpenLink) c.OpenLink(FromUtf8(message.open_link().url()));
      break;
    case FromJs::SET_OPEN_MOLE_OBJECT_IDS:
      if (c.SetOpenMoleObjectIds) {
        std::vector<std::string> ids;
        for (const std::string& id : message.set_open_mole_object_ids().object_ids()) {
          ids.push_back(FromUtf8(id));
        }
        c.SetOpenMoleObjectIds(ids);
      }
      break;
    case FromJs::SIGN_OUT:
      if (c.SignOut) c.SignOut(true);
      break;
    case FromJs::SET_ACTIVE_DOCUMENT_EDITOR:
      if (c.SetEditorDocument) {
        c.SetEditorDocument(FromUtf8OrNull(message.set_active_document_editor().document_id()));
      }
      break;
    case FromJs::SET_FOREGROUND_OBJECT:
      if (c.SetForegroundObject) {
        const auto& object = message.set_foreground_object();
        c.SetForegroundObject(FromUtf8(object.id()), FromUtf8OrNull(object.title()),
                              object.can_go_back(), object.can_go_forward());
      }
      break;
    case FromJs::ALWAYS_SHOW_SIDEBAR_CHANGE:
      if (c.AlwaysShowSidebarChange) {
        c.AlwaysShowSidebarChange(message.always_show_sidebar_change().always_show_sidebar());
      }
      break;
    case FromJs::PASTE:
      if (c.Paste) c.Paste();
      break;
    case FromJs::SEND_PRESENCE:
      SendPresence(message);
      break;
    case FromJs::SEND_TRANSIENT_SECTIONS:
      SendTransientSections(message);
      break;
    case FromJs::EXPORT_TO_FILE:
      ExportToFile(message);
      break;
    case FromJs::PRINT_DOCUMENT:
      PrintDocument(message);
      break;
    case FromJs::IMPORT_FILE:
      ImportFile(message);
      break;
    case FromJs::DOWNLOAD_FILE:
      DownloadFile(message);
      break;
    case FromJs::OPEN_OBJECT_IN_NEW_WINDOW:
      OpenWindow(message);
      break;
    case FromJs::SWITCH_ACCOUNT:
      SwitchAccount(message);
      break;
    default:
      LOG(WARN) << "BRIDGE Unhandled bridge operation " << op;
      break;
  }
}

// Both run as queued work, which holds its count from the moment it was queued.
void NativeBridge::CallHandlerThreadMethod(const std::string& pblite) {
  FromJs message;
  if (!message.ParsePartialFromPbLiteString(pblite)) {
    LOG(ERROR) << "Could not parse pblite-encoded handler call: " << pblite.size() << " bytes";
    return;
  }
  CallHandler(message.request_id(), message.call_handler());
}

void NativeBridge::LoadDataThreadMethod(const std::string& pblite) {
  FromJs message;
  if (!message.ParsePartialFromPbLiteString(pblite)) {
    LOG(ERROR) << "Could not parse pblite-encoded data load: " << pblite.size() << " bytes";
    return;
  }
  LoadData(message.request_id(), message.load_data());
}

void NativeBridge::CallHandler(int32_t request_id, const CallHandler_Request& request) {
  std::string response;
  Changes changes(kLocalOperationSource);
  changes.set_cache_policy(CachePolicy::kAllButSections);
  const bool ok = application_->handlers()->Call(request.handler(), request.request_pblite(),
                                                 &response, &changes, /*pblite=*/true);

  // Built once: the same changes go out ahead of the answer and inside it.
  ChangesData changes_data;
  const bool push_changes = callbacks_.UpdateWithHandlerChanges && !changes.empty();
  if (push_changes || ok) changes.SerializeForJs(&changes_data);

  if (push_changes) {
    ToJs update;
    update.set_op(ToJs::UPDATE_FROM_HANDLER);
    *update.mutable_update_from_handler()->mutable_changes() = changes_data;
    std::string text;
    if (PushText(update, &text)) callbacks_.UpdateWithHandlerChanges(text);
  }
  if (callbacks_.UpdateLinkedAccount && changes.unseen_signals_count_changed()) {
    std::string text;
    if (GetLinkedAccountUpdateMessage(database_, false, &text)) {
      callbacks_.UpdateLinkedAccount(text, database_->user_id());
    }
  }
  if (callbacks_.WarnDatabaseWriteError && changes.leveldb_write_error()) {
    callbacks_.WarnDatabaseWriteError();
  }

  // A failed handler is answered with an empty message.
  FromJsResponse answer;
  if (ok) {
    CallHandler_Response* call = answer.mutable_call_handler();
    call->set_success(true);
    call->set_response_pblite(std::move(response));
    *call->mutable_changes() = std::move(changes_data);
  }
  Respond(request_id, answer);
}

void NativeBridge::LoadData(int32_t request_id, const LoadData_Request& request) {
  // Opening a long document brings tens of thousands of records, each a handful of allocations:
  // on an arena they are made from a few blocks and all let go of at once when the answer is
  // sent, instead of one by one.
  google::protobuf::Arena arena;
  proto::handlers::LoadData_Request wrapped;
  *wrapped.mutable_load_data_request() = request;
  auto* response =
      google::protobuf::Arena::CreateMessage<proto::handlers::LoadData_Response>(&arena);
  Changes changes(kLocalOperationSource);
  // Whatever the load found is answered; what it could not find is left out of the answer.
  application_->handlers()->LoadData(wrapped, response, &changes);

  auto* answer = google::protobuf::Arena::CreateMessage<FromJsResponse>(&arena);
  // Both live on the arena, so the swap moves the records without copying them.
  answer->mutable_load_data()->Swap(response->mutable_load_data_response());
  Respond(request_id, *answer);
}

void NativeBridge::Respond(int32_t request_id, const FromJsResponse& answer) {
  if (!callbacks_.ToJsMessage) return;
  std::string text;
  if (!AnswerText(request_id, answer, &text)) {
    // The script waits for every request it made: an answer that cannot be built is sent as a
    // failed one, as a failed handler's is, rather than not at all.
    LOG(ERROR) << "Answering request " << request_id << " as failed: its answer could not be built";
    if (!AnswerText(request_id, FromJsResponse(), &text)) return;
  }
  callbacks_.ToJsMessage(text, false);
}

// The pushes are counted as work too: once ShutDown has returned none reaches the host, and one
// that runs beside it holds it up until its callback has returned.
bool NativeBridge::InvokeOp(const std::string& name, int op, bool blocking) {
  if (!callbacks_.ToJsMessage) return true;
  RunCounted("InvokeOp", [&] {
    ToJs message;
    message.set_op(static_cast<ToJs::Op>(op));
    std::string text;
    if (PushText(message, &text)) callbacks_.ToJsMessage(text, blocking);
  });
  return true;
}

void NativeBridge::InvokeJsKeyboardShortcut(const std::string& key, uint32_t modifiers) {
  if (!callbacks_.ToJsMessage) return;
  RunCounted("InvokeJsKeyboardShortcut", [&] {
    ToJs message;
    message.set_op(ToJs::INVOKE_KEYBOARD_SHORTCUT);
    auto* shortcut = message.mutable_invoke_keyboard_shortcut();
    shortcut->set_key(key);
    shortcut->set_modifiers(modifiers & (SHIFT | ALT | META | CTRL));
    std::string text;
    if (PushText(message, &text)) callbacks_.ToJsMessage(text, false);
  });
}

void NativeBridge::FocusMessage(const std::string& message_id) {
  if (!callbacks_.ToJsMessage) return;
  RunCounted("FocusMessage", [&] {
    ToJs message;
    message.set_op(ToJs::FOCUS_MESSAGE);
    message.mutable_focus_message()->set_message_id(message_id);
    std::string text;
    if (PushText(message, &text)) callbacks_.ToJsMessage(text, false);
  });
}

void NativeBridge::OpenChatMole(const std::string& thread_id,
                                const std::optional<std::string>& message_id) {
  if (!callbacks_.ToJsMessage) return;
  RunCounted("OpenChatMole", [&] {
    ToJs message;
    message.set_op(ToJs::OPEN_CHAT_MOLE);
    message.mutable_open_chat_mole()->set_thread_id(thread_id);
    if (message_id) message.mutable_open_chat_mole()->set_message_id(*message_id);
    std::string text;
    if (PushText(message, &text)) callbacks_.ToJsMessage(text, false);
  });
}

std::string NativeBridge::FromJsOpName(int code) { return std::to_string(code); }

bool NativeBridge::GetLinkedAccountUpdateMessage(Database* database, bool clear,
                                                 std::string* js_message) {
  ToJs message;
  message.set_op(ToJs::UPDATE_LINKED_ACCOUNT_DATA);
  LinkedAccountData* data = message.mutable_update_linked_account_data()
                                ->mutable_changes()
                                ->mutable_data()
                                ->add_linked_account_data();
  data->set_user_id(database->user_id());
  data->set_data_usec(timestamp());
  data->set_unseen_signals_count(clear ? 0 : database->local_indexes()->SignalsNumUnseen());
  std::string text;
  if (!PushText(message, &text)) return false;
  *js_message = std::move(text);
  return true;
}

std::string NativeBridge::InitOptions(const std::optional<std::string>& object_id,
                                      const std::optional<std::string>& secret_path,
                                      bool open_signals_on_load, bool open_mole_on_load) {
  std::string text;
  RunCounted("InitOptions", [&] {
    syncer::InitOptions options;
    options.set_user_id(database_->user_id());
    options.set_random_seed(NewGuid());
    options.set_show_signals_on_load(open_signals_on_load);
    options.set_open_mole_on_load(open_mole_on_load);
    database_->preferences()->GetRolloutState(options.mutable_rollout_state());
    InitOptions_Environment* environment = options.mutable_environment();
    environment->set_type(InitOptions_Environment_Type_DESKTOP_NATIVE);
    // What the service's clients of this family have always called themselves.
    environment->set_device_type(proto::http::Device_Type_WINDOWS);
    environment->set_system_version(system_version_);
    environment->set_build_auto_increment(build_number_);
    UrlPrefixes* prefixes = options.mutable_url_prefixes();
    prefixes->set_server_web_prefix(host_->web_base_url());
    prefixes->set_server_resource_prefix(host_->api_base_url());
    prefixes->set_cdn_prefix(host_->cdn_base_url() + "/");
    *options.mutable_host() = *host_;
    FillSeedData(&options, object_id, secret_path);
    pblite::WriteReport report;
    const bool written = options.SerializePartialToPbLiteString(&text, &report);
    Editor::LogReplacements(report, "the start options of a window");
    if (!written) {
      LOG(ERROR) << "Could not write the start options of a window";
      text.clear();
    }
  });
  return text;
}

void NativeBridge::FillSeedData(syncer::InitOptions* options,
                                const std::optional<std::string>& object_id,
                                const std::optional<std::string>& secret_path) {
  const std::string& user_id = database_->user_id();
  LoadData_Request request;
  request.add_object_ids(user_id);
  request.add_bulk_loads()->set_type(BulkLoad::INBOX);
  BulkLoad* sidebar = request.add_bulk_loads();
  sidebar->set_type(BulkLoad::SIDEBAR);
  sidebar->set_arg0(user_id);

  std::string id;
  if (!object_id) {
    if (secret_path) database_->autocomplete()->GetIdForSecretPath(*secret_path, &id);
  } else if (!object_id->empty()) {
    id = *object_id;
    // A temporary id that the server has since replaced opens the record under its real id.
    const Type& type = Type::Get(id);
    std::unique_ptr<google::protobuf::Message> record = type.New();
    if (record && database_->LoadObject(id, record.get(), /*resolve_temp_id=*/true)) {
      const std::string stored_id = type.id(*record);
      if (!stored_id.empty()) id = stored_id;
    }
  }

  if (!id.empty()) {
    options->set_initial_object_id(id);
    if (!ID::IsNavigationId(id)) request.add_object_ids(id);
    switch (ID::Type(id)) {
      case proto::id::THREAD: {
        BulkLoad* load = request.add_bulk_loads();
        load->set_type(BulkLoad::THREAD);
        load->set_arg0(id);
        break;
      }
      case proto::id::DOCUMENT: {
        Document document;
        if (database_->LoadObject(id, &document, true)) {
          BulkLoad* load = request.add_bulk_loads();
          load->set_type(BulkLoad::THREAD);
          load->set_arg0(document.thread_id());
        }
        break;
      }
      case proto::id::MESSAGE: {
        Message message;
        if (database_->LoadObject(id, &message, true)) {
          BulkLoad* load = request.add_bulk_loads();
          load->set_type(BulkLoad::THREAD);
          load->set_arg0(message.thread_id());
          load->set_arg1(id);
        }
        break;
      }
      case proto::id::FOLDER: {
        BulkLoad* load = request.add_bulk_loads();
        load->set_type(BulkLoad::FOLDER);
        load->set_arg0(id);
        break;
      }
      default:
        break;
    }
  }
  if (secret_path) options->set_initial_object_secret_path(*secret_path);

  proto::handlers::LoadData_Request wrapped;
  *wrapped.mutable_load_data_request() = request;
  proto::handlers::LoadData_Response response;
  Changes changes(kLocalOperationSource);
  if (!application_->handlers()->LoadData(wrapped, &response, &changes)) return;
  *options->mutable_seed_data_request() = std::move(request);
  *options->mutable_seed_data() = std::move(*response.mutable_load_data_response());
}

}  // namespace syncer
