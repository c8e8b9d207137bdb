#include "syncer/app/sync/pending_parcels_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "proto/api.pb.h"
#include "proto/elements-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/elements/element_resource_store.h"
#include "syncer/app/sync/loop_test_support.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using loop_test::At;
using loop_test::Seconds;

std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

ElementResourceManifest Manifest(const std::vector<std::string>& hashes) {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(3);
  for (const std::string& hash : hashes) {
    proto::elements::StaticResource* file = manifest.add_js_files();
    file->set_name(hash + ".js");
    file->set_hash(hash);
  }
  return manifest;
}

class PendingParcelsLoopTest : public ::testing::Test {
 protected:
  PendingParcelsLoopTest() {
    fs::create_directories(root_);
    // The content network serves every hash but those in `unreachable_`.
    api_.download_cdn = [this](const std::string& hash, const std::string& path) {
      Lock lock(&mutex_);
      downloads_.push_back(hash);
      if (unreachable_.count(hash) != 0) return false;
      std::ofstream(path) << hash;
      return true;
    };
  }
  ~PendingParcelsLoopTest() override {
    loop_.Stop();
    fs::remove_all(root_);
  }

  // Announces a manifest as a server answer does; it waits in the pending parcels.
  void Announce(const std::string& key, const std::string& data) {
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(key);
    parcel.set_version("1");
    parcel.set_data(data);
    proto::api::SyncerResponse response;
    *response.mutable_payloads()->add_parcels() = parcel;
    Changes changes(Source::GET_PARCELS);
    ASSERT_TRUE(store_.database()->ApplySyncerResponse(response, &changes, Source::GET_PARCELS));
  }

  size_t Pending() {
    std::vector<Parcel> parcels;
    store_.database()->ReadPendingParcels(&parcels);
    return parcels.size();
  }

  std::vector<std::string> downloads() {
    Lock lock(&mutex_);
    return downloads_;
  }

  const fs::path root_ = fs::temp_directory_path() / ("orva-pending-" + ID::RandomHex128());
  testing::FakeClock clock_{loop_test::kStart};
  testing::StandInService service_;
  loop_test::TestAPI api_{&service_};
  loop_test::TestStore store_;
  loop_test::RecordingDelegate delegate_;
  ElementResourceStore resources_{store_.database(), (root_ / "res").string()};
  PendingParcelsLoop loop_{&api_, store_.database(), &delegate_, &resources_, &clock_};
  Mutex mutex_;
  std::vector<std::string> downloads_;  // Guarded by mutex_.
  std::set<std::string> unreachable_;   // Guarded by mutex_.
};

TEST_F(PendingParcelsLoopTest, StoresAManifestOnceEveryFileIsThereAndFetchesOnlyTheMissingOnes) {
  // The unsafe hash comes from the server and would name a file outside the folder.
  Announce("cfg", Manifest({"h1", "h2", "h3", "../../escape"}).SerializeAsString());
  {
    Lock lock(&mutex_);
    unreachable_.insert("h2");
  }
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(Pending(), 1u);
  EXPECT_TRUE(delegate_.applied().empty());

  {
    Lock lock(&mutex_);
    unreachable_.clear();
  }
  clock_.Advance(Seconds(60));
  clock_.AwaitWaiterUntil(At(120));  // Stored, and the pass after it finds nothing.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"h1", "h2", "h3", "h2"}));
  EXPECT_EQ(Pending(), 0u);
  ASSERT_EQ(delegate_.applied().size(), 1u);
  EXPECT_EQ(delegate_.applied()[0].data.parcels_size(), 1);
  std::string path;
  EXPECT_TRUE(resources_.GetLocalResourcePath("cfg", "3", "h2.js", &path));
  EXPECT_FALSE(resources_.GetLocalResourcePath("cfg", "3", "../../escape.js", &path));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(PendingParcelsLoopTest, StoresAnOldTextManifestInBinary) {
  std::string text;
  ASSERT_TRUE(Manifest({"h1"}).SerializePartialToPbLiteString(&text));
  Announce("cfg", text);
  Log()->Clear();
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));
  EXPECT_TRUE(
      Log()->Contains("Found pending parcel key: cfg with PbLite data; attempting to "
                      "reserialize"));
  Parcel stored;
  ASSERT_TRUE(store_.database()->ReadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, "cfg", &stored));
  ElementResourceManifest manifest;
  ASSERT_TRUE(manifest.ParseFromString(stored.data()));
  EXPECT_EQ(manifest.js_files(0).hash(), "h1");
}

// A full disk used to make the loop store the manifest again at once, and again.
TEST_F(PendingParcelsLoopTest, WaitsAMinuteAfterTheDiskRefusedTheManifest) {
  Announce("cfg", Manifest({}).SerializeAsString());
  ASSERT_TRUE(resources_.Initialize());
  store_.FailWrites(true);
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));
  EXPECT_EQ(Pending(), 1u);
}

// A parcel of a kind the loop cannot finish is reported on every pass and stays; it does not hold
// up the others.
TEST_F(PendingParcelsLoopTest, KeepsAndReportsAPendingParcelOfAnUnexpectedType) {
  Parcel thumbnail;
  thumbnail.set_type(Parcel::THUMBNAIL);
  thumbnail.set_key("docAAAAAAAA");
  thumbnail.set_version("1");
  thumbnail.set_data("image");
  ASSERT_TRUE(store_.database()
                  ->storage()
                  ->db()
                  ->Put(db::WriteOptions(), ParcelPendingKey(Parcel::THUMBNAIL, "docAAAAAAAA"),
                        thumbnail.SerializeAsString())
                  .ok());
  Announce("cfg", Manifest({}).SerializeAsString());
  Log()->Clear();
  const std::string report = "Found pending parcel of unexpected type: 0 key: docAAAAAAAA";
  auto reports = [&] {
    const std::vector<std::string> texts = Log()->texts();
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.find(report) != std::string::npos;
    });
  };
  ASSERT_TRUE(loop_.Start());
  ASSERT_TRUE(loop_.ScheduleNow());
  clock_.AwaitWaiterUntil(At(60));
  EXPECT_EQ(reports(), 1);
  EXPECT_EQ(delegate_.applied().size(), 1u);  // The manifest.

  clock_.Advance(Seconds(60));
  clock_.AwaitWaiterUntil(At(120));
  EXPECT_EQ(reports(), 2);
  std::vector<Parcel> pending;
  ASSERT_EQ(store_.database()->ReadPendingParcels(&pending), ReadResult::kFound);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].type(), Parcel::THUMBNAIL);
}

// Without a usable resource folder a pass touches nothing and asks for no next run.
TEST_F(PendingParcelsLoopTest, DoesNothingWhileTheResourceStoreCannotBeInitialised) {
  Announce("cfg", Manifest({"h1"}).SerializeAsString());
  loop_test::WatchedClock loop_clock(&clock_);
  // The folder's parent does not exist, and the store makes only the folder itself.
  ElementResourceStore unusable(store_.database(), (root_ / "missing" / "res").string());
  PendingParcelsLoop loop(&api_, store_.database(), &delegate_, &unusable, &loop_clock);
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.ScheduleNow());
  loop_clock.AwaitReads(1);
  // Reaches the loop once the pass has begun: a run the pass asked for would come sooner.
  loop.ScheduleAgain(120);
  clock_.AwaitWaiters(1);
  loop.Stop();
  EXPECT_EQ(loop_clock.deadlines(), std::vector<int64_t>{At(120)});
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(delegate_.applied().empty());
  EXPECT_EQ(Pending(), 1u);
}

}  // namespace
}  // namespace syncer
