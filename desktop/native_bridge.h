// The core's side of one window of the interface. The host makes one per window (through the
// application bridge), assigns the callbacks it wants and hands it every bridge message that the
// window's script sends: PbLite text of a FromJs message with its operation code.
//
// Handler calls (code 86) and data loads (code 63) read and write the store, so they run on the
// bridge's worker pool; their changes go back to the script through UpdateWithHandlerChanges and
// their answers through ToJsMessage, both as base64 JavaScript call text. Every call and load
// that parses is answered: text that is not UTF-8 goes out replaced (and logged), and an answer
// that cannot be built at all goes out as a failed one. Every other operation becomes a callback
// on the calling thread. Export, print and import are answered later, when the host reports how
// they went (ExportedToFile, PrintedDocument, ImportedFile).
//
// Thread rules:
//   - Assign the callbacks before the first message and leave them as they are afterwards: they
//     are read without a lock, on the calling thread and on the pool's threads. An unassigned
//     callback is skipped.
//   - handleMessagePbLiteWithCode, InitOptions and the pushes may be called from any thread, at
//     once. Answers of handler calls and loads, UpdateWithHandlerChanges, UpdateLinkedAccount and
//     WarnDatabaseWriteError are called on pool threads, in no fixed order; the request id of an
//     answer pairs it with its call.
//   - ShutDown waits for the messages, calls, loads and pushes that had begun when it was called
//     and for the calls and loads they queued; from then on everything new is refused, so a
//     sender that keeps sending cannot hold it up, and once it returns no callback is made. A
//     second ShutDown only waits for the same work. Dispose (and the destructor) shuts down first
//     and then lets go of the borrowed objects; neither may run on a thread of a callback.
//   - The database, application and host record are borrowed and must outlive Dispose.
#ifndef DESKTOP_NATIVE_BRIDGE_H_
#define DESKTOP_NATIVE_BRIDGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace proto::bridge {
class FromJs;
class FromJsResponse;
}  // namespace proto::bridge

namespace syncer {

class Application;
class CallHandler_Request;
class Database;
class Document;
class Host;
class InitOptions;
class LoadData_Request;
class WorkerPool;

class NativeBridge {
 public:
  // Keyboard modifiers of a shortcut, as bits.
  enum Modifiers : uint32_t { SHIFT = 1, ALT = 2, META = 4, CTRL = 8 };

  // The host's callbacks that this window uses. Texts are UTF-8; an absent optional is the
  // host's null, distinct from an empty text.
  struct Callbacks {
    // Base64 JavaScript call text of an answer or a push.
    std::function<void(const std::string& base64_js, bool blocking)> ToJsMessage;
    std::function<void(bool delete_database)> SignOut;
    std::function<void(const std::string& id, const std::optional<std::string>& title,
                       bool can_go_back, bool can_go_forward)>
        SetForegroundObject;
    std::function<void(const std::vector<std::string>& object_ids)> SetOpenMoleObjectIds;
    std::function<void(const std::optional<std::string>& document_id)> SetEditorDocument;
    std::function<void(bool can_undo, bool can_redo)> LocalHistoryStateChange;
    std::function<void(bool always_show_sidebar)> AlwaysShowSidebarChange;
    std::function<void(const std::string& url)> OpenLink;
    // Base64 JavaScript call text of the changes a handler call made.
    std::function<void(const std::string& base64_js)> UpdateWithHandlerChanges;
    std::function<void()> Paste;
    // Base64 JavaScript call text of the user's linked-account data, and the user's id.
    std::function<void(const std::string& base64_js, const std::string& user_id)>
        UpdateLinkedAccount;
    std::function<void()> WarnDatabaseWriteError;
    // The script has started: jsInitialized was called.
    std::function<void()> Initialize;
    // Bytes to send on the push connection: a serialised presence session.
    std::function<void(const std::string& payload)> WebSocketMessage;
    // Export and print of a document; the host answers with ExportedToFile or PrintedDocument
    // and the same request id.
    std::function<void(int32_t request_id, const std::string& title, const std::string& file_type,
                       const std::string& document_id, const std::string& secret_path,
                       const std::string& table_id, const std::string& document_html,
                       const std::string& print_options, const std::string& blob_ids)>
        ExportToFile;
    std::function<void(int32_t request_id, const std::string& title, const std::string& document_id,
                       const std::string& secret_path, const std::string& document_html,
                       const std::string& print_options, const std::string& blob_ids)>
        PrintDocument;
    // An import into the folder (empty: none); the host answers with ImportedFile.
    std::function<void(int32_t request_id, const std::string& folder_id)> ImportFile;
    std::function<void(const std::string& thread_id, const std::optional<std::string>& secret_path,
                       const std::string& hash, const std::string& file_name)>
        DownloadFile;
    std::function<void(const std::string& object_id, const std::optional<std::string>& secret_path)>
        OpenWindow;
    // The host's translation of an interface text.
    std::function<std::string(const std::string& message)> Translate;
    std::function<void(const std::string& user_id, const std::optional<std::string>& email,
                       const std::optional<std::string>& company_id,
                       const std::optional<std::string>& multi_account_id_to_set)>
        SwitchAccount;
  };

