// What the host calls to run the engine of one signed-in user. The host makes one per user
// session, assigns the callbacks it wants, and then, in this order: Initialize (opens the store
// and builds the engine), InitializeIndexes, CreateNativeBridge per window, StartUpdating. Pushed
// updates go in through UpdateFromWebsocket. To end: StopUpdating, ShutDown and Dispose of every
// window bridge, then Dispose of this one.
//
// Everything the engine sends to the script arrives through ToJsMessage as base64 JavaScript
// call text, which the host runs in its web view as it stands.
//
// Thread rules:
//   - SetMainThread runs once a process, on the host's main thread. Initialize and
//     HasUnseenSignals must run there; StartUpdating, StartBackgroundUpdating, UpdateInbox and
//     UpdateFromWebsocket must not, since they wait on the network. Breaking either rule, or a
//     second Initialize, ends the process.
//   - Assign the callbacks before Initialize: the engine takes them as they are then. They are
//     called on engine threads (loops, server round trips, the caller of UpdateFromWebsocket and
//     WebsocketDisconnected). An unassigned callback is skipped.
//   - Once Initialize has returned OK, the other calls may run on any thread (within the rules
//     above) and at once; they rely on the engine's own locks. After any other status, only
//     Destroy and Dispose may be called.
//   - Destroy (and Dispose, and the destructor) must not run beside another call of this bridge,
//     and only after every window bridge made here is disposed. A second one does nothing.
#ifndef DESKTOP_APPLICATION_BRIDGE_H_
#define DESKTOP_APPLICATION_BRIDGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace syncer {

class API;
class Application;
class Database;
class Host;
class NativeBridge;
class StartupPayload;
class UnsavedChanges;
struct StartFailure;

namespace bridge {
class Delegate;
}  // namespace bridge

namespace db {
class StoreKeep;
}  // namespace db

namespace diagnostic {
struct Folders;
}  // namespace diagnostic

class ApplicationBridge {
 public:
  enum class InitStatus : int {
    OK = 0,
    CORRUPT = 1,
    IO_ERROR = 2,
    LOAD_ERROR = 3,
    OTHER = 4,
    HOST_READ_ERROR = 5,
  };

  // The host's callbacks. Texts are UTF-8; the call texts and notification parts are base64.
  struct Callbacks {
    std::function<void(const std::string& message_pblite_base64, const std::string& user_id)>
        ToJsMessage;
    std::function<void(bool delete_database)> SignOut;
    std::function<void(const std::string& object_id, const std::string& message_id,
                       const std::string& title, const std::string& text, const std::string& img,
                       const std::string& recipient_id, int32_t timeout_ms)>
        Notification;
    std::function<void(const std::string& message_pblite_base64, const std::string& user_id)>
        UpdateLinkedAccount;
    std::function<void(const std::string& message_pblite_base64, const std::string& user_id)>
        UpdateUnsavedChanges;
    std::function<void()> WarnDatabaseWriteError;
    // The store met damage of its files while the engine ran. It is marked for repair (or, when
    // the disk refused the mark, the process remembers it), and the next start repairs it: the
    // host restarts the engine (HoldStore, Dispose, then Initialize) as soon as it can. Until then
    // edits that the store cannot keep are refused. A restart whose Initialize gives IO_ERROR (the
    // disk still refuses) is made again later, and a restart that repaired nothing is not
    // repeated at once: the host waits, longer each time, up to a minute (RestartPacer,
    // restart_pacer.h, as orva-host does), and a window that closes meanwhile ends the wait
    // (RestartPacer::Stop) and the host. Called once an engine's life, on the engine thread that
    // met the damage; it must not call this bridge.
    std::function<void(const std::string& damage)> StoreNeedsRepair;
  };

  ApplicationBridge();
  ~ApplicationBridge();
  ApplicationBridge(const ApplicationBridge&) = delete;
  ApplicationBridge& operator=(const ApplicationBridge&) = delete;

  Callbacks& callbacks() { return callbacks_; }

