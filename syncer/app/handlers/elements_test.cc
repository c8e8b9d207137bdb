// The element handlers over a real store and a resource folder on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proto/api.pb.h"
#include "proto/elements-common.pb.h"
#include "proto/handlers/elements.pb.h"
#include "syncer/app/elements/element_frame.h"
#include "syncer/app/elements/element_resource_store.h"
#include "syncer/app/handlers/handlers_test_support.h"

namespace syncer::handlers_test {
namespace {

namespace fs = std::filesystem;
using proto::handlers::DebugElementConfig_Request;
using proto::handlers::DebugElementConfig_Response;
using proto::handlers::GetElementFrame_Request;
using proto::handlers::GetElementFrame_Response;
using proto::handlers::GetElementResourceFilePath_Request;
using proto::handlers::GetElementResourceFilePath_Response;

// The manifest lists a single script, app.js. Its sequence is what the tests later meet as a
// version: 7 appears as "/7/" in a frame's resource URL, and 3 as the "3:" of the key "3:app.js".
ElementResourceManifest Manifest(int64_t sequence, const std::string& hash) {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(sequence);
  proto::elements::StaticResource* file = manifest.add_js_files();
  file->set_name("app.js");
  file->set_hash(hash);
  return manifest;
}

// Two sets of handlers work on one store here. The inherited handlers_ have no resource store,
// which is enough for building frames, while element_handlers_ also get resources_ and are reached
// through CallWithResources.
class ElementHandlersTest : public HandlersTest {
 protected:
  // The random part of the folder name keeps test runs from sharing files on disk.
  ElementHandlersTest()
      : root_(fs::temp_directory_path() / ("orva-element-handlers-" + ID::RandomHex128())),
        directory_((root_ / "user1.staticResources").string()) {
    // Only the parent folder is made here. Tests that write resource files call
    // resources_.Initialize() before they open a file under directory_.
    fs::create_directories(root_);
  }
  // A destructor's body runs before the members are destroyed, so the folder is deleted while
  // resources_ still exists.
  ~ElementHandlersTest() override { fs::remove_all(root_); }

  void PutConfig(const std::string& id) {
    ElementConfig config;
    config.set_id(id);
    Put(config);
  }

  // A manifest parcel as the server announces it; `saved` as the pending-parcels loop leaves it
  // once downloaded, else still waiting.
  void PutManifest(const std::string& id, const std::string& data, bool saved,
                   const std::string& version = "v1") {
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(id);
    parcel.set_version(version);
    parcel.set_data(data);
    proto::api::SyncerResponse response;
    *response.mutable_payloads()->add_parcels() = parcel;
    Changes changes(Source_Type_GET_PARCELS);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would go
    // on without the manifest.
    ASSERT_TRUE(database()->ApplySyncerResponse(response, &changes, Source_Type_GET_PARCELS));
    if (saved) ASSERT_TRUE(database()->SaveParcel(parcel, &changes));
  }

  // As Call, through the handlers that have the resource store.
  template <typename Request, typename Response>
  bool CallWithResources(proto::handlers::Handler handler, const Request& request,
                         Response* response) {
    // Request and response both pass through their PbLite text form, so this also covers the
    // dispatch by handler number. On failure the response stays as the caller made it.
    std::string text;
    EXPECT_TRUE(request.SerializePartialToPbLiteString(&text));
    std::string out;
    Changes changes(Source_Type_LOCAL);
    if (!element_handlers_.Call(handler, text, &out, &changes, true)) return false;
    EXPECT_TRUE(response->ParsePartialFromPbLiteString(out)) << out;
    return true;
  }