  NativeBridge(Database* database, Application* application, std::string window_session_id,
               std::string system_version, int32_t build_number, const Host* host);
  ~NativeBridge();
  NativeBridge(const NativeBridge&) = delete;
  NativeBridge& operator=(const NativeBridge&) = delete;

  Callbacks& callbacks() { return callbacks_; }

  // The entry for every bridge message of the script.
  void handleMessagePbLiteWithCode(const std::string& pblite, int code);

  // Refuses all further work, then waits for the work in progress. Only the first call counts.
  void ShutDown();
  // Shuts down and lets go of the borrowed objects. Only the first call counts.
  void Dispose();

  // The start options of the window as PbLite text, with the first data load done on the spot.
  // Empty once the bridge has shut down or when the text cannot be stored whole; text that is not
  // UTF-8 goes out replaced.
  std::string InitOptions(const std::optional<std::string>& object_id,
                          const std::optional<std::string>& secret_path, bool open_signals_on_load,
                          bool open_mole_on_load);

  // Pushes to the script; each is skipped when ToJsMessage is unassigned, the bridge has shut
  // down or the text cannot be built. InvokeOp sends a bare ToJs message with `op`; `name` is
  // only for the caller's reading.
  bool InvokeOp(const std::string& name, int op, bool blocking = false);
  void InvokeJsKeyboardShortcut(const std::string& key, uint32_t modifiers);
  void FocusMessage(const std::string& message_id);
  void OpenChatMole(const std::string& thread_id, const std::optional<std::string>& message_id);

  // The host's answers to an export, a print and an import that the script asked for. Each
  // answers the script's request `request_id` once; they run on the host's calling thread.
  void ExportedToFile(int32_t request_id, bool success);
  void PrintedDocument(int32_t request_id, bool success);
  // `fetch_bytes` is the service's serialised import answer, absent when there is none; `error`
  // says the import could not reach the service. An import that the host started itself has
  // the request id -1: its thread opens in a new window and nothing is answered.
  void ImportedFile(int32_t request_id, const std::optional<std::string>& fetch_bytes, bool error);
  // The script has started; nothing happens once the bridge has shut down.
  void jsInitialized();

  // The decimal text of a bridge operation code.
  static std::string FromJsOpName(int code);
  // `text` without any occurrence of `remove`.
  static void RemoveFromString(std::string* text, const std::string& remove);
  // The base64 call text that tells the script the user's count of unseen signals (0 with
  // `clear`). False when the text cannot be built.
  static bool GetLinkedAccountUpdateMessage(Database* database, bool clear,
                                            std::string* js_message);

 private:
  class CountGuard;
  // Queues `work` on the pool, counted as running work until it has run. Only from work that
  // holds a count, so it is granted also while ShutDown waits.
  void QueueCounted(std::function<void()> work);
  // Runs `body` while holding a count of the work in progress, unless ShutDown has begun;
  // `name` is for the line that says it was dropped.
  void RunCounted(const char* name, const std::function<void()>& body);
  // A count of the work in progress; false once ShutDown has begun.
  bool TryAddCount();
  void RemoveCount();

  void doHandleMessagePbLiteWithCode(const std::string& pblite, int code);
  void CallHandlerThreadMethod(const std::string& pblite);
  void LoadDataThreadMethod(const std::string& pblite);
  void CallHandler(int32_t request_id, const CallHandler_Request& request);
  void LoadData(int32_t request_id, const LoadData_Request& request);
  void Respond(int32_t request_id, const proto::bridge::FromJsResponse& answer);

  // The host operations of the script's bridge messages (host_operations.cc).
  void SendPresence(const proto::bridge::FromJs& message);
  void SendTransientSections(const proto::bridge::FromJs& message);
  void ExportToFile(const proto::bridge::FromJs& message);
  void PrintDocument(const proto::bridge::FromJs& message);
  void ImportFile(const proto::bridge::FromJs& message);
  void DownloadFile(const proto::bridge::FromJs& message);
  void OpenWindow(const proto::bridge::FromJs& message);
  void SwitchAccount(const proto::bridge::FromJs& message);
  // The stored title of a document, or the host's translation of "Untitled" when it has none.
  std::string DocumentTitle(const Document& document);
  void FillSeedData(syncer::InitOptions* options, const std::optional<std::string>& object_id,
                    const std::optional<std::string>& secret_path);

  Callbacks callbacks_;

  // Set by the constructor; cleared only by Dispose, once no work can run any more.
  Database* database_;
  Application* application_;
  const Host* host_;
  const std::string window_session_id_;
  const std::string system_version_;
  const int32_t build_number_;

  // The work in progress: one for the bridge itself until ShutDown, and one for every message,
  // call, load and start-options request running now.
  Mutex count_mutex_;
  CondVar count_changed_{&count_mutex_};
  int count_ = 1;           // Guarded by count_mutex_.
  bool shut_down_ = false;  // ShutDown has begun. Guarded by count_mutex_.
  bool disposed_ = false;   // Guarded by count_mutex_.

  // Last, so that it goes first: its threads are joined while everything they use still exists.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace syncer

#endif  // DESKTOP_NATIVE_BRIDGE_H_
