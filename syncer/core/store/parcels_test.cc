#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/storage_test_util.h"
#include "testing/fault_env.h"

namespace syncer {
namespace {

using store_test::TestStorage;

// A type value that has no version order: every parcel operation ignores it.
const auto kUnorderedType = static_cast<Parcel_Type>(1);

Parcel MakeParcel(Parcel_Type type, const std::string& key, const std::string& version,
                  const std::string& data) {
  Parcel parcel;
  parcel.set_type(type);
  parcel.set_key(key);
  parcel.set_version(version);
  parcel.set_data(data);
  return parcel;
}

// The version and data of the record under `key`, if there is one.
std::optional<Parcel> Record(TestStorage& t, const std::string& key) {
  const auto records = t.Dump(key);
  const auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  Parcel parcel;
  parcel.ParsePartialFromString(it->second);
  return parcel;
}

TEST(ParcelsTest, SaveParcelStoresOnlyTheDownloadOfThePendingVersion) {
  const struct {
    const char* pending;  // null: none
    const char* stored;   // null: none
    const char* saved;
    bool result;
    const char* stored_after;  // the data record's version afterwards; null: none
    bool pending_after;
  } kCases[] = {
      {"6", nullptr, "5", false, nullptr, true},  // a stale download
      {nullptr, nullptr, "6", false, nullptr, false},
      {"6", nullptr, "6", true, "6", false},
      {"6", "5", "6", true, "6", false},
      {"6", "6", "6", true, "6", false},  // only the pending record goes
      {"6", "10", "6", true, "10", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pending ? c.pending : "-") + " " + (c.stored ? c.stored : "-") +
                 " " + c.saved);
    TestStorage t;
    const Parcel_Type type = Parcel::ELEMENT_RESOURCE_MANIFEST;
    if (c.pending != nullptr) {
      t.db().Put(ParcelPendingKey(type, "app"),
                 MakeParcel(type, "app", c.pending, "pending").SerializeAsString());
    }
    if (c.stored != nullptr) {
      t.db().Put(ParcelKey(type, "app"),
                 MakeParcel(type, "app", c.stored, "stored").SerializeAsString());
    }
    Changes changes(Source::FINALIZE_PARCELS);
    EXPECT_EQ(t.storage().SaveParcel(MakeParcel(type, "app", c.saved, "downloaded"), &changes),
              c.result);
    const std::optional<Parcel> stored = Record(t, ParcelKey(type, "app"));
    EXPECT_EQ(stored.has_value(), c.stored_after != nullptr);
    if (stored && c.stored_after) EXPECT_EQ(stored->version(), c.stored_after);
    const bool replaced = stored && stored->data() == "downloaded";
    EXPECT_EQ(replaced, changes.data().parcels_size() == 1) << "a new data record is reported";
    EXPECT_EQ(Record(t, ParcelPendingKey(type, "app")).has_value(), c.pending_after);
  }

