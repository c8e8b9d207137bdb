// What the rest of the engine relies on from the schemas as a whole: every file registered, one
// request and response per handler, each bridge payload at its operation's number, and the PbLite
// text of the interface's messages exactly as the JavaScript side writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "proto/bridge.pb.h"
#include "proto/handlers/contacts.pb.h"
#include "proto/handlers/lookup.pb.h"
#include "proto/handlers/read_state.pb.h"
#include "proto/handlers/workgroups.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/parts.pb.h"
#include "proto/pblite/pblite_registry.h"

namespace {

using ::pblite::testing::FieldInfo;
using ::pblite::testing::FindMessage;
using ::pblite::testing::MessageInfo;
using ::pblite::testing::RegisteredMessages;

// Each entry must match, letter for letter, the file name that the generated code registers, since
// the lookup is by exact name. Generated code registers itself during static initialization, so a
// file that isn't linked into the binary isn't found either.
TEST(SchemasTest, EveryFullRuntimeFileIsInTheGeneratedPool) {
  const char* const kFiles[] = {"js_gen.proto",
                                "affinity.proto",
                                "clientperf.proto",
                                "crypto-common.proto",
                                "feedback.proto",
                                "files.proto",
                                "folders-common.proto",
                                "handlers_enum.proto",
                                "http-common.proto",
                                "localization.proto",
                                "user_requests-common.proto",
                                "access.proto",
                                "id.proto",
                                "formula.proto",
                                "navigation.proto",
                                "ranking_feature.proto",
                                "experiment-common.proto",
                                "metrics.proto",
                                "elements-common.proto",
                                "brightlane.proto",
                                "section.proto",
                                "rollouts.proto",
                                "sidebar.proto",
                                "teams-common.proto",
                                "threads-common.proto",
                                "fragments.proto",
                                "search_feedback.proto",
                                "users-common.proto",
                                "syncer.proto",
                                "api.proto"};
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* file : kFiles) EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  // Goes past file names to a message nested two levels deep, whose full name joins package and
  // enclosing messages with dots.
  EXPECT_NE(pool->FindMessageTypeByName("syncer.LoadData.Request.BulkLoad"), nullptr);
}

// UPDATE_INBOX -> UpdateInbox.
std::string CamelCase(const std::string& name) {
  // An underscore is dropped and raises the next character; the rest are lowered, so
  // MARK_ROOT_IDS_CHECKSUMMED gives MarkRootIdsChecksummed. Digits pass through unchanged. Message
  // names must follow this exact pattern to be found from the handler enum.
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
    upper = false;
  }
  return out;
}

TEST(SchemasTest, EveryHandlerHasItsRequestAndResponse) {
  const auto* handlers = proto::handlers::Handler_descriptor();
  // Fatal on a mismatch, because the class total at the end of this test is worked out from 120
  // handlers.
  ASSERT_EQ(handlers->value_count(), 120);

  // These three travel only in the binary form and so have no PbLite codec.
  const std::set<std::string> kBinaryOnly = {"SaveDeviceContacts", "MarkRootIdsChecksummed",
                                             "MarkThreadsAsObserved"};
  // The registry can't vouch for these classes, so one of each handler is constructed directly;
  // that they compile and link shows they exist.
  proto::handlers::SaveDeviceContacts_Request save_device_contacts;
  proto::handlers::MarkRootIdsChecksummed_Response mark_root_ids_checksummed;
  proto::handlers::MarkThreadsAsObserved_Request mark_threads_as_observed;
  // The C++ class joins nested names with an underscore, while the type name keeps the dots of the
  // schema.
  EXPECT_EQ(save_device_contacts.GetTypeName(), "proto.handlers.SaveDeviceContacts.Request");
  EXPECT_EQ(mark_root_ids_checksummed.GetTypeName(),
            "proto.handlers.MarkRootIdsChecksummed.Response");
  EXPECT_EQ(mark_threads_as_observed.GetTypeName(), "proto.handlers.MarkThreadsAsObserved.Request");

  // Here i is a position in the enum's declaration order, not an enum number, so gaps in the
  // numbering don't matter.
  for (int i = 0; i < handlers->value_count(); ++i) {
    const std::string name = "proto.handlers." + CamelCase(handlers->value(i)->name());
    const bool codec = kBinaryOnly.count(CamelCase(handlers->value(i)->name())) == 0;
    // The empty suffix looks up the enclosing message itself. The comparison works both ways: a
    // missing codec fails for an ordinary handler, and a codec that turns up fails for a
    // binary-only one.
    for (const char* part : {"", ".Request", ".Response"}) {
      EXPECT_EQ(FindMessage(name + part) != nullptr, codec) << name << part;
    }
  }

  // 120 handlers of three classes each, ten nested records; the nine classes of the binary-only
  // handlers are not in the codec table.
  const auto& all = RegisteredMessages();
  // The loop above can't notice classes that no handler accounts for; this total can. The dot
  // ending the prefix keeps out packages whose names merely start the same way.
  const auto with_codec = std::count_if(all.begin(), all.end(), [](const MessageInfo* info) {
    return std::string(info->full_name).starts_with("proto.handlers.");
  });
  // 120 × 3 + 10 = 370, less 3 × 3 for the binary-only handlers, leaves 361. A new handler, or a
  // new record nested in one, changes this sum.
  EXPECT_EQ(with_codec, 370 - 9);
}

