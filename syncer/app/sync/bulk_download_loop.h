#ifndef SYNCER_APP_SYNC_BULK_DOWNLOAD_LOOP_H_
#define SYNCER_APP_SYNC_BULK_DOWNLOAD_LOOP_H_

#include <deque>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "syncer/app/sync/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;

// Downloads the bulk payloads that server answers announce, one URL at a time in arrival order,
// and stores each. While any is queued the checksum loop stays stopped, since it would compare
// against a replica that is still filling; once the queue is empty it is started and woken.
// Each URL gets two attempts in a row and is then dropped with a WARN line. A stop asked for
// while a download runs keeps that URL at the front when the attempt fails, and the queue is
// kept across a stop and the next start.
//
// Thread safety: Enqueue may be called from any thread, the rest as Loop. queue_mutex_ guards
// the queue; it is never held across a download, a store write or a call to the checksum loop,
// and it may be held while this loop's own lock is taken, never the other way round.
class BulkDownloadLoop final : public Loop {
 public:
  // All borrowed; they outlive the loop. The loop only starts, wakes and stops `checksum_loop`.
  BulkDownloadLoop(API* api, Database* database, Delegate* delegate, Loop* checksum_loop,
                   Clock* clock = Clock::Real());
  ~BulkDownloadLoop() override;

  std::string name() const override { return "BulkDownloadLoop"; }

  // Queues `url` unless it is queued already, and wakes the loop.
  void Enqueue(const std::string& url);

 protected:
  void ExecuteUpdate() override;

 private:
  // Takes `url`, which is the front, off the queue and runs the next step at once.
  void Finish(const std::string& url);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  Loop* const checksum_loop_;

  Mutex queue_mutex_;
  std::set<std::string> queued_;  // The URLs of queue_. Guarded by queue_mutex_.
  // Arrival order; the front is the one being downloaded. Guarded by queue_mutex_.
  std::deque<std::string> queue_;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_BULK_DOWNLOAD_LOOP_H_
