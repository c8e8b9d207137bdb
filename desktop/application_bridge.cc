/*
 * Runs one user's engine: opens the store, loads the start-up objects and joins store, delegate,
 * transport and application by raw pointers, which fixes the order in which they are made and torn
 * down. Initialize passes the loaded payload to InitializeIndexes through primed_objects_. The
 * application is made last, so a set application_ means that the start went through, and later
 * calls CHECK it. A pushed update goes into the application first; its presence and transient
 * sections then go out through the delegate as ToJs messages. The main-thread mark and the logging
 * switch are shared by the whole process.
 */
#include "desktop/application_bridge.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

#include "desktop/bridge_delegate.h"
#include "desktop/diagnostic.h"
#include "desktop/guid.h"
#include "desktop/host_text.h"
#include "desktop/log_channels.h"
#include "desktop/native_bridge.h"
#include "desktop/shell_folders.h"
#include "desktop/start_failure.h"
#include "platform/clock.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/elements.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/net/windows_api.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/log_hub.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/store_failure.h"
#include "syncer/core/db/store_lock.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/indexes/presence.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/editor.h"
#include "syncer/core/records/payload.h"

#include <leveldb/status.h>

namespace syncer {
namespace {

using proto::bridge::ToJs;

// The source that the bridge's own change sets carry.
constexpr Source_Type kBridgeSource = Source_Type_CHECKSUM;

// Set once a process by SetMainThread; `main_thread` is true only on the thread that set it.
std::atomic<bool> main_thread_{false};
// Each thread has its own copy, false from the start, so a thread that was never marked reads
// false without any lock.
thread_local bool main_thread = false;

// InitializeLogging registers the channels once a process.
std::atomic<bool> logging_initialized{false};

// Milliseconds since `start_usec`, written as a stream writes a double.
std::string ElapsedMs(int64_t start_usec) {
  // The stream keeps six significant digits: 1,234,567 microseconds become 1234.567 and are
  // written as "1234.57ms".
  std::ostringstream text;
  text << static_cast<double>(timestamp() - start_usec) / 1000.0 << "ms";
  return text.str();
}

// How a failed open of the store, which `cause` tells the user of, is told to the host. A host
// tries IO_ERROR again: a file where a folder should be is no failure that passes.
ApplicationBridge::InitStatus FailureStatus(const leveldb::Status& failure,
                                            StartFailure::Cause cause) {
  // An I/O error with cause kNotAFolder falls through to OTHER, as does a status that is neither
  // corruption nor an I/O error.
  if (failure.IsCorruption()) return ApplicationBridge::InitStatus::CORRUPT;
  if (failure.IsIOError() && cause != StartFailure::Cause::kNotAFolder) {
    return ApplicationBridge::InitStatus::IO_ERROR;
  }
  return ApplicationBridge::InitStatus::OTHER;
}

}  // namespace

// Defaulted here and not in the header, because the unique_ptr members need the complete types
// that the header only forward-declares.
ApplicationBridge::ApplicationBridge() = default;

// Copies the report, so that it outlives the Database, which Destroy deletes. Without a repair,
// store_repair_ is left as it was.
void ApplicationBridge::KeepRepairReport() {
  if (const auto& repair = database_->last_repair()) {
    store_repair_ = StoreRepair{repair->damage, repair->status.ToString(), repair->set_aside};
  }
}

// Needs a live database_, so it must run before anything resets it. The text is kept for the user;
// the whole failure is returned because Initialize also chooses its status by the cause.
StartFailure ApplicationBridge::KeepStartFailure() {
  StartFailure failure = DescribeStartFailure(database_->start_failure(), database_->path());
  start_failure_ = failure.text;
  LOG(ERROR) << "APPLICATION Cannot start: " << start_failure_;
  return failure;
}

// Harmless after an explicit Destroy or Dispose: resetting a null unique_ptr does nothing.
ApplicationBridge::~ApplicationBridge() { Destroy(); }

ApplicationBridge::InitStatus ApplicationBridge::Initialize(
    const std::string& directory, const std::string& user_id, const std::string& session_token,
    const std::string& user_agent, const std::string& system_version, int32_t build_number,
    const std::optional<std::string>& host_data, const std::string& api_base_url,
    const std::string& web_base_url, const std::string& cdn_base_url,
    const std::string& elements_base_host) {
  const int64_t start_usec = timestamp();
  CHECK(IsMainThread());
  // database_ stays set when the open or a later step fails, so after such a failure the next
  // Initialize must be preceded by Destroy, or this ends the process.
  CHECK(!database_);
  start_failure_.clear();
  directory_ = directory;
  user_id_ = user_id;
  system_version_ = system_version;
  build_number_ = build_number;
  // New for each Initialize and shared by its windows; CreateNativeBridge adds the window handle
  // to tell them apart.
  presence_session_id_ = NewGuid();

  host_ = std::make_unique<Host>();
  if (host_data) {
    // The partial parse accepts a record that lacks required fields; only bytes that cannot be
    // decoded fail here. This happens before database_ is made, so the store is not touched.
    if (!host_->ParsePartialFromString(*host_data)) {
      // Logs the size only, which keeps the record's contents out of the log.
      LOG(ERROR) << "APPLICATION Could not parse host data: " << host_data->size() << " bytes";
      start_failure_ = "the host data could not be read: sign in again";
      return InitStatus::HOST_READ_ERROR;
    }
  } else {
    host_->set_api_base_url(api_base_url);
    host_->set_web_base_url(web_base_url);
    host_->set_cdn_base_url(cdn_base_url);
    host_->set_elements_base_host(elements_base_host);
  }

  // Always the production address: one user keeps one store whatever service a session uses.
  database_ = std::make_unique<Database>();
  leveldb::Status open_status;
  const bool opened = database_->Open(user_id, directory, settings::kProductionApiBaseUrl, false,
                                      true, &open_status, nullptr);
  if (!opened) {
    // Kept before the return, so that a repair is reported even when the open failed after it.
    KeepRepairReport();
    // KeepStartFailure runs as an argument: it stores and logs the text, and only its cause goes
    // into the choice of status.
    return FailureStatus(database_->start_failure(), KeepStartFailure().cause);
  }
  if (!database_->EnableThumbnailParcels()) {
    // Its first-run marker could not be read: a start after the disk is well decides it.
    KeepStartFailure();
    return InitStatus::IO_ERROR;
  }
  // A member and not a local, since the objects must live on until InitializeIndexes has used
  // them.
  primed_objects_ = std::make_unique<StartupPayload>();
  const bool loaded = database_->InitializeObjectsWithRepair(primed_objects_->get());
  // Comes before the test of `loaded`, so a failed load still reports its repair. After a
  // successful open this is also the first time that a repair made by the open is picked up.
  KeepRepairReport();
  if (!loaded) {
    primed_objects_.reset();
    KeepStartFailure();
    // A repair that a failure of the system stopped is made by a start after it.
    return db::IsSystemFailure(database_->start_failure(), database_->path())
               ? InitStatus::IO_ERROR
               : InitStatus::LOAD_ERROR;
  }
  // Damage met from now on cannot be mended while the engine runs: the host restarts it, and the
  // start repairs the store.
  database_->SetDamageListener([this](const leveldb::Status& damage) {
    // Reads callbacks_ when the damage is met, on an engine thread, and not when the listener is
    // set. Assigning callbacks after Initialize would therefore race with it.
    LOG(ERROR) << "APPLICATION The store needs a restart to be repaired: " << damage.ToString();
    if (callbacks_.StoreNeedsRepair) callbacks_.StoreNeedsRepair(damage.ToString());
  });

  // From here each object borrows the ones before it: the transport holds the delegate, and the
  // application holds transport, store and delegate. Changing this order would hand out null
  // pointers; Destroy resets them in reverse.
  delegate_ = std::make_unique<bridge::Delegate>(callbacks_, database_.get());
  // The addresses are read from host_, not from the arguments, so that they are right whether they
  // came from host_data or were passed one by one.
  api_ = std::make_unique<WindowsAPI>(delegate_.get(), host_->api_base_url(), session_token,
                                      host_->cdn_base_url(), user_agent);
  application_ = std::make_unique<Application>(api_.get(), database_.get(), delegate_.get(),
                                               GetElementResourcesDirectory(), false);
  // The same source that UpdateFromWebsocket passes when `notify` is set; its other updates carry
  // Source_Type_LISTEN.
  application_->SetNotificationSource(Source_Type_NOTIFY);
  LOG(INFO) << "APPLICATION Initialized in " << ElapsedMs(start_usec);
  return InitStatus::OK;
}

bool ApplicationBridge::InitializeIndexes() {
  const int64_t start_usec = timestamp();
  // primed_objects_ is null after the first call, whether that succeeded or not, so a second call
  // ends the process.
  CHECK(database_ && primed_objects_);
  Changes changes(kBridgeSource);
  // The first star opens the unique_ptr, the second the StartupPayload. What the build records in
  // `changes` is not pushed to the script from here.
  const bool ok = database_->InitializeIndexes(**primed_objects_, &changes);
  // Releases the start-up objects as soon as the indexes are built, also when the build failed.
  primed_objects_.reset();
  LOG(INFO) << "APPLICATION Loaded indexes in " << ElapsedMs(start_usec);
  return ok;
}

// The window bridge gets raw pointers to store, application and host record, so Destroy would
// leave it dangling if it were still alive. Handle 42 gives the presence session id "<guid>/42".
std::unique_ptr<NativeBridge> ApplicationBridge::CreateNativeBridge(intptr_t window_handle) {
  CHECK(application_);
  return std::make_unique<NativeBridge>(database_.get(), application_.get(),
                                        presence_session_id_ + "/" + std::to_string(window_handle),
                                        system_version_, build_number_, host_.get());
}

bool ApplicationBridge::DatabaseIsEmpty() {
  // Only the store is used below, but database_ is also set after a failed start; application_ is
  // set only once Initialize has reached its end.
  CHECK(application_);
  return database_->Empty();
}

void ApplicationBridge::StartUpdating(bool update_inbox) {
  // IsMainThread itself ends the process when SetMainThread has not run yet, so the mark must be
  // set before this even on a worker thread.
  CHECK(!IsMainThread());
  CHECK(application_);
  application_->StartUpdating(update_inbox);
}

void ApplicationBridge::StopUpdating(bool continue_saving_payloads,
                                     bool continue_background_loops) {
  // Only a warning, unlike the checks in the start calls: a stop from the main thread still goes
  // ahead.
  if (IsMainThread()) LOG(WARN) << "StopUpdating called on the main thread.";
  CHECK(application_);
  application_->StopUpdating(continue_saving_payloads, continue_background_loops);
}

void ApplicationBridge::StartBackgroundUpdating() {
  CHECK(!IsMainThread());
  CHECK(application_);
  application_->StartBackgroundUpdating();
}

bool ApplicationBridge::UpdateInbox() {
  CHECK(!IsMainThread());
  CHECK(application_);
  return application_->UpdateInbox(false);
}

// Applies first and pushes afterwards: when the application refuses the update, the early return
// keeps its presence and transient sections from the script. The pushes do not affect the result.
bool ApplicationBridge::UpdateFromWebsocket(const std::string& message, bool notify) {
  CHECK(!IsMainThread());
  CHECK(application_);
  if (message.empty()) return true;
  proto::api::SyncerResponse response;
  if (!response.ParsePartialFromString(message)) {
    LOG(ERROR) << "APPLICATION Could not parse pushed update: " << message.size() << " bytes";
    return false;
  }
  if (!application_->UpdateFromNetwork(response,
                                       notify ? Source_Type_NOTIFY : Source_Type_LISTEN)) {
    return false;
  }
  const Payload& payloads = response.payloads();
  // The script already knows its own transient sections; only other writers' are news.
  if (payloads.has_transient_sections() &&
      (!payloads.transient_sections().has_user_id() ||
       payloads.transient_sections().user_id() != database_->user_id())) {
    // For user "A", sections written by "A" are skipped; those of "B", and those that name no
    // user, are passed on.
    ToJs push;
    push.set_op(ToJs::RECEIVE_TRANSIENT_SECTIONS);
    *push.mutable_receive_transient_sections() = payloads.transient_sections();
    delegate_->Push(push);
  }
  // One push carries both lists, and either one alone is enough to send it; the other is then
  // copied empty. The payload's other kinds are not copied here.
  if (payloads.sessions_size() > 0 || payloads.presence_updates_size() > 0) {
    ToJs push;
    push.set_op(ToJs::UPDATE_FROM_NETWORK);
    Payload* data = push.mutable_update_from_network()->mutable_changes()->mutable_data();
    *data->mutable_sessions() = payloads.sessions();
    *data->mutable_presence_updates() = payloads.presence_updates();
    delegate_->Push(push);
  }
  return true;
}

void ApplicationBridge::WebsocketDisconnected() {
  CHECK(application_);
  Changes changes(kBridgeSource);
  database_->presence()->ClearSessions(&changes);
  // When clearing changed nothing, the script is not told.
  if (changes.empty()) return;
  ToJs push;
  push.set_op(ToJs::UPDATE_FROM_NETWORK);
  changes.SerializeForJs(push.mutable_update_from_network()->mutable_changes());
  delegate_->Push(push);
}

std::string ApplicationBridge::GetLinkedAccountInitializationData(bool clear) {
  CHECK(application_);
  std::string text;
  // A failed build gives the empty text, so the caller must test for that before running it.
  if (!NativeBridge::GetLinkedAccountUpdateMessage(database_.get(), clear, &text)) return "";
  return text;
}

std::optional<std::string> ApplicationBridge::GetCompanyName() {
  CHECK(application_);
  User user;
  if (!database_->LoadObject(database_->user_id(), &user, true)) return std::nullopt;
  // Tests for presence, not content: a name that is set but empty is returned and does not count
  // as absent.
  if (!user.has_company_data() || !user.company_data().has_name()) return std::nullopt;
  return FromUtf8(user.company_data().name());
}

bool ApplicationBridge::HasUnseenSignals() {
  CHECK(IsMainThread());
  CHECK(application_);
  return database_->local_indexes()->SignalsNumUnseen() > 0;
}

bool ApplicationBridge::ShouldOpenObjectInMole(const std::string& object_id) {
  CHECK(application_);
  // The type is read from the id alone, so other kinds of object are answered without a read of
  // the store. A thread that cannot be loaded counts as no chat.
  if (ID::Type(object_id) != proto::id::THREAD) return false;
  Thread thread;
  if (!database_->LoadObject(object_id, &thread, true)) return false;
  return thread.thread_class() == proto::threads::ThreadEnum::TWO_PERSON_CHAT ||
         thread.thread_class() == proto::threads::ThreadEnum::GROUP_CHAT;
}

// Has no CHECK of application_, because Initialize calls it while building the application; it
// needs only directory_ and user_id_. With the working directory "/home/h", directory "./data" and
// user "u1" it gives "/home/h/data/u1.staticResources".
std::string ApplicationBridge::GetElementResourcesDirectory() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(directory_, error);
  // The error_code form does not throw; on failure the folder is used as the host gave it, which
  // may be relative.
  if (error) folder = directory_;
  // The normalising works on the text alone: it does not ask the disk, resolve links or need the
  // folder to exist.
  return (folder / (user_id_ + ".staticResources")).lexically_normal().string();
}