// Searches by field number, not by position in the table, and gives null when no field has that
// number. The pointer leads into the message's own table, so nothing is to be freed.
const FieldInfo* FindField(const MessageInfo& message, int number) {
  for (int i = 0; i < message.field_count; ++i) {
    if (message.fields[i].number == number) return &message.fields[i];
  }
  return nullptr;
}

// Meant for messages whose field 1 is the operation enum, as in FromJs and ToJs. The set merges
// enum names that share a number, so its size counts distinct numbers.
std::set<int> OperationValues(const MessageInfo& message) {
  const FieldInfo* op = FindField(message, 1);
  return std::set<int>(op->enum_values, op->enum_values + op->enum_value_count);
}

// Fields numbered after the header fields hold one payload each, at the number of its operation.
void ExpectPayloadsAtTheirOperations(const MessageInfo& message, const std::set<int>& operations,
                                     int first_payload, int payload_count) {
  int payloads = 0;
  for (int i = 0; i < message.field_count; ++i) {
    const FieldInfo& field = message.fields[i];
    // For FromJs and ToJs the payloads start at 3, after the operation and the field that follows
    // it. A FromJs field at 5 would still be checked, and would fail because its operations begin
    // at 10. Responses have no header, so they start at 1.
    if (field.number < first_payload) continue;
    ++payloads;
    EXPECT_EQ(field.kind, ::pblite::testing::FieldKind::kMessage) << field.number;
    EXPECT_EQ(operations.count(field.number), 1u)
        << message.full_name << " field " << field.number << " is no operation";
  }
  // The loop sees just the fields that exist, so a payload dropped from the schema would go
  // unnoticed without this total.
  EXPECT_EQ(payloads, payload_count) << message.full_name;
}

TEST(SchemasTest, EveryBridgePayloadSitsAtItsOperationsNumber) {
  const MessageInfo* from_js = FindMessage("proto.bridge.FromJs");
  const MessageInfo* to_js = FindMessage("proto.bridge.ToJs");
  const MessageInfo* response = FindMessage("proto.bridge.FromJsResponse");
  // Fatal, because the pointers are dereferenced from here on.
  ASSERT_TRUE(from_js && to_js && response);

  const std::set<int> from_js_ops = OperationValues(*from_js);
  const std::set<int> to_js_ops = OperationValues(*to_js);
  EXPECT_EQ(from_js_ops.size(), 120u);
  EXPECT_EQ(to_js_ops.size(), 100u);
  // The set is sorted, so its ends are the lowest and highest numbers. From 10 to 142 there are
  // 133 numbers for 120 operations, which leaves 13 unused.
  EXPECT_EQ(*from_js_ops.begin(), 10);
  EXPECT_EQ(*from_js_ops.rbegin(), 142);

  // Fewer payloads than operations is expected: 68 for 120 here, and 65 for 100 in the other
  // direction.
  ExpectPayloadsAtTheirOperations(*from_js, from_js_ops, 3, 68);
  ExpectPayloadsAtTheirOperations(*to_js, to_js_ops, 3, 65);
  // An answer sits at the number of the operation that it answers.
  ExpectPayloadsAtTheirOperations(*response, from_js_ops, 1, response->field_count);
}

