// The running sync engine of one signed-in user. The host creates it once the user's database is
// open and keeps it while the user stays signed in. It owns everything that talks to the server
// in the background (a second API client for uploads, the metrics recorder, the element resource
// store, the seven loops, the partial handler, the updater and the handler dispatcher with its
// object loader), starts and
// stops them as a group, applies the server answers that reach it, and is the store's
// NetworkDelegate.
//
// Foreground (StartUpdating): the save, checksum, metrics, parcels, pending-parcels and
// bulk-download loops run. Background (StartBackgroundUpdating): the save and backlog loops run.
// StopUpdating stops what its two flags select; afterwards both API clients accept calls again,
// the main one once a StartUpdating's inbox fetch that the stop ended has returned (or another
// start comes). A stop at any point of StartUpdating's inbox fetch, from before its request goes
// out, ends the fetch, and that start then starts nothing more. A start that begins after a stop
// starts again, even one that the host asked for before the stop on a thread that had not begun
// it yet: a stop cannot tell that start from one asked for later, so a host that ends repeats its
// stop until the thread that runs StartUpdating has returned.
//
// Thread-safety: every operation may be called from any thread. Starting and stopping are
// serialised with each other; UpdateFromNetwork runs beside them and beside itself, relying on
// the locks of what it touches. The application outlives no thread of its own: its destructor
// stops everything, unregisters from the database and joins every thread before a member goes.
#ifndef SYNCER_APP_APPLICATION_H_
#define SYNCER_APP_APPLICATION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "syncer/app/sync/inbox_sync.h"
#include "syncer/app/sync/response_applier.h"
#include "syncer/core/store/delegates.h"

namespace proto::api {
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class API;
class BacklogLoop;
class BulkDownloadLoop;
class Changes;
class ChecksumLoop;
class Database;
class Delegate;
class ElementResourceStore;
class Handlers;
class MetricsLoop;
class MetricsRecorder;
class ObjectLoader;
class ParcelsLoop;
class PartialHandler;
class PendingParcelsLoop;
class SavePayloadsLoop;
class Updater;

class Application : private NetworkDelegate, public ResponseApplier, public InboxSync {
 public:
  // Borrows `api`, `database` and `delegate`, which outlive it. `element_resources_directory` is
  // where embedded-app resource files live. With `updater_mode`, UpdateInbox goes through the
  // updater. `clock` times every loop and wait.
  Application(API* api, Database* database, Delegate* delegate,
              const std::string& element_resources_directory, bool updater_mode,
              Clock* clock = Clock::Real());
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts foreground synchronisation; with `update_inbox`, first fetches what changed, on the
  // calling thread.
  void StartUpdating(bool update_inbox);
  // Starts the reduced background mode: uploads, and the backlog a minute from now.
  void StartBackgroundUpdating();
  // Stops synchronisation, leaving uploads or the background loops running when asked.
  void StopUpdating(bool continue_saving_payloads, bool continue_background_loops);

  // Fetches what changed since the last partial sync; true when it was applied.
  bool UpdateInbox(bool user_initiated) override;

  // Applies a server answer that arrived as `source`. The short forms make their own change set.
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source);
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                         const std::string& object_id);
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                         const std::string& object_id, const GroupSequences& shown,
                         Changes* changes) override;
  // Answers applied as `source` show their notifications. Set once, before any answer.
  void SetNotificationSource(Source_Type source);

  // Asks for an upload of the dirty objects now.
  void SavePayloads();
  // The local file that serves an element's resource, when it is known and present.
  bool GetResourceFilePath(const std::string& element_config_id, const std::string& version,
                           const std::string& path, std::string* file_path);
  // One "checksum" call for `root_id`, applied; true when it was.
  bool RequestChecksum(const std::string& root_id, bool user_initiated,
                       const std::string& user_action_id, int32_t user_action_sequence);
  // One "backlog" call, applied; `changed_count`, when given, receives the number of objects
  // that changed.
  bool RequestBacklog(const std::string& object_id, int32_t* changed_count);
  bool RequestBacklog(int32_t* changed_count) {
    return RequestBacklog(std::string(), changed_count);
  }

  // The dispatcher of the interface's handler calls; it owns the object loader.
  Handlers* handlers() const { return handlers_.get(); }
  ObjectLoader* object_loader() const;
  MetricsRecorder* metrics() const { return metrics_.get(); }
  Database* database() const { return database_; }
  API* api() const { return api_; }

 private:
  // NetworkDelegate.
  void ScheduleSavePayloads(double seconds) override;
  void ParcelsAdded() override;
  void PendingParcelsAdded() override;
  void RecordMetric(const std::string& name,
                    const std::map<std::string, std::string>& arguments) override;

  // The body of StopUpdating; called with start_stop_mutex_ held.
  void StopUpdatingLocked(bool continue_saving_payloads, bool continue_background_loops);
  // Marks the root of `object_id`, the id a fetched answer was for, as checksummed.
  void MarkRootChecksummed(const std::string& object_id);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  const bool updater_mode_;

  // Serialises StartUpdating, StartBackgroundUpdating and StopUpdating, whose steps would
  // otherwise interleave and leave loops started after a stop. StartUpdating's inbox fetch runs
  // without it.
  Mutex start_stop_mutex_;
  // The number of stops so far, by which a start that fetched the inbox unlocked sees that a stop
  // came meanwhile. Guarded by start_stop_mutex_.
  uint64_t stops_ = 0;
  // StartUpdating's inbox fetches running now, and whether a stop came meanwhile and left the
  // main API refusing until they return. Guarded by start_stop_mutex_.
  int inbox_fetches_ = 0;
  bool resume_after_inbox_fetch_ = false;
  // Whether the bulk-download loop was started by StartUpdating and not stopped since, so that a
  // stop that keeps the background loops restarts it only then. Guarded by start_stop_mutex_.
  bool bulk_download_running_ = false;

  std::unique_ptr<API> save_api_;
  std::unique_ptr<MetricsRecorder> metrics_;
  std::unique_ptr<ElementResourceStore> element_resource_store_;
  std::unique_ptr<ChecksumLoop> checksum_loop_;
  std::unique_ptr<SavePayloadsLoop> save_payloads_loop_;
  std::unique_ptr<MetricsLoop> metrics_loop_;
  std::unique_ptr<BulkDownloadLoop> bulk_download_loop_;
  std::unique_ptr<ParcelsLoop> parcels_loop_;
  std::unique_ptr<PendingParcelsLoop> pending_parcels_loop_;
  std::unique_ptr<BacklogLoop> backlog_loop_;
  std::unique_ptr<PartialHandler> partial_handler_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Handlers> handlers_;

  std::atomic<Source_Type> notification_source_{Source_Type_LISTEN};
};

}  // namespace syncer

#endif  // SYNCER_APP_APPLICATION_H_