std::string ApplicationBridge::GetElementResourceFilePath(const std::string& element_config_id,
                                                          const std::string& version,
                                                          const std::string& path) {
  CHECK(application_);
  std::string file_path;
  if (!application_->GetResourceFilePath(element_config_id, version, path, &file_path)) return "";
  return FromUtf8(file_path);
}

std::optional<std::pair<std::string, std::string>> ApplicationBridge::GetElementFrame(
    const std::map<std::string, std::optional<std::string>>& params) {
  CHECK(application_);
  // A key that is missing and a key whose value is null both come out as nullopt, so the code
  // below need not tell them apart.
  const auto value = [&](const std::string& key) -> std::optional<std::string> {
    const auto found = params.find(key);
    if (found == params.end()) return std::nullopt;
    return found->second;
  };
  const auto text = [&](const std::string& key) { return value(key).value_or(""); };
  // Every piece, empty ones included, in order.
  const auto add_pieces = [](const std::string& list,
                             google::protobuf::RepeatedPtrField<std::string>* out) {
    // "a,,b" gives "a", "" and "b"; "a," gives "a" and ""; an empty list gives one empty piece.
    // For the last piece `comma` is npos, and substr cuts the oversized length at the end of the
    // text.
    for (size_t start = 0;;) {
      const size_t comma = list.find(',', start);
      out->Add(list.substr(start, comma - start));
      if (comma == std::string::npos) return;
      start = comma + 1;
    }
  };

  proto::handlers::GetElementFrame_Request request;
  const std::string frame_type = text("frame_type");
  if (frame_type == "controller-frame") {
    request.set_frame_type(proto::handlers::GetElementFrame_Request::CONTROLLER_FRAME);
  } else if (frame_type == "view-frame") {
    request.set_frame_type(proto::handlers::GetElementFrame_Request::VIEW_FRAME);
  } else {
    // A missing frame type reads as empty and ends here too, before the handler is asked.
    return std::nullopt;
  }
  request.set_element_config_id(text("element_config_id"));
  // Set only when the host gave a value, so the field's presence still tells "not given" from
  // "given but empty". The addresses below are set either way.
  if (const std::optional<std::string> dev = value("dev_base_href"))
    request.set_dev_base_href(*dev);
  request.set_elements_js_url(text("elements_js_url"));
  request.set_elements_ancillary_js_url(text("elements_ancillary_js_url"));
  request.set_elements_css_url(text("elements_css_url"));
  request.set_cdn_base_url(text("cdn_base_url"));
  request.set_base_href(text("base_href"));
  if (const std::optional<std::string> images = value("img_src")) {
    add_pieces(*images, request.mutable_img_src());
  }
  // Taken whole as one code, not split at commas, and left out when empty, unlike the lists around
  // it.
  if (const std::string language = text("language"); !language.empty()) {
    request.add_language_codes(language);
  }
  if (const std::optional<std::string> domains = value("extra_domains")) {
    add_pieces(*domains, request.mutable_extra_domains());
  }

  proto::handlers::GetElementFrame_Response response;
  Changes changes(kBridgeSource);
  if (!application_->handlers()->GetElementFrame(request, &response, &changes)) {
    return std::nullopt;
  }
  return std::make_pair(FromUtf8(response.html()), FromUtf8(response.csp()));
}

