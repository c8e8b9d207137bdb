#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proto/api.pb.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/checksum/checksum_test_util.h"

namespace syncer {
namespace {

using checksum_test::ChecksumStore;
using checksum_test::kOtherThreadId;
using checksum_test::kThreadId;
using checksum_test::MakeThread;

// The markers of a group are written back whole. A fold of that group committed by a store write
// while the update runs must survive it: the update waits for the store's lock.
TEST(ChecksumThreadTest, GroupMarkersWaitForTheStoresWrite) {
  ChecksumStore s;
  proto::api::RootData update;
  update.set_root_id(kThreadId);
  update.add_root_metadata()->set_modality(1);
  update.add_group_data()->set_id_type(proto::id::THREAD);
  update.mutable_group_data(0)->set_checksum_marker_sequence(5);

  std::promise<void> started;
  bool updated = false;
  std::thread marker_thread;
  {
    Lock store_write(s.lock());
    marker_thread = std::thread([&] {
      started.set_value();
      updated = s.checksum().UpdateGroupMarkers(update, nullptr, s.lock());
    });
    started.get_future().wait();
    s.Commit(MakeThread(kThreadId, 0x77, 3));
  }
  marker_thread.join();

  ASSERT_TRUE(updated);
  const auto group = s.Value(ChecksumGroupKey(kThreadId, proto::id::THREAD));
  EXPECT_EQ(group->hash(), 0x77u);
  EXPECT_EQ(group->sequence(), 3);
  EXPECT_EQ(group->checksum_marker_sequence(), 5);
  EXPECT_TRUE(s.Verify());
}

// A promotion deletes the fresh markers it read. A fold that commits while the promotion runs
// must not lose its marker to that delete: the promotion waits for the store's lock, and then
// sees the fold's marker too.
TEST(ChecksumThreadTest, PromotionWaitsForTheStoresWrite) {
  ChecksumStore s;
  s.Commit(MakeThread(kThreadId, 0x1, 1));

  std::promise<void> started;
  bool promoted = false;
  std::thread promotion;
  {
    Lock store_write(s.lock());
    promotion = std::thread([&] {
      started.set_value();
      promoted = s.checksum().PromoteFreshRoots(nullptr, s.lock());
    });
    started.get_future().wait();
    s.Commit(MakeThread(kOtherThreadId, 0x2, 1));
  }
  promotion.join();

  ASSERT_TRUE(promoted);
  for (const char* root : {kThreadId, kOtherThreadId}) {
    EXPECT_FALSE(s.Has(ChecksumFreshKey(root))) << root;
    EXPECT_TRUE(s.Has(ChecksumSafeKey(root))) << root;
    EXPECT_TRUE(s.checksum().IsRootIdChecksummed(root)) << root;
  }
}

}  // namespace
}  // namespace syncer