// In PbLite text a field's number is its index in a JSON array, so index 0 is null and gaps are
// filled with null. The same string is reused throughout, and the exact comparisons hold because
// each call replaces its contents.
TEST(SchemasTest, WritesTheInterfacesMessagesAsTheJavaScriptSideDoes) {
  std::string text;

  proto::parts::UiCommand command;
  EXPECT_TRUE(command.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[]");
  command.set_field_1("a");
  command.set_field_2("b");
  command.set_flags(5);
  EXPECT_TRUE(command.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, R"([null,"a","b",5])");
  // Works on a copy so that command stays without children for the check after this one.
  proto::parts::UiCommand with_child = command;
  auto* child = with_child.add_children();
  child->set_field_1("c");
  child->set_field_2("d");
  // A zero that was set explicitly is still written, as the last 0 of the child shows; presence
  // decides, not value.
  child->set_flags(0);
  EXPECT_TRUE(with_child.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, R"([null,"a","b",5,[[null,"c","d",0]]])");
  // Field 4 has no children, yet its place must be held by null so that "e" lands at index 5.
  command.set_field_5("e");
  EXPECT_TRUE(command.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, R"([null,"a","b",5,null,"e"])");

  proto::bridge::FromJs open_link;
  open_link.set_op(proto::bridge::FromJs_Op_OPEN_LINK);
  open_link.set_request_id(7);
  open_link.mutable_open_link()->set_url("x");
  EXPECT_TRUE(open_link.SerializePartialToPbLiteString(&text));
  std::string expected = "[null,42,7,";
  // The opening text fills indexes 0 to 2; 39 nulls fill 3 to 41, which puts the payload at 42,
  // the number of its operation.
  for (int i = 0; i < 39; ++i) expected += "null,";
  EXPECT_EQ(text, expected + R"([null,"x"]])");

  // An operation that was never set is written as null, not as the default that a reader would
  // see.
  proto::bridge::FromJs request_only;
  request_only.set_request_id(3);
  EXPECT_TRUE(request_only.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[null,null,3]");

  proto::bridge::FromJsResponse exported;
  // 95 nulls fill indexes 0 to 94, so the answer sits at 95. Booleans are written as 1, not as
  // true.
  exported.mutable_export_to_file()->set_success(true);
  EXPECT_TRUE(exported.SerializePartialToPbLiteString(&text));
  expected = "[";
  for (int i = 0; i < 95; ++i) expected += "null,";
  EXPECT_EQ(text, expected + "[null,1]]");

  proto::bridge::FromJsResponse import_failed;
  import_failed.mutable_import_file()->set_error_message("x");
  EXPECT_TRUE(import_failed.SerializePartialToPbLiteString(&text));
  expected = "[";
  for (int i = 0; i < 96; ++i) expected += "null,";
  EXPECT_EQ(text, expected + R"([null,null,"x"]])");

  proto::bridge::CellReference cell;
  cell.mutable_axis_reference_4()->set_field_3(true);
  EXPECT_TRUE(cell.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[null,null,null,null,[null,null,null,1]]");

  proto::bridge::FromJs_SpreadsheetScrollToCell scroll;
  scroll.set_field_5(true);
  EXPECT_TRUE(scroll.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[null,null,null,null,null,1]");

  proto::bridge::FromJs_SetOpenMoleObjectIds moles;
  // An empty repeated field leaves no trace; with elements it becomes one inner array at the
  // field's index.
  EXPECT_TRUE(moles.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[]");
  moles.add_object_ids("a");
  moles.add_object_ids("b");
  EXPECT_TRUE(moles.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, R"([null,["a","b"]])");
}

TEST(SchemasTest, ReadsTheInterfacesMessagesAsTheJavaScriptSideWritesThem) {
  proto::parts::UiCommand command;
  ASSERT_TRUE(command.ParsePartialFromPbLiteString(R"([null,"a","b",6])"));
  EXPECT_EQ(command.flags(), 6);  // No single flag, kept as it came.
  std::string text;
  proto::parts::UiCommand childless;
  // An empty list reads as no children and isn't written back, so reading and rewriting need not
  // reproduce the input text.
  ASSERT_TRUE(childless.ParsePartialFromPbLiteString(R"([null,"a","b",5,[]])"));
  EXPECT_TRUE(childless.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, R"([null,"a","b",5])");

  for (const char* empty : {"[]", "[null]"}) {
    proto::bridge::FromJs from_js;
    ASSERT_TRUE(from_js.ParsePartialFromPbLiteString(empty)) << empty;
    // With no operation in the text, op() gives the default, 10, which is also a real operation;
    // the value alone can't tell the two apart.
    EXPECT_EQ(from_js.op(), 10);
    EXPECT_EQ(from_js.request_id(), 0);
  }
  proto::bridge::FromJs unknown_op;
  ASSERT_TRUE(unknown_op.ParsePartialFromPbLiteString("[null,5,1]"));
  // Code that switches on op() must therefore cope with numbers that none of its cases name.
  EXPECT_EQ(unknown_op.op(), 5);  // PbLite keeps a number outside the enum.

  proto::bridge::FromJs_SetForegroundObject foreground;
  ASSERT_TRUE(foreground.ParsePartialFromPbLiteString(R"([null,"a","b",null,null,1])"));
  EXPECT_EQ(foreground.id(), "a");
  EXPECT_EQ(foreground.title(), "b");
  EXPECT_TRUE(foreground.can_go_back());
  // The same 1 is accepted at index 5 but refused at 3 or 4, so a value that slips out of place
  // fails the parse instead of being misread.
  for (const char* bad : {R"([null,"a","b",1])", R"([null,"a","b",null,1])"}) {
    proto::bridge::FromJs_SetForegroundObject refused;
    EXPECT_FALSE(refused.ParsePartialFromPbLiteString(bad)) << bad;
  }

  proto::bridge::FromJsResponse not_a_field;
  // Response fields sit at operation numbers, the lowest being 10, so nothing can take a value at
  // index 1. Such a value fails the whole parse; it isn't skipped.
  EXPECT_FALSE(not_a_field.ParsePartialFromPbLiteString("[null,1]"));
}

TEST(SchemasTest, HandlerMessagesReadAndWriteTheirWorkedForms) {
  const struct {
    const char* type;
    const char* text;
  } kCases[] = {
      {"proto.handlers.CreateChildFolder.Request", R"([null,"p","t",1,1])"},
      {"proto.handlers.CreateChildFolder.Response", R"([null,null,"n"])"},
      {"proto.handlers.FolderContainedThreadCount.Response", "[null,3]"},
      {"proto.handlers.GetFolderIdsByRootFolderId.Response", R"([null,["a","b"]])"},
      {"proto.handlers.Pin.Request", R"([null,"t",1,null,null,1,1])"},
      {"proto.handlers.SidebarPin.Request", R"([null,"o",0])"},
      {"proto.handlers.NuxPinShortcuts.Request", R"([null,["a","b"]])"},
      {"proto.handlers.CreateWorkgroup.Response", R"([null,null,"abc"])"},
      {"proto.handlers.UpdateWorkgroupMember.Request", R"([null,"w","u",20])"},
      {"proto.handlers.UpdateWorkgroupMember.Request", R"([null,"w","u"])"},
      {"proto.handlers.GetCompanyMemberIdsByUserIds.Response", R"([null,null,[[null,"u1","m1"]]])"},
      {"proto.handlers.CanShare.Request", R"([null,"c",null,["u1"]])"},
      {"proto.handlers.UpdateCompany.Response", "[]"},
      {"proto.handlers.DatabaseIsDirty.Request", "[null,null]"},
  };
  // Goes through the registry by name, with no generated class mentioned, so the table's create,
  // parse and serialize entries are tested together.
  for (const auto& c : kCases) {
    const MessageInfo* info = FindMessage(c.type);
    ASSERT_NE(info, nullptr) << c.type;
    // The caller owns what create() returns.
    std::unique_ptr<google::protobuf::MessageLite> message(info->create());
    ASSERT_TRUE(info->parse(message.get(), c.text)) << c.type << " " << c.text;
    std::string text;
    EXPECT_TRUE(info->serialize(*message, &text));
    // Trailing nulls are never written.
    const std::string expected = std::string(c.text) == "[null,null]" ? "[]" : c.text;
    EXPECT_EQ(text, expected) << c.type;
  }

  // A level never sent reads as its default, REMOVED.
  proto::handlers::UpdateWorkgroupMember_Request member;
  ASSERT_TRUE(member.ParsePartialFromPbLiteString(R"([null,"w","u"])"));
  // Since the default is itself a meaningful level, has_level() is what tells a missing level from
  // one sent as -10.
  EXPECT_FALSE(member.has_level());
  EXPECT_EQ(member.level(), -10);

  const struct {
    const char* type;
    const char* text;
  } kRefused[] = {
      {"proto.handlers.CanShare.Request", R"([null,"c","x"])"},
      {"proto.handlers.DatabaseIsDirty.Request", "[null,1]"},
      {"proto.handlers.DatabaseIsDirty.Request", R"([null,"a"])"},
  };
  // DatabaseIsDirty takes null at index 1, as shown above, but neither a number nor a string;
  // CanShare refuses a string at index 2, where its accepted form has null.
  for (const auto& c : kRefused) {
    std::unique_ptr<google::protobuf::MessageLite> message(FindMessage(c.type)->create());
    EXPECT_FALSE(FindMessage(c.type)->parse(message.get(), c.text)) << c.type << " " << c.text;
  }
}

}  // namespace