  // Members are initialized in the order of declaration, and each of these needs the one before:
  // root_ gives directory_, directory_ goes into resources_, and element_handlers_ take the
  // address of resources_. Reordering them would use a member before it is constructed.
  const fs::path root_;
  const std::string directory_;
  ElementResourceStore resources_{store_.database(), directory_};
  Handlers element_handlers_{store_.database(), nullptr,     nullptr, nullptr,
                             &metrics_,         &resources_, &clock_};
};

// Three ids each stop GetElementFrame at a different step: no_config at reading the config
// although its manifest is stored, no_manifest at reading the parcel, and bad_manifest at parsing
// it.
TEST_F(ElementHandlersTest, BuildsTheFrameOfAStoredElementOnly) {
  const std::string config_id = NewId(proto::id::ELEMENT_CONFIG);
  const std::string no_manifest = NewId(proto::id::ELEMENT_CONFIG);
  const std::string bad_manifest = NewId(proto::id::ELEMENT_CONFIG);
  const std::string no_config = NewId(proto::id::ELEMENT_CONFIG);
  const ElementResourceManifest manifest = Manifest(7, "h1");
  PutConfig(config_id);
  PutManifest(config_id, manifest.SerializeAsString(), true);
  PutConfig(no_manifest);
  PutConfig(bad_manifest);
  // The parcel is stored and found, but its data does not parse as a manifest.
  PutManifest(bad_manifest, "\xff\xff", true);
  PutManifest(no_config, manifest.SerializeAsString(), true);

  GetElementFrame_Request request;
  request.set_frame_type(GetElementFrame_Request::VIEW_FRAME);
  request.set_base_href("https://web.test");
  for (const std::string& id : {no_manifest, bad_manifest, no_config}) {
    request.set_element_config_id(id);
    GetElementFrame_Response response;
    EXPECT_FALSE(Call(proto::handlers::GET_ELEMENT_FRAME, request, &response)) << id;
  }
  // Comparing the whole list also proves that a missing config or manifest fails silently; only
  // the parse failure is logged.
  EXPECT_EQ(Logs()->texts(),
            std::vector<std::string>{"Could not parse the resource manifest of element config: " +
                                     bad_manifest});

  request.set_element_config_id(config_id);
  GetElementFrame_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_ELEMENT_FRAME, request, &response));
  // The expected frame comes from the same builder, so these comparisons check what the handler
  // passes on, not what a frame should look like. The search for the URL below is the one check
  // that does not depend on the builder.
  const ElementFrame expected =
      BuildElementFrame(request, manifest, ElementFrameVersion(clock_.NowMicros()));
  EXPECT_EQ(response.html(), expected.html);
  EXPECT_EQ(response.csp(), expected.csp);
  EXPECT_NE(response.html().find("/-/element/resource/" + config_id + "/7/"), std::string::npos);
}

// The version is the process's, not one user's: handlers of another user with another clock,
// and a later call, append the same one.
TEST_F(ElementHandlersTest, AppendsOneFrameVersionForTheWholeProcess) {
  const std::string config_id = NewId(proto::id::ELEMENT_CONFIG);
  PutConfig(config_id);
  PutManifest(config_id, Manifest(1, "h1").SerializeAsString(), true);
  GetElementFrame_Request request;
  request.set_element_config_id(config_id);
  request.set_frame_type(GetElementFrame_Request::CONTROLLER_FRAME);
  request.set_elements_js_url("https://cdn.test/el.js");
  // Cuts the script URL with its version out of the page, up to the closing single quote. The
  // handler is called directly so that either set of handlers can be passed in. The page has to
  // contain the URL, since substr throws when find returned npos.
  const auto script_url = [&](Handlers* handlers) {
    GetElementFrame_Response response;
    Changes changes(Source_Type_LOCAL);
    EXPECT_TRUE(handlers->GetElementFrame(request, &response, &changes));
    const size_t start = response.html().find("https://cdn.test/el.js?ver=");
    return response.html().substr(start, response.html().find('\'', start) - start);
  };
  const std::string first = script_url(&handlers_);
  // Something must follow "?ver=", or the comparisons below would also hold for a version that is
  // empty each time.
  ASSERT_GT(first.size(), std::string("https://cdn.test/el.js?ver=").size()) << first;
  // A version worked out from the time of each call would change after this day.
  clock_.Advance(std::chrono::hours(24));
  testing::FakeClock other_clock{kNow + 1'000'000};
  Handlers other_user{store_.database(), nullptr, nullptr,     nullptr,
                      &metrics_,         nullptr, &other_clock};
  EXPECT_EQ(script_url(&handlers_), first);
  EXPECT_EQ(script_url(&other_user), first);
}