  // Opens the store of `user_id` in `directory` and builds the engine, stopped. `directory` is
  // the host's data folder and must exist: the store's folder is made inside it, and nothing
  // outside that (a missing data folder gives OTHER, as does a plain file in the path to the
  // store, which waiting does not mend; a folder that the system refuses to make or use gives
  // IO_ERROR, and start_failure names its own error). With `host_data` (a serialised host record)
  // the four addresses come from it and the address arguments are ignored. The store's folder is
  // named for the production service whatever address this session talks to. A store whose files
  // are damaged (found at the open, at the start-up load, or by an earlier life, which marked it)
  // is repaired and rebuilt before it is loaded (store_repair tells). A repair or rebuild that a
  // failure of the system stopped gives IO_ERROR, and the next start makes it; so does a read of
  // the store that failed for the system where the start decides on it (an upgrade's marker, a
  // first-run switch, the rollout state), before anything is decided on it. Main thread.
  InitStatus Initialize(const std::string& directory, const std::string& user_id,
                        const std::string& session_token, const std::string& user_agent,
                        const std::string& system_version, int32_t build_number,
                        const std::optional<std::string>& host_data,
                        const std::string& api_base_url, const std::string& web_base_url,
                        const std::string& cdn_base_url, const std::string& elements_base_host);
  // Builds the in-memory indexes from what Initialize loaded. Once, after Initialize.
  bool InitializeIndexes();

  // Why the last Initialize failed, for the user: the cause, in the system's words too, and what
  // the user can do about it (free space on the disk, close the other program that holds the
  // store, ...). Empty after a success.
  const std::string& start_failure() const { return start_failure_; }

  // A repair that Initialize made because the store's files were damaged.
  struct StoreRepair {
    std::string damage;  // What called for it: the damage as met.
    std::string status;  // The repair's, "OK" when it succeeded.
    // What the repair moved into the store's "lost" folder, where it stays.
    std::vector<std::string> set_aside;
  };
  // Set when Initialize repaired the store, whatever it returned; absent otherwise.
  const std::optional<StoreRepair>& store_repair() const { return store_repair_; }

  // A window bridge on this engine; `window_handle` names the window in its presence session.
  // It borrows the engine and must be disposed before this bridge is.
  std::unique_ptr<NativeBridge> CreateNativeBridge(intptr_t window_handle);

  // Whether the store holds no synchronisation state yet.
  bool DatabaseIsEmpty();

  // Start and stop the background synchronisation. Not on the main thread, except StopUpdating,
  // which only warns there. With `update_inbox`, StartUpdating first fetches what changed and
  // returns once the service answered or the fetch failed, which can take a minute: a host runs it
  // on a thread of its own, and a StopUpdating meanwhile ends the fetch. A StartUpdating that
  // begins after a stop starts again, so the host's end repeats its stop until that thread has
  // returned (see the README's host).
  void StartUpdating(bool update_inbox);
  void StopUpdating(bool continue_saving_payloads, bool continue_background_loops);
  void StartBackgroundUpdating();
  // Fetches what changed, on the calling thread; true when it was applied.
  bool UpdateInbox();

  // Applies a serialised server answer that the push connection delivered, and pushes what it
  // changed. An empty message changes nothing and is true; one that does not parse or apply is
  // false. With `notify`, its notifications are shown.
  bool UpdateFromWebsocket(const std::string& message, bool notify);
  // The push connection dropped: every known presence session is gone.
  void WebsocketDisconnected();

