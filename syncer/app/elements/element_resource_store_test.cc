/*
 * Runs the store on a real temporary folder, with its manifests in an in-memory database whose
 * reads can be made to fail. A test saves manifests as serialized parcels, makes files by hand
 * under `<configuration id>-<hash>`, and then builds a store over both and asks it for paths and
 * hashes. What is left on the disk counts as much as the answers, since initialising may delete
 * files. The log is checked too: one capture serves the whole process, so tests clear it before
 * the step whose lines they look at.
 */
#include "syncer/app/elements/element_resource_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "proto/api.pb.h"
#include "proto/elements-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// The first call installs the capture and the static keeps it for the rest of the process. Lines
// of earlier tests therefore stay in it until Clear().
std::shared_ptr<testing::LogCapture> Log() {
  static const std::shared_ptr<testing::LogCapture> capture = testing::LogCapture::Install();
  return capture;
}

struct Resource {
  std::string name, hash;
};

// A manifest parcel's data: `js` as script files, `html` as the page.
std::string ManifestData(int64_t sequence, const std::vector<Resource>& js,
                         const std::string& html_name = "") {
  ElementResourceManifest manifest;
  // The sequence inside the data is what the store puts in front of a resource name, as in
  // "3:app.js". The tests pass the same number as the parcel's version, so the two agree.
  manifest.set_resources_sequence(sequence);
  for (const Resource& r : js) {
    proto::elements::StaticResource* file = manifest.add_js_files();
    file->set_name(r.name);
    file->set_hash(r.hash);
  }
  // The page gets a hash like any script, so a test can show that the store does not learn it as a
  // resource.
  if (!html_name.empty()) {
    manifest.mutable_html()->set_name(html_name);
    manifest.mutable_html()->set_hash("htmlhash");
  }
  return manifest.SerializeAsString();
}

class ElementResourceStoreTest : public ::testing::Test {
 protected:
  // Only the root is created here, because the store makes its own folder but not the parents. The
  // random part of the name keeps runs that happen at the same time apart. The body may use env_
  // and database_, as members are initialised before it runs.
  ElementResourceStoreTest()
      : root_(fs::temp_directory_path() / ("orva-elements-" + ID::RandomHex128())),
        directory_((root_ / "user.staticResources").string()) {
    fs::create_directories(root_);
    database_.set_env(env_.get());
    EXPECT_TRUE(database_.Open("user1", "/mem", settings::kProductionApiBaseUrl, false, true,
                               nullptr, nullptr));
  }
  ~ElementResourceStoreTest() override { fs::remove_all(root_); }

  // Stores a manifest as the pending-parcels loop leaves it: announced, then saved.
  void StoreManifest(const std::string& key, const std::string& version, const std::string& data) {
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(key);
    parcel.set_version(version);
    parcel.set_data(data);
    proto::api::SyncerResponse response;
    *response.mutable_payloads()->add_parcels() = parcel;
    Changes changes(Source::GET_PARCELS);
    // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on and fails at
    // its own checks.
    ASSERT_TRUE(database_.ApplySyncerResponse(response, &changes, Source::GET_PARCELS));
    ASSERT_TRUE(database_.SaveParcel(parcel, &changes));
  }

  // Makes the folder too if it is missing, so a file can be there before any store has been
  // initialised. The temporary stream is closed at the end of its statement, so the file is
  // complete on return.
  void MakeFile(const std::string& name) {
    fs::create_directories(directory_);
    std::ofstream(directory_ + "/" + name) << "content";
  }

  const fs::path root_;
  const std::string directory_;
  // Declared before database_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the environment is still there when the database goes.
  std::unique_ptr<testing::FaultInjectingEnv> env_ = testing::FaultInjectingEnv::InMemory();
  Database database_;
};