std::map<std::string, std::string> ApplicationBridge::GetHostDictionary() {
  // Needs just the host record, which Initialize fills from host_data or from the address
  // arguments.
  CHECK(host_);
  return {{"api_base_url", FromUtf8(host_->api_base_url())},
          {"web_base_url", FromUtf8(host_->web_base_url())},
          {"cdn_base_url", FromUtf8(host_->cdn_base_url())},
          {"elements_base_host", FromUtf8(host_->elements_base_host())}};
}

void ApplicationBridge::Destroy() {
  // The application stops and joins its threads while everything it uses still exists.
  application_.reset();
  // Each reset drops a borrower before what it borrows: the transport before the delegate, the
  // delegate before the store. start_failure_ and store_repair_ are left alone and can still be
  // read afterwards.
  api_.reset();
  delegate_.reset();
  database_.reset();
  host_.reset();
  // Also after a failed start, so that what was loaded for the indexes does not stay behind.
  primed_objects_.reset();
}

void ApplicationBridge::SetMainThread() {
  // The exchange sets the flag and returns its old value in one step, so of two threads that race
  // here exactly one passes the check.
  const bool once = main_thread_.exchange(true);
  CHECK(!once);
  main_thread = true;
}

bool ApplicationBridge::IsMainThread() {
  // Before any thread is marked, the answer would be false even on the main thread, and checks
  // that forbid that thread would wrongly pass.
  CHECK(main_thread_);
  return main_thread;
}

