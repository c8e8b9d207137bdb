/*
 * Compares the JavaScript text built for the interface, and the parcel data converted for it, with
 * exact expected strings. The tests fill protobuf messages, pass them to the stateless Editor
 * functions and check the result, first for the shape of the call, then for the match between the
 * plain and the base64 form. The last two tests go through tables of cases with damaged bytes and
 * capture the log anew for each case, so that an ERROR line too many fails as surely as one that
 * is absent.
 */
#include "syncer/core/records/editor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "proto/bridge.pb.h"
#include "proto/brightlane.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/records/test_util.h"

namespace syncer {
namespace {

// In PbLite a field stands at the array position of its number, so op, expected at position 1,
// follows one null, and a message with nothing set is an empty array.
TEST(EditorTest, WrapsMessagesInCallText) {
  std::string js;
  proto::bridge::ToJs empty_message;
  ASSERT_TRUE(Editor::GetJavaScript(empty_message, &js));
  EXPECT_EQ(js, "platform.native.bridge.handleMessage([])");

  proto::bridge::ToJs message;
  message.set_op(static_cast<proto::bridge::ToJs::Op>(70));
  // `js` still holds the first text here, so the equality below also shows that a build replaces
  // the string instead of appending to it.
  ASSERT_TRUE(Editor::GetJavaScript(message, &js));
  EXPECT_EQ(js, "platform.native.bridge.handleMessage([null,70])");

  proto::bridge::FromJsResponse exported;
  exported.mutable_export_to_file()->set_success(true);
  std::string nulls;
  // Position 0 belongs to no field, so a field numbered n comes after n nulls. Taking n from the
  // generated constant spares the test a hand-counted row of them.
  for (int i = 0; i < proto::bridge::FromJsResponse::kExportToFileFieldNumber; ++i)
    nulls += "null,";
  const struct {
    int request_id;
    // The temporary responses bound to this reference live as long as kCases, because brace
    // initialization of an aggregate extends their lifetime.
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

// The base64 form is encoded while the text is written, a buffer at a time: it must be the base64
// of the plain text for every length, across the buffer's ends included.
TEST(EditorTest, Base64CallTextIsTheBase64OfThePlainText) {
  proto::bridge::FromJsResponse answer;
  Payload* objects = answer.mutable_load_data()->mutable_objects();
  for (int i = 0; i < 3000; ++i) {
    Section* section = objects->add_sections();
    section->set_id("abcACsect" + std::to_string(i));
    // The letters run from none to six, and "é" adds two bytes, so the pieces of text differ in
    // length: i = 8 gives "ié" and i = 30 gives "eeé".
    section->mutable_content()->mutable_text()->set_text(std::string(i % 7, 'a' + i % 26) + "é");
  }
  proto::bridge::ToJs push;
  push.set_op(static_cast<proto::bridge::ToJs::Op>(70));
  for (int extra = 0; extra < 3; ++extra) {
    std::string plain;
    std::string base64;
    ASSERT_TRUE(Editor::GetJavaScript(9, answer, &plain));
    ASSERT_TRUE(Editor::GetBase64JavaScript(9, answer, &base64));
    EXPECT_GT(plain.size(), 100000u) << "spans many buffers";
    std::string decoded;
    ASSERT_TRUE(Base64Decode(base64, &decoded));
    EXPECT_EQ(decoded, plain) << extra;
    // Encodes `plain` in place, so the comparison with `decoded` has to come before it.
    modp_b64_encode(plain);
    EXPECT_EQ(base64, plain) << extra;

    ASSERT_TRUE(Editor::GetJavaScript(push, &plain));
    ASSERT_TRUE(Editor::GetBase64JavaScript(push, &base64));
    modp_b64_encode(plain);
    EXPECT_EQ(base64, plain) << extra;
    // One more byte of text each round: every remainder of a division by three comes up.
    objects->mutable_sections(0)->mutable_content()->mutable_text()->mutable_text()->append("b");
    // The first round builds `push` without an environment. This call creates it, so the second
    // round carries "c" and the third "cc".
    push.mutable_set_environment()->mutable_field_2()->append("c");
  }
}

// Text that is not UTF-8 goes out as U+FFFD, with one ERROR line that names the records by id and
// never holds their text; a lone surrogate half goes out as its escape, unlogged.
TEST(EditorTest, WritesEveryMessageWhateverBytesItHolds) {
  // The three UTF-8 bytes of U+FFFD.
  const std::string kR = "\xEF\xBF\xBD";
  proto::bridge::FromJsResponse answer;
  Message* message = answer.mutable_load_data()->mutable_objects()->add_messages();
  message->set_id("abcAmsg1");
  // 0xE9 opens a three-byte sequence, but the string ends there: one replacement.
  message->set_text("caf\xE9");
  Message* cut = answer.mutable_load_data()->mutable_objects()->add_messages();
  cut->set_id("abcAmsg2");
  // The first two bytes are a three-byte sequence cut short and count as one replacement, 0xFF as
  // another; with the one in abcAmsg1 that makes the 3 in the log line. The space after \x82 also
  // ends the hex escape, which would otherwise take in the "a".
  cut->set_text("\xE2\x82 and \xFF");
  proto::bridge::ToJs push;
  push.set_op(static_cast<proto::bridge::ToJs::Op>(70));
  // No record id goes with this string, so the log line is expected to name the message type
  // instead.
  push.mutable_set_environment()->set_field_2("\xff");
  proto::bridge::ToJs half;
  // These bytes are the three-byte form of 0xD83D, the first half of a surrogate pair: 0xD000 +
  // 0x800 + 0x3D.
  half.mutable_set_environment()->set_field_2("\xED\xA0\xBD");

  const struct {
    // A callable lets one table hold both overloads, answers with a request id and pushes without
    // one.
    std::function<bool(std::string*)> build;
    std::string contains;
    std::string logged;  // Empty: nothing is logged.
  } kCases[] = {
      {[&](std::string* js) { return Editor::GetJavaScript(7, answer, js); }, "\"caf" + kR + "\"",
       "Wrote 3 byte sequences that are not UTF-8 as U+FFFD in the answer to request 7, in "
       "abcAmsg1, abcAmsg2"},
      {[&](std::string* js) { return Editor::GetJavaScript(push, js); }, "\"" + kR + "\"",
       "Wrote 1 byte sequence that is not UTF-8 as U+FFFD in the push of operation 70, in "
       "proto.bridge.ToJs"},
      {[&](std::string* js) { return Editor::GetJavaScript(half, js); }, R"("\ud83d")", ""},
  };
  for (const auto& c : kCases) {
    records_test::LogCapture log;
    std::string js;
    ASSERT_TRUE(c.build(&js)) << c.contains;
    EXPECT_NE(js.find(c.contains), std::string::npos) << js;
    // The whole list of lines is compared, so the case with an empty `logged` requires that there
    // is no ERROR line.
    EXPECT_EQ(log.Lines(LogMessage::ERROR),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST(EditorTest, ConvertsBinaryParcelDataToPbLite) {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(5);
  proto::brightlane::RecordDescribe describe;
  describe.set_name("Deal");
  ElementResourceManifest damaged;
  damaged.set_min_api_version("\xff");
  ElementResourceManifest replaced;
  // Holds from the start what the writer should put in place of the 0xFF in `damaged`, so its text
  // serves as the expected text for that case.
  replaced.set_min_api_version("\xEF\xBF\xBD");
  std::string damaged_text;
  ASSERT_TRUE(replaced.SerializePartialToPbLiteString(&damaged_text));

  const struct {
    Parcel::Type type;
    // Empty data parses as a message with nothing set and becomes "[]". "\x0a\xff" does not parse:
    // 0x0A announces field 1 with a length, and 0xFF begins a length whose next byte is absent.
    // The text "[]" fails as binary too: "[" (0x5B) opens a group as field 11, and "]" (0x5D)
    // announces four bytes that do not follow.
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
      // A string that is not UTF-8 goes to the interface replaced, and is logged without it.
      {Parcel::ELEMENT_RESOURCE_MANIFEST, damaged.SerializeAsString(), true, damaged_text,
       "Wrote 1 byte sequence that is not UTF-8 as U+FFFD in the manifest of parcel k, in "
       "syncer.ElementResourceManifest"},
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
    // Presence is checked apart from the value, because data() is empty both for a cleared field
    // and for one set to "".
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