  TestStorage t;
  EXPECT_FALSE(t.storage().SaveParcel(MakeParcel(kUnorderedType, "k", "1", "d"), nullptr));
  // A failed commit changes nothing and is reported.
  const Parcel pending = MakeParcel(Parcel::THUMBNAIL, "doc", "3", "png");
  t.db().Put(ParcelPendingKey(Parcel::THUMBNAIL, "doc"), pending.SerializeAsString());
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  Changes changes(Source::FINALIZE_PARCELS);
  EXPECT_FALSE(t.storage().SaveParcel(pending, &changes));
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_EQ(t.delegate().metrics, std::vector<std::string>{"leveldb_write_error:message"});
}

TEST(ParcelsTest, MigrationTurnsTextManifestsIntoBinaryAndDropsUnreadableOnes) {
  TestStorage t;
  const Parcel_Type type = Parcel::ELEMENT_RESOURCE_MANIFEST;
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(5);
  manifest.add_resource_domains("example.test");
  std::string text;
  ASSERT_TRUE(manifest.SerializePartialToPbLiteString(&text));
  const std::string binary = manifest.SerializeAsString();
  t.db().Put(ParcelPendingKey(type, "text"),
             MakeParcel(type, "text", "1", text).SerializeAsString());
  t.db().Put(ParcelKey(type, "stored"), MakeParcel(type, "stored", "1", text).SerializeAsString());
  // Already binary, which is no PbLite text: deleted.
  t.db().Put(ParcelPendingKey(type, "binary"),
             MakeParcel(type, "binary", "1", binary).SerializeAsString());
  // Other types are left alone.
  const std::string thumbnail = MakeParcel(Parcel::THUMBNAIL, "doc", "1", text).SerializeAsString();
  t.db().Put(ParcelPendingKey(Parcel::THUMBNAIL, "doc"), thumbnail);

  records_test::LogCapture log;
  EXPECT_TRUE(t.storage().MigrateResourceParcels());
  for (const std::string& key : {ParcelPendingKey(type, "text"), ParcelKey(type, "stored")}) {
    const std::optional<Parcel> migrated = Record(t, key);
    ASSERT_TRUE(migrated.has_value()) << key;
    EXPECT_EQ(migrated->data(), binary) << key;
    EXPECT_EQ(migrated->version(), "1") << key;
  }
  EXPECT_FALSE(Record(t, ParcelPendingKey(type, "binary")).has_value());
  EXPECT_EQ(t.Dump(ParcelPendingKey(Parcel::THUMBNAIL, "doc")).begin()->second, thumbnail);
  EXPECT_EQ(log.Lines(LogMessage::ERROR),
            std::vector<std::string>{"Failed to deserialize resource manifest parcel (binary) "
                                     "when migrating; deleting parcel"});

  const auto before = t.Dump("");
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  EXPECT_FALSE(t.storage().MigrateResourceParcels());
  t.db().env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  EXPECT_EQ(t.Dump(""), before);
  EXPECT_EQ(t.delegate().metrics, std::vector<std::string>{"leveldb_write_error:message"});
}

// Manifests that could not all be read are not migrated in part: the upgrade's marker follows a
// whole migration, and a later one would take the migrated ones for text it cannot parse.
TEST(ParcelsTest, MigrationWhoseReadFailedChangesNothing) {
  TestStorage t;
  const Parcel_Type type = Parcel::ELEMENT_RESOURCE_MANIFEST;
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(5);
  // Large enough to end its block, so that the next manifest lies in a block of its own.
  manifest.set_serialized_config_params(std::string(5000, 'p'));
  std::string text;
  ASSERT_TRUE(manifest.SerializePartialToPbLiteString(&text));
  for (const char* key : {"a", "b"}) {
    t.db().Put(ParcelKey(type, key), MakeParcel(type, key, "1", text).SerializeAsString());
  }
  // And a pending parcel of another kind, which the migration leaves alone, in a block after.
  t.db().Put(ParcelPendingKey(Parcel::THUMBNAIL, "doc"),
             MakeParcel(Parcel::THUMBNAIL, "doc", "1", text).SerializeAsString());
  const auto before = t.Dump("");
  // Read from its table, and from no block that an earlier read cached.
  t.Reopen();
  t.db().env()->SetReadFaultAtKey(ParcelKey(type, "b"), 1 << 20);
  EXPECT_FALSE(t.storage().MigrateResourceParcels());
  EXPECT_GT(t.db().env()->ReadFaultsAtKey(), 0);
  t.db().env()->SetReadFaultAtKey("", 0);
  EXPECT_EQ(t.Dump(""), before);
  EXPECT_TRUE(t.storage().MigrateResourceParcels());
  EXPECT_EQ(Record(t, ParcelKey(type, "b"))->data(), manifest.SerializeAsString());
}

TEST(ParcelsTest, DownloadsAreRequestedUnlessTheStoredDataIsAsNew) {
  const struct {
    const char* stored;  // the data record's version; null: none
    const char* requested;
    bool written;
  } kCases[] = {
      {nullptr, "0", true}, {"10", "0", false}, {"10", "9", false},
      {"10", "10", false},  {"10", "11", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "-") + " " + c.requested);
    TestStorage t;
    if (c.stored != nullptr) {
      Parcel stored = MakeParcel(Parcel::THUMBNAIL, "doc", c.stored, "png");
      stored.set_hash(77);
      t.db().Put(ParcelKey(Parcel::THUMBNAIL, "doc"), stored.SerializeAsString());
    }
    const std::set<ParcelRef> parcels = {{Parcel::THUMBNAIL, "doc"}, {kUnorderedType, "doc"}};
    EXPECT_TRUE(t.storage().RequestParcelDownloads(parcels, c.requested));
    google::protobuf::RepeatedPtrField<Parcel> downloads;
    EXPECT_EQ(t.storage().ReadParcelDownloads(&downloads) == ReadResult::kFound, c.written);
    EXPECT_EQ(t.delegate().parcels_added, c.written ? 1 : 0);
    if (!c.written) continue;
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_EQ(downloads[0].key(), "doc");
    EXPECT_EQ(downloads[0].version(), c.requested);
    EXPECT_FALSE(downloads[0].has_data());
    // A request for a stored parcel carries the stored hash.
    EXPECT_EQ(downloads[0].has_hash(), c.stored != nullptr);
    if (c.stored != nullptr) EXPECT_EQ(downloads[0].hash(), 77u);
  }
}

