#include "syncer/core/records/editor.h"

#include <gtest/gtest.h>

#include "proto/bridge.pb.h"
#include "proto/brightlane.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/records/test_util.h"

namespace syncer {
namespace {

TEST(EditorTest, WrapsMessagesInCallText) {
  std::string js;
  proto::bridge::ToJs empty_message;
  ASSERT_TRUE(Editor::GetJavaScript(empty_message, &js));
  EXPECT_EQ(js, "platform.native.bridge.handleMessage([])");

  proto::bridge::ToJs message;
  message.set_op(static_cast<proto::bridge::ToJs::Op>(70));
  ASSERT_TRUE(Editor::GetJavaScript(message, &js));
  EXPECT_EQ(js, "platform.native.bridge.handleMessage([null,70])");

  proto::bridge::FromJsResponse exported;
  exported.mutable_export_to_file()->set_success(true);
  std::string nulls;
  for (int i = 0; i < proto::bridge::FromJsResponse::kExportToFileFieldNumber; ++i)
    nulls += "null,";
  const struct {
    int request_id;
    const proto::bridge::FromJsResponse& response;
    std::string expected;
  } kCases[] = {
      {12, exported, "platform.native.bridge.invokeResponseCallback(12,[" + nulls + "[null,1]])"},
      {-3, proto::bridge::FromJsResponse(), "platform.native.bridge.invokeResponseCallback(-3,[])"},
      {0, proto::bridge::FromJsResponse(), "platform.native.bridge.invokeResponseCallback(0,[])"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(Editor::GetJavaScript(c.request_id, c.response, &js)) << c.request_id;
    EXPECT_EQ(js, c.expected);
  }
}

TEST(EditorTest, LeavesTheTextAloneWhenAStringCannotBeWritten) {
  proto::bridge::FromJsResponse response;
  response.mutable_import_file()->set_thread_id("\xff");
  proto::bridge::ToJs message;
  message.mutable_set_environment()->set_field_2("\xff");
  std::string js = "earlier";
  EXPECT_FALSE(Editor::GetJavaScript(message, &js));
  EXPECT_FALSE(Editor::GetJavaScript(7, response, &js));
  EXPECT_EQ(js, "earlier");
}

TEST(EditorTest, ConvertsBinaryParcelDataToPbLite) {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(5);
  proto::brightlane::RecordDescribe describe;
  describe.set_name("Deal");
  ElementResourceManifest unwritable;
  unwritable.set_min_api_version("\xff");

  const struct {
    Parcel::Type type;
    std::string data;
    bool has_data_after;
    std::string data_after;
    std::string logged;
  } kCases[] = {
      {Parcel::ELEMENT_RESOURCE_MANIFEST, manifest.SerializeAsString(), true,
       "[null,null,null,null,5]", ""},
      {Parcel::ELEMENT_RESOURCE_MANIFEST, "", true, "[]", ""},
      {Parcel::BRIGHTLANE_RECORD_DESCRIBE, describe.SerializeAsString(), true, "[null,\"Deal\"]",
       ""},
      {Parcel::ELEMENT_RESOURCE_MANIFEST, "\x0a\xff", false, "", "Could not parse manifest for k"},
      {Parcel::BRIGHTLANE_RECORD_DESCRIBE, "[]", false, "",
       "Could not parse record describe for k"},
      // A string that PbLite cannot write leaves no partial text behind.
      {Parcel::ELEMENT_RESOURCE_MANIFEST, unwritable.SerializeAsString(), false, "",
       "Could not write manifest as PbLite for k"},
      {Parcel::THUMBNAIL, "\x0a\xff", true, "\x0a\xff", ""},
      {static_cast<Parcel::Type>(9), "\x0a\xff", true, "\x0a\xff", ""},
  };
  for (const auto& c : kCases) {
    records_test::LogCapture log;
    Parcel parcel;
    parcel.set_type(c.type);
    parcel.set_key("k");
    parcel.set_data(c.data);
    Editor::ConvertParcelForJs(&parcel);
    EXPECT_EQ(parcel.has_data(), c.has_data_after) << c.type << " " << c.data;
    EXPECT_EQ(parcel.data(), c.data_after) << c.type;
    const auto errors = log.Lines(LogMessage::ERROR);
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << c.type;
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.logged});
    }
  }
}

}  // namespace
}  // namespace syncer