  // Base64 call text of the user's linked-account data (an unseen count of 0 with `clear`);
  // empty when it cannot be built.
  std::string GetLinkedAccountInitializationData(bool clear);
  // The name of the user's company; absent when the user record has none.
  std::optional<std::string> GetCompanyName();
  // Whether the user has unseen signals. Main thread.
  bool HasUnseenSignals();
  // Whether `object_id` is a chat thread, which opens in a chat panel.
  bool ShouldOpenObjectInMole(const std::string& object_id);
  // The folder of the user's embedded-app resource files, absolute.
  std::string GetElementResourcesDirectory();
  // The local file of an element resource; empty when unknown.
  std::string GetElementResourceFilePath(const std::string& element_config_id,
                                         const std::string& version, const std::string& path);
  // The frame of an embedded-app element and its content-security policy, from the host's
  // parameters: "element_config_id", "frame_type" ("controller-frame" or "view-frame"), the
  // addresses "elements_js_url", "elements_ancillary_js_url", "elements_css_url", "cdn_base_url",
  // "base_href" and, optionally, "dev_base_href", the comma-separated lists "img_src" and
  // "extra_domains", and "language". A missing or null address counts as empty. Absent for
  // another frame type, or when the element or its manifest is not stored.
  std::optional<std::pair<std::string, std::string>> GetElementFrame(
      const std::map<std::string, std::optional<std::string>>& params);
  // The service addresses this session uses, by name.
  std::map<std::string, std::string> GetHostDictionary();

  // Deletes the engine: application, transport, delegate, store and host record, in that order.
  void Destroy();
  void Dispose() { Destroy(); }

  // Marks the calling thread as the host's main thread. Once a process.
  static void SetMainThread();
  // Whether the calling thread is the main thread. Only after SetMainThread.
  static bool IsMainThread();
  // Adds the console and log-file channels to the process's log. Only the first call counts.
  // Call it from the main thread at start-up.
  static void InitializeLogging();
  // The host's own line in the engine's log; a level outside 0 to 3 is labelled NOCOMMIT.
  static void Log(int level, const std::string& file, int line, const std::string& function,
                  const std::string& message);
  // Deletes the store of `user_id` in `directory`. Needs no bridge. False, with nothing
  // deleted, while an engine of this process or another program has the store open, and when
  // its folder cannot be listed.
  static bool WipeDatabase(const std::string& user_id, const std::string& directory);

  // Keeps other programs out of the store of `user_id` in `directory` while it lives: the process
  // keeps the store's lock from one engine to the next, which Initialize opens under it. A host
  // that restarts its engine takes one before the old engine's Dispose and lets it go once no
  // restart is due, so that another copy of the program never takes the store in between. Any
  // thread; the engine need not run.
  class StoreHold {
   public:
    ~StoreHold();
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

   private:
    friend class ApplicationBridge;
    explicit StoreHold(std::unique_ptr<db::StoreKeep> keep);

    std::unique_ptr<db::StoreKeep> keep_;
  };
  // Null when the store's lock could not be had (another program holds it, or its folder is
  // missing); the engine's log says why.
  static std::unique_ptr<StoreHold> HoldStore(const std::string& user_id,
                                              const std::string& directory);
  // Base64 call text that tells the script what is still unsaved. False when it cannot be built.
  static bool GetUpdateUnsavedChangesMessage(const UnsavedChanges& unsaved_changes,
                                             std::string* js_message);
  // Writes the diagnostics report (diagnostic.h) of this user's folders into a new file in the
  // temporary folder, readable by its owner only, and returns its path; empty when no file could
  // be made. The second form takes the folders, for tests.
  static std::string GenerateDiagnostic();
  static std::string GenerateDiagnostic(const std::string& temporary_folder,
                                        const diagnostic::Folders& folders);

 private:
  // Keeps what the store says of a repair that it made, for store_repair.
  void KeepRepairReport();
  // Keeps what the user is told of the store's failed start, for start_failure, and returns it.
  StartFailure KeepStartFailure();

  Callbacks callbacks_;

  // Set by Initialize; null again after Destroy.
  std::unique_ptr<Host> host_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<bridge::Delegate> delegate_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Application> application_;
  // What Initialize loaded for InitializeIndexes, which lets it go.
  std::unique_ptr<StartupPayload> primed_objects_;
  std::optional<StoreRepair> store_repair_;
  std::string start_failure_;

  std::string directory_;
  std::string user_id_;
  std::string presence_session_id_;
  std::string system_version_;
  int32_t build_number_ = 0;
};

}  // namespace syncer

#endif  // DESKTOP_APPLICATION_BRIDGE_H_