TEST_F(ElementResourceStoreTest, ServesAFileUnderTheVersionsThatNameIt) {
  StoreManifest("cfg", "3", ManifestData(3, {{"app.js", "h1"}, {"gone.js", "h2"}}, "index.html"));
  // The same name and hash under another configuration: it must not show up among the hashes of
  // "cfg", whose file is cfg-h1 and not cfg2-h1.
  StoreManifest("cfg2", "4", ManifestData(4, {{"app.js", "h1"}}));
  ElementResourceStore store(&database_, directory_);
  ASSERT_TRUE(store.Initialize());
  // The user's resources are the user's alone.
  EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all);
  ElementResourceStore::HashesById later;
  later["cfg"]["4:app.js"] = "h1";
  later["cfg"]["3:app.js"] = "other";  // A known key keeps its hash.
  store.MergeHashes(later);
  // Made after Initialize, yet found below: the lookup goes by what is on the disk when it is
  // called, not by a listing taken at the start.
  MakeFile("cfg-h1");

  ElementResourceStore::Hashes hashes;
  store.GetHashes("cfg", &hashes);
  EXPECT_EQ(hashes, (ElementResourceStore::Hashes{
                        {"3:app.js", "h1"}, {"3:gone.js", "h2"}, {"4:app.js", "h1"}}));
  const struct {
    std::string version, path;
    bool found;
    std::string logged_hash;
  } kCases[] = {
      {"3", "app.js", true, ""},      {"4", "app.js", true, ""},
      {"5", "app.js", false, ""},      // another version
      {"3", "index.html", false, ""},  // the page is not a resource
      {"3", "gone.js", false, "h2"},   // known, but its file is missing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version + ":" + c.path);
    // Cleared for each case, so that a line logged for the case before cannot satisfy this one.
    Log()->Clear();
    std::string path;
    EXPECT_EQ(store.GetLocalResourcePath("cfg", c.version, c.path, &path), c.found);
    if (c.found) {
      // Versions 3 and 4 both name h1, so "3:app.js" and "4:app.js" lead to one shared file.
      EXPECT_EQ(path, directory_ + "/cfg-h1");
    } else {
      EXPECT_TRUE(Log()->Contains("Element Resource(cfg v" + c.version +
                                  "): Unable to find file for path " + c.path +
                                  " with hash: " + c.logged_hash));
    }
  }
}

// A folder that an earlier version left open to others is closed when the store is made, before
// any resource is written; a missing one is not made until a resource needs it.
TEST_F(ElementResourceStoreTest, KeepsAnExistingFolderPrivateFromTheStart) {
  // The mask keeps the read, write and execute bits of owner, group and others, and leaves out
  // bits such as set-group-id that a parent folder may pass on.
  const auto mode = [&] { return fs::status(directory_).permissions() & fs::perms::all; };
  {
    ElementResourceStore store(&database_, directory_);
    EXPECT_FALSE(fs::exists(directory_));
  }
  fs::create_directories(directory_);
  fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Initialize is not called here: the constructor alone has to take the folder from rwxr-xr-x to
  // rwx------.
  ElementResourceStore store(&database_, directory_);
  EXPECT_EQ(mode(), fs::perms::owner_all);
}

TEST_F(ElementResourceStoreTest, InitializingDeletesTheFilesNoManifestNamesUnlessOneIsUnreadable) {
  StoreManifest("cfg", "1", ManifestData(1, {{"a.js", "kept"}}));
  MakeFile("cfg-kept");
  MakeFile("cfg-old");
  // No manifest names this folder either. Its removal fails and is logged, but that does not make
  // Initialize return false.
  fs::create_directories(directory_ + "/folder");
  {
    Log()->Clear();
    ElementResourceStore store(&database_, directory_);
    EXPECT_TRUE(store.Initialize());
    EXPECT_TRUE(fs::exists(directory_ + "/cfg-kept"));
    EXPECT_FALSE(fs::exists(directory_ + "/cfg-old"));
    EXPECT_TRUE(fs::exists(directory_ + "/folder"));
    EXPECT_TRUE(Log()->Contains("Could not remove: " + directory_ + "/folder"));
  }
  StoreManifest("bad", "1", "not a manifest");
  // The first store deleted this file, so it is made again for the second one.
  MakeFile("cfg-old");
  Log()->Clear();
  ElementResourceStore store(&database_, directory_);
  // False here means only that the manifests are not fully known. The unparsed one might name
  // cfg-old, so nothing is deleted, but the store still becomes ready, unlike after a failed read.
  EXPECT_FALSE(store.Initialize());
  EXPECT_TRUE(Log()->Contains("Encountered error when parsing parcel data for bad"));
  EXPECT_TRUE(fs::exists(directory_ + "/cfg-old"));
  // Ready all the same: what was read is served.
  std::string path;
  MakeFile("cfg-kept");
  EXPECT_TRUE(store.GetLocalResourcePath("cfg", "1", "a.js", &path));
}