// No ElementConfig is stored: this handler asks only the resource store, unlike GetElementFrame,
// which also needs the config record.
TEST_F(ElementHandlersTest, FindsTheFileOfAKnownResource) {
  const std::string config_id = NewId(proto::id::ELEMENT_CONFIG);
  PutManifest(config_id, Manifest(3, "h1").SerializeAsString(), true);
  ASSERT_TRUE(resources_.Initialize());
  // The file is named by config id and hash, not by "app.js". The temporary stream closes at the
  // end of the statement, so the content is on disk before the lookup.
  std::ofstream(directory_ + "/" + config_id + "-h1") << "script";
  // Version "3" is the manifest's sequence as text. The second case has a known name under the
  // wrong version, the third the right version with an unknown name, so both parts must match.
  const struct {
    std::string version, path;
    bool found;
  } kCases[] = {{"3", "app.js", true}, {"4", "app.js", false}, {"3", "other.js", false}};
  for (const auto& c : kCases) {
    GetElementResourceFilePath_Request request;
    request.set_element_config_id(config_id);
    request.set_version(c.version);
    request.set_path(c.path);
    GetElementResourceFilePath_Response response;
    EXPECT_EQ(
        CallWithResources(proto::handlers::GET_ELEMENT_RESOURCE_FILE_PATH, request, &response),
        c.found)
        << c.version << ":" << c.path;
    if (c.found) EXPECT_EQ(response.file_path(), directory_ + "/" + config_id + "-h1");
  }
  // Without a resource store nothing is found.
  GetElementResourceFilePath_Request request;
  // This is the request that succeeded in the first case, so only the missing store can make it
  // fail.
  request.set_element_config_id(config_id);
  request.set_version("3");
  request.set_path("app.js");
  GetElementResourceFilePath_Response response;
  Changes changes(Source_Type_LOCAL);
  EXPECT_FALSE(handlers_.GetElementResourceFilePath(request, &response, &changes));
}

TEST_F(ElementHandlersTest, ReportsWhatIsKnownOfAnElementsResources) {
  const std::string config_id = NewId(proto::id::ELEMENT_CONFIG);
  PutManifest(config_id, Manifest(3, "h1").SerializeAsString(), true);
  ASSERT_TRUE(resources_.Initialize());
  // This second manifest is left waiting, so the saved one with sequence 3 stays in place and the
  // answer has to show both.
  PutManifest(config_id, Manifest(4, "h2").SerializeAsString(), false, "v2");
  std::ofstream(directory_ + "/" + config_id + "-h1") << "script";
  // The call is expected to succeed for an id without any data too, as the handler reports what it
  // finds and does not fail on what is absent.
  const auto debug = [&](const std::string& id) {
    DebugElementConfig_Request request;
    request.set_element_config_id(id);
    DebugElementConfig_Response response;
    EXPECT_TRUE(CallWithResources(proto::handlers::DEBUG_ELEMENT_CONFIG, request, &response));
    return response;
  };

  const DebugElementConfig_Response unknown = debug(NewId(proto::id::ELEMENT_CONFIG));
  // The handler creates this field before it reads the store, so it is present with nothing set in
  // it, whereas the other fields appear only when there is something to put in them.
  EXPECT_TRUE(unknown.has_manifest_parcel());
  EXPECT_EQ(unknown.manifest_parcel().ByteSizeLong(), 0u);
  EXPECT_FALSE(unknown.has_manifest() || unknown.has_pending_manifest_parcel() ||
               unknown.has_pending_manifest());
  EXPECT_EQ(unknown.resource_hashes_size(), 0);

  const DebugElementConfig_Response known = debug(config_id);
  EXPECT_EQ(known.manifest_parcel().key(), config_id);
  // The raw bytes are dropped once parsed, since the manifest field next to the parcel carries the
  // same content.
  EXPECT_FALSE(known.manifest_parcel().has_data());
  EXPECT_EQ(known.manifest().resources_sequence(), 3);
  EXPECT_EQ(known.pending_manifest_parcel().key(), config_id);
  EXPECT_FALSE(known.pending_manifest_parcel().has_data());
  EXPECT_EQ(known.pending_manifest().resources_sequence(), 4);
  // Only the saved manifest has an entry; "h2" of the waiting one is not among the hashes.
  ASSERT_EQ(known.resource_hashes_size(), 1);
  EXPECT_EQ(known.resource_hashes(0).path(), "3:app.js");
  EXPECT_EQ(known.resource_hashes(0).hash(), "h1");
  EXPECT_TRUE(known.resource_hashes(0).file_exists());
}

}  // namespace
}  // namespace syncer::handlers_test