void ApplicationBridge::InitializeLogging() {
  // Atomic, so two racing calls cannot add the channels twice. The later call returns at once,
  // perhaps before the first has added them.
  if (logging_initialized.exchange(true)) return;
  ::syncer::Log::instance().AddChannel(std::make_shared<CLRLogChannel>());
  ::syncer::Log::instance().AddChannel(std::make_shared<FileLogChannel>());
}

void ApplicationBridge::Log(int level, const std::string& file, int line,
                            const std::string& function, const std::string& message) {
  LogMessage entry;
  entry.set_level(static_cast<LogMessage_Level>(level));
  entry.set_file(file);
  entry.set_line(line);
  entry.set_function(function);
  entry.set_message(message);
  // The time is taken here, when the line reaches the engine, and not supplied by the host.
  entry.set_time(timestamp());
  ::syncer::Log::instance().AddMessage(entry);
}

bool ApplicationBridge::WipeDatabase(const std::string& user_id, const std::string& directory) {
  // Must name the same address as Initialize and HoldStore do, since the store's folder is named
  // for it; another address would point to another store.
  return Database::WipeDatabase(user_id, directory, settings::kProductionApiBaseUrl);
}

ApplicationBridge::StoreHold::StoreHold(std::unique_ptr<db::StoreKeep> keep)
    : keep_(std::move(keep)) {}

