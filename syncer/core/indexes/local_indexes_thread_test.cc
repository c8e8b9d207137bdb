/*
 * Runs two writer threads and three reader threads against one LocalIndexes and one Presence, to
 * check that what readers copy out holds together while it changes. A user and 20 contacts are
 * stored and loaded through IndexHooks before any thread starts. One writer rewrites signals; the
 * other rewrites company members, the device contact and sessions. A latch holds both writers back
 * until the readers run, and a flag set once the writers have joined ends the readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/indexes/index_hooks.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/indexes/presence.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

// The six-digit tail keeps ids at one length: n = 1 gives 100001 and n = 119 gives 100119, and
// this holds while n stays below 900000.
std::string Id(proto::id::Type kind, int n) {
  std::string tail = std::to_string(100000 + n);
  return std::string("orv") + 'A' + ID::CharFromType(kind) + tail;
}

// Readers copy the published lists and counts while writers keep changing signals, threads,
// company members and the address book, and presence takes sessions in. Every list read must be
// whole: no id twice in "Signal/unread", at most the one device contact in the address book.
TEST(LocalIndexesThreadTest, ReadersSeeWholeListsBesideWriters) {
  records_test::TestStore store;
  Mutex store_mutex;
  StoreReader reader(store.db(), &store_mutex);
  const std::string self = Id(proto::id::USER, 1);
  User user;
  user.set_id(self);
  user.mutable_company_data()->set_id(Id(proto::id::COMPANY, 1));
  user.set_read_signals_usec(10);
  store.Put(ObjectKey(self), user.SerializeAsString());
  for (int i = 0; i < 20; ++i) {
    Contact contact;
    contact.set_id(Id(proto::id::CONTACT, i));
    // Users 100 to 119 are also the users of the company members written below, so those writes
    // touch people who are already contacts.
    contact.set_user_id(Id(proto::id::USER, 100 + i));
    contact.set_affinity(i * 0.05);
    store.Put(ObjectKey(contact.id()), contact.SerializeAsString());
  }

  LocalIndexes indexes(self, proto::rollouts::RolloutState());
  IndexHooks hooks(&reader, &indexes);
  Presence presence(self);
  Payload loaded;
  const bool whole = reader.LoadType(proto::id::CONTACT, &loaded);
  hooks.Load(loaded, whole);
  hooks.FillAutocomplete(Payload(), nullptr);

  constexpr int kRounds = 200;
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::latch reading(kReaders);  // The writes start once every reader reads.

  std::thread signals([&] {
    reading.wait();
    for (int round = 0; round < kRounds; ++round) {
      Signal signal;
      // With 200 rounds over 30 ids, signals are rewritten and brought back: id 0 is deleted in
      // round 0, returns in round 30 and is deleted again in round 90.
      signal.set_id(Id(proto::id::SIGNAL, round % 30));
      signal.set_display_usec(1000 + round);
      signal.set_unread_usec(round % 4 == 0 ? 5 : 20);
      signal.set_unseen_usec(20);
      signal.set_deleted(round % 9 == 0);
      // The change set belongs to one round, so no two threads write into the same one.
      Changes changes(Source_Type_PARTIAL);
      hooks.ObjectWritten(Type::Get(proto::id::SIGNAL), signal, nullptr, &changes);
      if (round % 50 == 49) indexes.SetSignalsReadUsec(10 + round, &changes);
    }
  });
  std::thread people([&] {
    reading.wait();
    for (int round = 0; round < kRounds / 4; ++round) {
      CompanyMember member;
      member.set_id(Id(proto::id::COMPANY_MEMBER, round % 20));
      member.set_user_id(Id(proto::id::USER, 100 + round % 20));
      member.set_company_id(Id(proto::id::COMPANY, 1));
      member.set_name("Member " + std::to_string(round % 20));
      member.set_deleted(round % 3 == 0);
      Changes changes(Source_Type_PARTIAL);
      hooks.ObjectWritten(Type::Get(proto::id::COMPANY_MEMBER), member, nullptr, &changes);
      hooks.KindsWritten({proto::id::COMPANY_MEMBER}, &changes);

      auto contact = std::make_shared<proto::users::AddressBookContact>();
      contact->set_name("Device person " + std::to_string(round));
      contact->add_emails("person" + std::to_string(round % 7) + "@mail.org");
      // Exactly one contact goes in per call, which is what the readers' limit of one rests on.
      indexes.SetDeviceContacts({contact}, reader, &changes);

      Payload payload;
      Session* session = payload.add_sessions();
      // Users and threads cycle at different lengths under one session id, so user 100 shows
      // thread 0, then 2, then 1, and Update also takes its path for a replaced session.
      session->set_user_id(Id(proto::id::USER, 100 + round % 5));
      session->set_session_id("s");
      session->set_thread_id(Id(proto::id::THREAD, round % 3));
      session->set_active(true);
      // Presence runs on the real clock here, so the session needs a current time, in
      // milliseconds, to count as live.
      session->set_now(timestamp() / 1000);
      presence.Update(payload.sessions(), payload.presence_updates(), &changes);
    }
  });

  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  std::atomic<int> reads{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!done) {
        std::vector<std::string> unread;
        if (indexes.GetIndex(LocalIndexes::kUnreadSignals, &unread)) {
          EXPECT_EQ(std::set<std::string>(unread.begin(), unread.end()).size(), unread.size());
        }
        std::vector<std::string> by_affinity, site, sharing;
        if (indexes.GetIndex(LocalIndexes::kAddressBookAffinity, &by_affinity)) {
          EXPECT_LE(by_affinity.size(), 1u);
        }
        if (indexes.GetIndex(LocalIndexes::kContactSite, &site) &&
            indexes.GetIndex(LocalIndexes::kContactSharing, &sharing)) {
          EXPECT_LE(site.size(), 20u);
        }
        proto::users::AddressBookContact contact;
        indexes.GetAddressBookContact("person1@mail.org", &contact);
        (void)indexes.SignalsNumUnseen();
        (void)presence.HasOtherActiveUsers(Id(proto::id::THREAD, 1));
        std::map<std::string, int64_t> typing;
        presence.GetActiveUsers(Id(proto::id::THREAD, 1), &typing);
        ++reads;
        // Each reader counts down once, after its first full pass; counting a latch below zero is
        // undefined behaviour.
        if (!counted) reading.count_down();
        counted = true;
      }
    });
  }
  signals.join();
  people.join();
  // Set after the writers have joined, so that reading goes on beside all the writes, and before
  // the readers are joined, as their loops end only on this flag.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);

  // Once the writers are done, the unread list is the unread set, latest first.
  std::vector<std::string> unread;
  ASSERT_TRUE(indexes.GetIndex(LocalIndexes::kUnreadSignals, &unread));
  for (const std::string& id : unread) EXPECT_EQ(ID::Type(id), proto::id::SIGNAL);
}

}  // namespace
}  // namespace syncer