syncer::Document MakeDocument(const std::string& id, int64_t updated_usec) {
  syncer::Document document;
  document.set_id(id);
  document.set_thread_id(ID::NewId(proto::id::THREAD, ""));
  document.set_updated_usec(updated_usec);
  document.set_sequence(1);
  document.set_part_checksum(updated_usec);
  return document;
}

// The stored thumbnail requests as (key, version), in key order.
std::vector<std::pair<std::string, std::string>> Requests(TestStorage& t) {
  google::protobuf::RepeatedPtrField<Parcel> downloads;
  t.storage().ReadParcelDownloads(&downloads);
  std::vector<std::pair<std::string, std::string>> requests;
  for (const Parcel& parcel : downloads) requests.emplace_back(parcel.key(), parcel.version());
  return requests;
}

TEST(ParcelsTest, EnablingThumbnailsRequestsOneForEveryStoredDocument) {
  TestStorage t;
  const std::string plain = ID::NewId(proto::id::DOCUMENT, "");
  const std::string shown = ID::NewId(proto::id::DOCUMENT, "");
  syncer::Document deleted = MakeDocument(ID::NewId(proto::id::DOCUMENT, ""), 30);
  deleted.set_deleted(true);
  syncer::Document temporary = MakeDocument(ID::NewTempId(proto::id::DOCUMENT), 40);
  temporary.add_dirty(syncer::Document::kTitleFieldNumber);
  const syncer::Document first = MakeDocument(plain, 10);
  const syncer::Document second = MakeDocument(shown, 20);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write({&first, &second, &deleted, &temporary}, &changes));
  // Not yet enabled: no document write touches the parcel records.
  EXPECT_TRUE(t.Dump("parcel/").empty());

  // The second one's thumbnail is stored at its version already.
  t.db().Put(ParcelKey(Parcel::THUMBNAIL, shown),
             MakeParcel(Parcel::THUMBNAIL, shown, "20", "png").SerializeAsString());
  t.storage().set_parcels_enabled(true);
  Changes partial(Source::PARTIAL);
  EXPECT_TRUE(t.storage().RequestParcelsForType(&partial));
  EXPECT_EQ(Requests(t), (std::vector<std::pair<std::string, std::string>>{{plain, "10"}}));
  EXPECT_EQ(t.delegate().parcels_added, 1);
}

TEST(ParcelsTest, ADocumentsThumbnailFollowsItsVersions) {
  TestStorage t;
  t.storage().set_parcels_enabled(true);
  const std::string id = ID::NewId(proto::id::DOCUMENT, "");
  syncer::Document document = MakeDocument(id, 5);
  Changes changes(Source::LOCAL);
  ASSERT_TRUE(t.storage().Write(document, &changes));
  using Requested = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Requests(t), (Requested{{id, "5"}}));

  // The server delivers it; the write reports to nobody.
  Payload delivery;
  *delivery.add_parcels() = MakeParcel(Parcel::THUMBNAIL, id, "5", "png");
  ASSERT_TRUE(t.storage().WritePayload(delivery, nullptr));
  EXPECT_TRUE(Requests(t).empty());

  // A newer version dereferences the thumbnail and requests it again in one write: the data
  // stays until the new version is delivered.
  document.set_updated_usec(6);
  ASSERT_TRUE(t.storage().Write(document, &changes));
  EXPECT_EQ(Requests(t), (Requested{{id, "6"}}));
  Parcel stored;
  EXPECT_TRUE(t.storage().ReadParcel(Parcel::THUMBNAIL, &stored, id));

  // Deleted, it is dereferenced only: its data and requests go.
  document.set_deleted(true);
  ASSERT_TRUE(t.storage().Write(document, &changes));
  EXPECT_TRUE(t.Dump("parcel/").empty());
}

}  // namespace
}  // namespace syncer