// Defined here because deleting the StoreKeep needs its complete type, which the header only
// forward-declares.
ApplicationBridge::StoreHold::~StoreHold() = default;

std::unique_ptr<ApplicationBridge::StoreHold> ApplicationBridge::HoldStore(
    const std::string& user_id, const std::string& directory) {
  std::unique_ptr<db::StoreKeep> keep =
      Database::HoldStore(user_id, directory, settings::kProductionApiBaseUrl);
  if (!keep) return nullptr;
  // make_unique cannot reach the private constructor; ApplicationBridge can, as a friend, so `new`
  // is written out.
  return std::unique_ptr<StoreHold>(new StoreHold(std::move(keep)));
}

// Static and without any engine state, so it also works when no engine runs.
bool ApplicationBridge::GetUpdateUnsavedChangesMessage(const UnsavedChanges& unsaved_changes,
                                                       std::string* js_message) {
  ToJs message;
  message.set_op(ToJs::UPDATE_UNSAVED_CHANGES);
  *message.mutable_update_unsaved_changes()->mutable_unsaved_changes() = unsaved_changes;
  return Editor::GetBase64JavaScript(message, js_message);
}

std::string ApplicationBridge::GenerateDiagnostic() {
  return GenerateDiagnostic(TemporaryFolder(), diagnostic::PlatformFolders());
}

std::string ApplicationBridge::GenerateDiagnostic(const std::string& temporary_folder,
                                                  const diagnostic::Folders& folders) {
  // A fresh name, made with the owner's access only: the report lists the user's folders and
  // holds their logs.
  std::string path = temporary_folder + "/orva-diagnostic-XXXXXX";
  // mkstemp overwrites the six X's in place, so `path` must be writable and holds the real file
  // name from here on.
  const int descriptor = mkstemp(path.data());
  if (descriptor < 0) return "";
  // On success the stream takes over the descriptor, and fclose closes both. On failure the
  // descriptor is still ours and has to be closed by hand.
  FILE* out = fdopen(descriptor, "w");
  if (out == nullptr) {
    close(descriptor);
    return "";
  }
  diagnostic::GenerateDiagnostic(out, folders);
  // Flushes the buffered text, so it must come before the path is handed to a caller who may read
  // the file at once.
  std::fclose(out);
  return FromUtf8(path);
}

}  // namespace syncer
