// Brings a store that a killed or damaged client left behind back in step with the stand-in
// service, in the test's own process, and checks that it is: for the stress tests whose client
// lives end at random moments.
//
// The engine uploads what the store still holds. A kill may have cut a checksum answer after its
// group tombstones and before the group they cleared came back, and a repair may have dropped the
// service's records, leaving out what no inbox update returns, as it is older than the cursor: the
// checksum loop, stepped at its own pace on the fake clock, brings that back. Then, with the loops
// stopped so that no answer given earlier lands after it, one more update must leave the store in
// step with the service: nothing dirty, the same checksums, and the same records of every
// answered edit (the checksums are the service's own, taken with its records, so they cannot tell
// a text that came back reverted).
//
// Thread safety: one thread; the engine's own threads run only inside the call.
#ifndef TESTING_SETTLED_STORE_H_
#define TESTING_SETTLED_STORE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/core/database/database.h"
#include "testing/answered_edits.h"
#include "testing/checksum_repair.h"
#include "testing/fake_clock.h"
#include "testing/stand_in_service.h"
#include "testing/waiting_delegate.h"

namespace syncer::testing {

// Settles the open `database` with `service` as above, the engine's time on `clock`, and records
// a test failure for what stays out of step; `answered` are the edits made for the thread
// `thread_id`. `patience` bounds, in real time, each wait for the engine. When `interrupted` (may
// be empty) holds as the engine settles, the settling stops and false is returned without a check:
// the caller starts the store again, as a host restarts an engine that asked for it.
inline bool SettleWithService(Database* database, StandInService* service, FakeClock* clock,
                              const AnsweredEdits& answered, const std::string& thread_id,
                              std::chrono::seconds patience,
                              const std::function<bool()>& interrupted = nullptr) {
  const auto stop = [&] { return interrupted && interrupted(); };
  WaitingDelegate delegate;
  std::unique_ptr<API> api = service->NewClient(&delegate);
  Application application(api.get(), database, &delegate, "", false, clock);
  application.StartUpdating(true);
  const bool uploaded =
      delegate.WaitUntil([&] { return stop() || !database->IsDirty(); }, patience);
  const Repair repair = StepChecksumLoop(
      clock,
      [&] {
        return stop() || (!database->ChecksumsDiffer() &&
                          database->XorRootChecksums() == service->CompoundChecksum());
      },
      patience);
  application.StopUpdating(false, false);
  if (stop()) return false;
  EXPECT_TRUE(uploaded) << "the store left behind keeps edits it does not upload";
  EXPECT_NE(repair, Repair::kNoPass) << "the checksum loop asked for no pass";
  EXPECT_TRUE(application.UpdateInbox(false));
  EXPECT_FALSE(database->IsDirty());
  EXPECT_FALSE(database->ChecksumsDiffer());
  EXPECT_EQ(database->XorRootChecksums(), service->CompoundChecksum());
  const auto read = [&](const std::string& id, google::protobuf::Message* record) {
    return database->LoadObject(id, record, false);
  };
  for (const std::string& differs : answered.StoreDiffersOn(service, thread_id, read)) {
    ADD_FAILURE() << "the store left behind differs from the service: " << differs;
  }
  return true;
}

}  // namespace syncer::testing

#endif  // TESTING_SETTLED_STORE_H_