// Manifests that could not all be read may name files that are still wanted: none is deleted,
// and the store is made ready once they are read.
TEST_F(ElementResourceStoreTest, DeletesNothingWhileAManifestCannotBeRead) {
  StoreManifest("cfg", "1", ManifestData(1, {{"a.js", "kept"}}));
  // Large enough to end its block, so that the next manifest lies in one of its own.
  ElementResourceManifest large;
  large.set_resources_sequence(1);
  large.set_serialized_config_params(std::string(5000, 'p'));
  StoreManifest("cfg1", "1", large.SerializeAsString());
  StoreManifest("cfg2", "1", ManifestData(1, {{"b.js", "two"}}));
  MakeFile("cfg-kept");
  MakeFile("cfg2-two");
  // Done before the fault is set, so that the compaction cannot run into it.
  database_.db()->CompactAll();
  const std::string unreadable = ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "cfg2");
  env_->SetReadFaultAtKey(unreadable, 1 << 20);
  ElementResourceStore store(&database_, directory_);
  EXPECT_FALSE(store.Initialize());
  // Shows that the fault was really met; without this, the false above could have another cause.
  EXPECT_GT(env_->ReadFaultsAtKey(), 0);
  env_->SetReadFaultAtKey("", 0);
  // The file at risk is the one named by the manifest that could not be read. Cleaning up with
  // only the hashes of "cfg" known would keep cfg-kept and delete cfg2-two.
  EXPECT_TRUE(fs::exists(directory_ + "/cfg2-two")) << "a file still named was deleted";

  // The same object tries again: a failed read left it unprepared, so this call reads all the
  // manifests afresh instead of returning the earlier result.
  EXPECT_TRUE(store.Initialize());
  EXPECT_TRUE(fs::exists(directory_ + "/cfg-kept"));
  EXPECT_TRUE(fs::exists(directory_ + "/cfg2-two"));
  std::string path;
  EXPECT_TRUE(store.GetLocalResourcePath("cfg2", "1", "b.js", &path));
}

TEST_F(ElementResourceStoreTest, AFolderThatCannotBeMadeFailsForGood) {
  const struct {
    std::string directory;
    bool logged;
  } kCases[] = {
      {"", false},
      {(root_ / "missing" / "user.staticResources").string(), true},  // parents are not made
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    Log()->Clear();
    ElementResourceStore store(&database_, c.directory);
    EXPECT_FALSE(store.Initialize());
    EXPECT_EQ(Log()->Contains("Couldn't create resource directory: " + c.directory), c.logged);
    Log()->Clear();
    std::string path;
    // A lookup normally logs an error when it finds nothing, but a store whose folder could not be
    // made stays silent.
    EXPECT_FALSE(store.GetLocalResourcePath("cfg", "1", "a.js", &path));
    EXPECT_TRUE(Log()->texts().empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// The id and the hash come from the server and become a file name in the folder.
TEST_F(ElementResourceStoreTest, LeavesOutNamesThatWouldLeaveTheFolder) {
  // A dot inside a hash is fine, as in "a.b"; only a hash that is "." or ".." as a whole is
  // refused. "%2e%2e" is refused because a URL would decode it to "..". In "c\x01g" the escape
  // ends before the g, which is no hex digit, so the id holds the control byte 1.
  const struct {
    std::string id, hash;
    bool safe;
  } kCases[] = {
      {"cfg", "abc123", true},
      {"cfg", "a.b", true},
      {"cfg", "../x", false},
      {"../cfg", "abc", false},
      {"cfg", "a\\b", false},
      {"c\\fg", "abc", false},
      {"cfg", ".", false},
      {"cfg", "..", false},
      {"cfg", "a?b", false},
      {"cfg", "a#b", false},
      {"cfg", "%2e%2e", false},
      {"cfg", std::string("a\nb"), false},
      {std::string("c\x01g"), "abc", false},
      {"cfg", "a\x7f", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSafeResourceName(c.id, c.hash), c.safe) << c.id << " " << c.hash;
  }

  // The unsafe hash costs only its own entry, and a.js of the same manifest is kept. With an
  // unsafe configuration id, as in the next manifest, every entry is left out.
  StoreManifest("cfg", "1", ManifestData(1, {{"evil.js", "../../outside"}, {"a.js", "good"}}));
  StoreManifest("../up", "1", ManifestData(1, {{"b.js", "good"}}));
  Log()->Clear();
  ElementResourceStore store(&database_, directory_);
  // Entries left out for their names do not count as an unread manifest, so the result is still
  // true.
  EXPECT_TRUE(store.Initialize());
  EXPECT_TRUE(Log()->Contains("Skipping element resource evil.js of cfg: unsafe file name"));
  ElementResourceStore::Hashes hashes;
  store.GetHashes("cfg", &hashes);
  EXPECT_EQ(hashes, (ElementResourceStore::Hashes{{"1:a.js", "good"}}));
  // `hashes` still holds the entry of "cfg" at this point, so finding it empty afterwards also
  // shows that GetHashes replaces the map rather than adding to it.
  store.GetHashes("../up", &hashes);
  EXPECT_TRUE(hashes.empty());
  std::string path;
  EXPECT_FALSE(store.GetLocalResourcePath("cfg", "1", "evil.js", &path));
}

}  // namespace
}  // namespace syncer
