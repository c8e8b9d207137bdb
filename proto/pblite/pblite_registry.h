// Test support: a table of every message class with a PbLite codec that is linked into the
// program, with its fields, so that a test can build and check PbLite text for any of them without
// reflection (the lite classes have none). protoc-gen-pblite writes one <file>.pblite_registry.cc
// per schema file; only tests link those files and this one.
//
// Registration happens during static initialisation; the lookups are for the test thread only.
#ifndef ORVA_PROTO_PBLITE_PBLITE_REGISTRY_H_
#define ORVA_PROTO_PBLITE_PBLITE_REGISTRY_H_

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace pblite::testing {

enum class FieldKind {
  kBool,
  kInt32,
  kEnum,
  kUint32,
  kInt64,
  kUint64,
  kFixed64,
  kFloat,
  kDouble,
  kString,
  kBytes,
  kMessage,
};

struct FieldInfo {
  int number;
  FieldKind kind;
  bool repeated;
  const char* message_type;  // full name, for kMessage
  const int* enum_values;    // the enum's numbers, for kEnum
  int enum_value_count;
};

struct MessageInfo {
  const char* full_name;
  const FieldInfo* fields;  // ascending field number
  int field_count;
  google::protobuf::MessageLite* (*create)();
  bool (*parse)(google::protobuf::MessageLite* message, const std::string& text);
  bool (*serialize)(const google::protobuf::MessageLite& message, std::string* text);
};

// Adds `count` entries; returns true so that a generated file can call it from an initialiser.
bool RegisterMessages(const MessageInfo* messages, int count);

const std::vector<const MessageInfo*>& RegisteredMessages();
const MessageInfo* FindMessage(std::string_view full_name);

}  // namespace pblite::testing

#endif  // ORVA_PROTO_PBLITE_PBLITE_REGISTRY_H_
