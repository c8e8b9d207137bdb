// protoc plugin that gives the C++ classes of a schema their PbLite codec.
//
// Run in the same protoc invocation as --cpp_out and after it. For every message that has a codec
// (no omit_message on it or on any enclosing message) it
//  - declares the five PbLite members inside the class (insertion point class_scope),
//  - declares the type's reader and writer, pblite::ReadMessage and pblite::WriteMessage, after the
//    file's classes (insertion point global_scope), so that the code of importing files calls them
//    for nested messages of this file,
//  - defines all of them in <file>.pblite.cc, as straight-line code over the generated accessors.
// It also writes <file>.pblite_registry.cc, a table of the codec classes and their fields that
// only tests link (see pblite_registry.h).
//
// Refuses, with an error, what the codec has no form for: field types outside the codec's list,
// groups, maps, and a codec message holding a message that has no codec.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

namespace pblite {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::compiler::GeneratorContext;

// The message option of the JavaScript generator's option file that removes the codec from a
// message and everything nested in it. The plugin is not linked with that file, so the option
// arrives as an unknown field of the message's options.
constexpr int kOmitMessageOption = 50003;

// Names that the C++ generator suffixes with an underscore, as it does.
const std::set<std::string>& CppKeywords() {
  static const std::set<std::string>* const kKeywords = new std::set<std::string>{
      "NULL",          "alignas",      "alignof",   "and",        "and_eq",
      "asm",           "auto",         "bitand",    "bitor",      "bool",
      "break",         "case",         "catch",     "char",       "class",
      "compl",         "const",        "constexpr", "const_cast", "continue",
      "decltype",      "default",      "delete",    "do",         "double",
      "dynamic_cast",  "else",         "enum",      "explicit",   "export",
      "extern",        "false",        "float",     "for",        "friend",
      "goto",          "if",           "inline",    "int",        "long",
      "mutable",       "namespace",    "new",       "noexcept",   "not",
      "not_eq",        "nullptr",      "operator",  "or",         "or_eq",
      "private",       "protected",    "public",    "register",   "reinterpret_cast",
      "return",        "short",        "signed",    "sizeof",     "static",
      "static_assert", "static_cast",  "struct",    "switch",     "template",
      "this",          "thread_local", "throw",     "true",       "try",
      "typedef",       "typeid",       "typename",  "union",      "unsigned",
      "using",         "virtual",      "void",      "volatile",   "wchar_t",
      "while",         "xor",          "xor_eq",    "char8_t",    "char16_t",
      "char32_t",      "concept",      "consteval", "constinit",  "co_await",
      "co_return",     "co_yield",     "requires",
  };
  return *kKeywords;
}

std::string StripProto(const std::string& file_name) {
  const std::string suffix = ".proto";
  if (file_name.size() >= suffix.size() &&
      file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return file_name.substr(0, file_name.size() - suffix.size());
  }
  return file_name;
}

std::string ResolveKeyword(const std::string& name) {
  return CppKeywords().count(name) != 0 ? name + "_" : name;
}

std::string Namespace(const FileDescriptor* file) {
  std::string result;
  const std::string& package = file->package();
  size_t start = 0;
  while (start < package.size()) {
    size_t dot = package.find('.', start);
    if (dot == std::string::npos) dot = package.size();
    result += "::" + package.substr(start, dot - start);
    start = dot + 1;
  }
  return result;
}

std::string LocalName(const Descriptor* message) {
  std::string name = message->name();
  for (const Descriptor* outer = message->containing_type(); outer != nullptr;
       outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return ResolveKeyword(name);
}

std::string ClassName(const Descriptor* message) {
  return Namespace(message->file()) + "::" + LocalName(message);
}

std::string EnumName(const EnumDescriptor* enum_type) {
  std::string name = enum_type->name();
  if (enum_type->containing_type() != nullptr) {
    name = LocalName(enum_type->containing_type()) + "_" + name;
  }
  return Namespace(enum_type->file()) + "::" + ResolveKeyword(name);
}

std::string FieldName(const FieldDescriptor* field) {
  std::string name = field->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return ResolveKeyword(name);
}

bool OmitsMessage(const Descriptor* message) {
  const UnknownFieldSet& unknown =
      message->options().GetReflection()->GetUnknownFields(message->options());
  bool omit = false;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    // The last occurrence of a singular option wins, as in any proto2 parse.
    if (field.number() == kOmitMessageOption && field.type() == UnknownField::TYPE_VARINT) {
      omit = field.varint() != 0;
    }
  }
  return omit;
}

bool HasCodec(const Descriptor* message) {
  for (const Descriptor* m = message; m != nullptr; m = m->containing_type()) {
    if (OmitsMessage(m)) return false;
  }
  return !message->options().map_entry();
}

void CollectCodecMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  if (HasCodec(message)) out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectCodecMessages(message->nested_type(i), out);
  }
}

// The codec's field kinds; everything else is refused.
enum class Kind {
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
  kUnsupported
};

Kind KindOf(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
      return Kind::kBool;
    case FieldDescriptor::TYPE_INT32:
      return Kind::kInt32;
    case FieldDescriptor::TYPE_ENUM:
      return Kind::kEnum;
    case FieldDescriptor::TYPE_UINT32:
      return Kind::kUint32;
    case FieldDescriptor::TYPE_INT64:
      return Kind::kInt64;
    case FieldDescriptor::TYPE_UINT64:
      return Kind::kUint64;
    case FieldDescriptor::TYPE_FIXED64:
      return Kind::kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
      return Kind::kFloat;
    case FieldDescriptor::TYPE_DOUBLE:
      return Kind::kDouble;
    case FieldDescriptor::TYPE_STRING:
      return Kind::kString;
    case FieldDescriptor::TYPE_BYTES:
      return Kind::kBytes;
    case FieldDescriptor::TYPE_MESSAGE:
      return Kind::kMessage;
    default:
      return Kind::kUnsupported;
  }
}

const char* KindConstant(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return "kBool";
    case Kind::kInt32:
      return "kInt32";
    case Kind::kEnum:
      return "kEnum";
    case Kind::kUint32:
      return "kUint32";
    case Kind::kInt64:
      return "kInt64";
    case Kind::kUint64:
      return "kUint64";
    case Kind::kFixed64:
      return "kFixed64";
    case Kind::kFloat:
      return "kFloat";
    case Kind::kDouble:
      return "kDouble";
    case Kind::kString:
      return "kString";
    case Kind::kBytes:
      return "kBytes";
    case Kind::kMessage:
      return "kMessage";
    default:
      return "";
  }
}

// Per scalar kind: C++ type, reader and writer helper.
struct ScalarForm {
  const char* type;
  const char* reader;
  const char* writer;
};

ScalarForm FormOf(Kind kind) {
  switch (kind) {
    case Kind::kInt32:
    case Kind::kEnum:
      return {"int32_t", "PbLiteReadInt32", "PbLiteWriteInt32"};
    case Kind::kUint32:
      return {"uint32_t", "PbLiteReadUint32", "PbLiteWriteUint32"};
    case Kind::kInt64:
      return {"int64_t", "PbLiteReadInt64", "PbLiteWriteInt64"};
    case Kind::kUint64:
      return {"uint64_t", "PbLiteReadUint64", "PbLiteWriteUint64"};
    case Kind::kFixed64:
      return {"uint64_t", "PbLiteReadFixed64", "PbLiteWriteFixed64"};
    case Kind::kFloat:
      return {"float", "PbLiteReadFloat", "PbLiteWriteFloat"};
    case Kind::kDouble:
      return {"double", "PbLiteReadDouble", "PbLiteWriteDouble"};
    default:
      return {"", "", ""};
  }
}

std::vector<const FieldDescriptor*> FieldsByNumber(const Descriptor* message) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
  std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  return fields;
}

bool Check(const std::vector<const Descriptor*>& messages, std::string* error) {
  for (const Descriptor* message : messages) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      if (KindOf(field) == Kind::kUnsupported) {
        *error = "field " + field->full_name() + " has type " + field->type_name() +
                 ", which PbLite cannot carry";
        return false;
      }
      if (field->is_map()) {
        *error = "field " + field->full_name() + " is a map, which PbLite cannot carry";
        return false;
      }
      if (KindOf(field) == Kind::kMessage && !HasCodec(field->message_type())) {
        *error = "field " + field->full_name() + " of " + message->full_name() + " holds " +
                 field->message_type()->full_name() + ", which has no PbLite codec (omit_message)";
        return false;
      }
    }
  }
  return true;
}

// ---- Code of one message

void ReadField(const FieldDescriptor* field, std::string* out) {
  const Kind kind = KindOf(field);
  const std::string name = FieldName(field);
  std::string& o = *out;
  o += "      case " + std::to_string(field->number()) + ": {  // " + field->name() + "\n";
  if (field->is_repeated()) {
    o += "        const bool ok = PbLiteReadArray(reader, [&](Reader* r) {\n";
    switch (kind) {
      case Kind::kBool:
        o += "          PbLiteToken t;\n          bool v;\n";
        o += "          if (!PbLiteReadToken(false, &t, r) || "
             "!PbLiteReadBool(numeric_booleans, t, r, &v)) return false;\n";
        o += "          message->add_" + name + "(v);\n";
        break;
      case Kind::kString:
      case Kind::kBytes:
        o += "          std::string v;\n";
        o += "          if (!PbLiteReadStringValue(r, &v)) return false;\n";
        o += "          message->add_" + name + "(std::move(v));\n";
        break;
      case Kind::kMessage:
        o += "          if (r->Peek() != '[' || !r->EnterNested()) return false;\n";
        o += "          if (!ReadMessage(numeric_booleans, r, message->add_" + name +
             "())) return false;\n";
        o += "          r->LeaveNested();\n";
        break;
      default: {
        const ScalarForm form = FormOf(kind);
        o += std::string("          ") + form.type + " v;\n";
        o += std::string("          if (!") + form.reader + "(r, &v)) return false;\n";
        // Enum numbers are kept as they come, in range or not.
        o += "          message->mutable_" + name + "()->Add(v);\n";
        break;
      }
    }
    o += "          return true;\n        });\n";
    o += "        if (!ok) return false;\n";
  } else {
    switch (kind) {
      case Kind::kBool:
        o += "        bool v;\n";
        o += "        if (!PbLiteReadBool(numeric_booleans, token, reader, &v)) return false;\n";
        o += "        message->set_" + name + "(v);\n";
        break;
      case Kind::kString:
      case Kind::kBytes:
        o += "        std::string v;\n";
        o += "        if (!PbLiteReadStringValue(reader, &v)) return false;\n";
        o += "        message->set_" + name + "(std::move(v));\n";
        break;
      case Kind::kMessage:
        o += "        auto* nested = message->mutable_" + name + "();\n";
        o += "        if (!reader->EnterNested() || !ReadMessage(numeric_booleans, reader, nested))"
             " return false;\n";
        o += "        reader->LeaveNested();\n";
        break;
      default: {
        const ScalarForm form = FormOf(kind);
        o += std::string("        ") + form.type + " v;\n";
        o += std::string("        if (!") + form.reader + "(reader, &v)) return false;\n";
        if (kind == Kind::kEnum) {
          // Kept unchecked: an enum number outside the enum survives (NDEBUG builds only).
          o += "        message->set_" + name + "(static_cast<" + EnumName(field->enum_type()) +
               ">(v));\n";
        } else {
          o += "        message->set_" + name + "(v);\n";
        }
        break;
      }
    }
  }
  o += "        break;\n      }\n";
}

void WriteField(const FieldDescriptor* field, std::string* out) {
  const Kind kind = KindOf(field);
  const std::string name = FieldName(field);
  std::string& o = *out;
  const std::string number = std::to_string(field->number());
  if (field->is_repeated()) {
    o += "  if (message." + name + "_size() > 0) {  // " + field->name() + "\n";
    o += "    if (!PbLiteAdvanceToField(" + number + ", &position, writer)) return false;\n";
    o += "    const bool ok = PbLiteWriteArray(message." + name + "(), writer, ";
    switch (kind) {
      case Kind::kBool:
        o += "[&](bool v, Writer* w) { return PbLiteWriteBool(numeric_booleans, v, w); });\n";
        break;
      case Kind::kString:
      case Kind::kBytes:
        o += "[](const std::string& v, Writer* w) { return PbLiteWriteString(v, w); });\n";
        break;
      case Kind::kMessage:
        o += "[&](const " + ClassName(field->message_type()) +
             "& v, Writer* w) { return WriteMessage(numeric_booleans, v, w); });\n";
        break;
      default: {
        const ScalarForm form = FormOf(kind);
        o += std::string("[](") + form.type + " v, Writer* w) { return " + form.writer +
             "(v, w); });\n";
        break;
      }
    }
    o += "    if (!ok) return false;\n  }\n";
    return;
  }
  o += "  if (message.has_" + name + "()) {  // " + field->name() + "\n";
  o += "    if (!PbLiteAdvanceToField(" + number + ", &position, writer)) return false;\n";
  std::string value;
  switch (kind) {
    case Kind::kBool:
      value = "PbLiteWriteBool(numeric_booleans, message." + name + "(), writer)";
      break;
    case Kind::kString:
    case Kind::kBytes:
      value = "PbLiteWriteString(message." + name + "(), writer)";
      break;
    case Kind::kMessage:
      value = "WriteMessage(numeric_booleans, message." + name + "(), writer)";
      break;
    case Kind::kEnum:
      value = "PbLiteWriteInt32(static_cast<int32_t>(message." + name + "()), writer)";
      break;
    default:
      value = std::string(FormOf(kind).writer) + "(message." + name + "(), writer)";
      break;
  }
  o += "    if (!" + value + ") return false;\n  }\n";
}

// Whether the message is a record that a report of replaced bytes can name: it has a singular
// string field `id`.
bool HasRecordId(const Descriptor* message) {
  const FieldDescriptor* id = message->FindFieldByName("id");
  return id != nullptr && !id->is_repeated() && id->type() == FieldDescriptor::TYPE_STRING;
}

void MessageCode(const Descriptor* message, std::string* out) {
  const std::string cls = ClassName(message);
  const std::vector<const FieldDescriptor*> fields = FieldsByNumber(message);
  std::string& o = *out;

  o += "// " + message->full_name() + "\n\n";
  o += "bool ReadMessage([[maybe_unused]] bool numeric_booleans, Reader* reader, " + cls +
       "* message) {\n";
  o += "  PbLiteToken token;\n";
  o += "  if (!PbLiteReadToken(true, &token, reader) || token != PbLiteToken::kArrayStart) "
       "return false;\n";
  o += "  int index = 0;\n";
  o += "  for (;;) {\n";
  o += "    if (!PbLiteReadFieldIndex(&index, &token, reader)) return false;\n";
  o += "    if (index < 0) {\n";
  o += "      return PbLiteReadToken(true, &token, reader) && token == PbLiteToken::kArrayEnd;\n";
  o += "    }\n";
  o += "    switch (index) {\n";
  for (const FieldDescriptor* field : fields) ReadField(field, out);
  o += "      default:\n        return false;\n";
  o += "    }\n  }\n}\n\n";

  o += "bool WriteMessage([[maybe_unused]] bool numeric_booleans, const " + cls +
       "& message, Writer* writer) {\n";
  if (HasRecordId(message)) {
    // Names this record in the writer's report of replaced bytes.
    o += "  const RecordScope record(writer, message.id());\n";
  }
  o += "  if (!writer->Put('[')) return false;\n";
  if (!fields.empty()) o += "  uint32_t position = 0;\n";
  for (const FieldDescriptor* field : fields) WriteField(field, out);
  o += "  return writer->Put(']');\n}\n\n";
}

void MemberCode(const Descriptor* message, std::string* out) {
  const std::string cls = ClassName(message);
  std::string& o = *out;
  o += "bool " + cls + "::ParsePartialFromPbLiteString(const std::string& data) {\n";
  o += "  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;\n";
  o += "  return ParsePartialFromPbLiteArray(data.data(), static_cast<int>(data.size()));\n}\n\n";
  o += "bool " + cls + "::ParsePartialFromPbLiteArray(const char* data, int size) {\n";
  o += "  ::google::protobuf::io::ArrayInputStream input(data, size);\n";
  o += "  return MergePartialFromZeroCopyJsonStream(true, &input);\n}\n\n";
  o += "bool " + cls +
       "::SerializePartialToPbLiteString(std::string* output, ::pblite::WriteReport* report) "
       "const {\n";
  o += "  output->clear();\n";
  o += "  ::google::protobuf::io::StringOutputStream stream(output);\n";
  o += "  return SerializePartialToZeroCopyJsonStream(true, &stream, report);\n}\n\n";
  o += "bool " + cls +
       "::SerializePartialToZeroCopyJsonStream(bool numeric_booleans, "
       "::google::protobuf::io::ZeroCopyOutputStream* output, ::pblite::WriteReport* report) "
       "const {\n";
  o += "  ::pblite::Writer writer(output, report, \"" + message->full_name() + "\");\n";
  o += "  return ::pblite::WriteMessage(numeric_booleans, *this, &writer);\n}\n\n";
  o += "bool " + cls +
       "::MergePartialFromZeroCopyJsonStream(bool numeric_booleans, "
       "::google::protobuf::io::ZeroCopyInputStream* input) {\n";
  o += "  ::pblite::Reader reader(input);\n";
  o += "  return ::pblite::ReadMessage(numeric_booleans, &reader, this);\n}\n\n";
}

void RegistryCode(const std::vector<const Descriptor*>& messages, std::string* out) {
  std::string& o = *out;
  std::string table;
  int index = 0;
  for (const Descriptor* message : messages) {
    const std::string cls = ClassName(message);
    const std::string id = std::to_string(index++);
    const std::vector<const FieldDescriptor*> fields = FieldsByNumber(message);
    for (const FieldDescriptor* field : fields) {
      if (KindOf(field) != Kind::kEnum) continue;
      o += "const int kEnum" + id + "_" + std::to_string(field->number()) + "[] = {";
      const EnumDescriptor* enum_type = field->enum_type();
      for (int v = 0; v < enum_type->value_count(); ++v) {
        o += (v == 0 ? "" : ", ") + std::to_string(enum_type->value(v)->number());
      }
      o += "};\n";
    }
    o += "const FieldInfo kFields" + id + "[] = {\n";
    for (const FieldDescriptor* field : fields) {
      const Kind kind = KindOf(field);
      const std::string enum_values =
          kind == Kind::kEnum ? "kEnum" + id + "_" + std::to_string(field->number()) : "nullptr";
      const std::string enum_count =
          kind == Kind::kEnum ? std::to_string(field->enum_type()->value_count()) : "0";
      o += "    {" + std::to_string(field->number()) + ", FieldKind::" + KindConstant(kind) + ", " +
           (field->is_repeated() ? "true" : "false") + ", " +
           (kind == Kind::kMessage ? "\"" + field->message_type()->full_name() + "\"" : "nullptr") +
           ", " + enum_values + ", " + enum_count + "},\n";
    }
    if (fields.empty()) o += "    {0, FieldKind::kBool, false, nullptr, nullptr, 0},\n";
    o += "};\n\n";
    table += "    {\"" + message->full_name() + "\", kFields" + id + ", " +
             std::to_string(fields.size()) + ",\n";
    table += "     []() -> ::google::protobuf::MessageLite* { return new " + cls + "(); },\n";
    table += "     [](::google::protobuf::MessageLite* m, const std::string& text) {\n";
    table += "       return static_cast<" + cls + "*>(m)->ParsePartialFromPbLiteString(text);\n";
    table += "     },\n";
    table += "     [](const ::google::protobuf::MessageLite& m, std::string* text) {\n";
    table +=
        "       return static_cast<const " + cls + "&>(m).SerializePartialToPbLiteString(text);\n";
    table += "     }},\n";
  }
  o += "const MessageInfo kMessages[] = {\n" + table + "};\n\n";
  o += "[[maybe_unused]] const bool kRegistered = RegisterMessages(kMessages, " +
       std::to_string(messages.size()) + ");\n";
}

void Emit(GeneratorContext* context, const std::string& file, const std::string& point,
          const std::string& text) {
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(
      point.empty() ? context->Open(file) : context->OpenForInsert(file, point));
  google::protobuf::io::Printer printer(stream.get(), '$');
  printer.PrintRaw(text);
}

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                GeneratorContext* context, std::string* error) const override {
    if (file->syntax() != FileDescriptor::SYNTAX_PROTO2) {
      *error = "PbLite relies on proto2 presence; the file is not proto2";
      return false;
    }
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectCodecMessages(file->message_type(i), &messages);
    }
    if (!Check(messages, error)) return false;

    const std::string base = StripProto(file->name());
    const std::string header = base + ".pb.h";
    std::string slash_base = base.substr(base.find_last_of('/') + 1);

    if (!messages.empty()) {
      Emit(context, header, "includes", "#include \"proto/pblite/pblite.h\"\n");
      for (const Descriptor* message : messages) {
        Emit(context, header, "class_scope:" + message->full_name(),
             "  // PbLite text form, as used by the JavaScript side (protoc-gen-pblite).\n"
             "  bool ParsePartialFromPbLiteString(const std::string& data);\n"
             "  bool ParsePartialFromPbLiteArray(const char* data, int size);\n"
             "  // The text is valid UTF-8 whatever the strings hold; `report`, when given, hears\n"
             "  // of the bytes that had to be replaced (proto/pblite/pblite.h).\n"
             "  bool SerializePartialToPbLiteString(std::string* output,\n"
             "      ::pblite::WriteReport* report = nullptr) const;\n"
             "  bool SerializePartialToZeroCopyJsonStream(bool numeric_booleans,\n"
             "      ::google::protobuf::io::ZeroCopyOutputStream* output,\n"
             "      ::pblite::WriteReport* report = nullptr) const;\n"
             "  bool MergePartialFromZeroCopyJsonStream(bool numeric_booleans,\n"
             "      ::google::protobuf::io::ZeroCopyInputStream* input);\n\n");
      }
      std::string declarations = "namespace pblite {\n";
      for (const Descriptor* message : messages) {
        const std::string cls = ClassName(message);
        declarations +=
            "bool ReadMessage(bool numeric_booleans, Reader* reader, " + cls + "* message);\n";
        declarations += "bool WriteMessage(bool numeric_booleans, const " + cls +
                        "& message, Writer* writer);\n";
      }
      declarations += "}  // namespace pblite\n\n";
      Emit(context, header, "global_scope", declarations);
    }

    std::string code = "// Generated by protoc-gen-pblite from " + file->name() +
                       ". Do not edit.\n\n#include <limits>\n#include <string>\n"
                       "#include <utility>\n\n"
                       "#include <google/protobuf/io/zero_copy_stream_impl_lite.h>\n\n"
                       "#include \"" +
                       slash_base +
                       ".pb.h\"\n\n"
                       "// A deprecated field is still carried like any other.\n"
                       "#pragma GCC diagnostic ignored \"-Wdeprecated-declarations\"\n\n";
    if (!messages.empty()) {
      code += "namespace pblite {\n\n";
      for (const Descriptor* message : messages) MessageCode(message, &code);
      code += "}  // namespace pblite\n\n";
      for (const Descriptor* message : messages) MemberCode(message, &code);
    }
    Emit(context, base + ".pblite.cc", "", code);

    std::string registry = "// Generated by protoc-gen-pblite from " + file->name() +
                           ": the codec classes, for tests. Do not edit.\n\n"
                           "#include \"" +
                           slash_base +
                           ".pb.h\"\n"
                           "#include \"proto/pblite/pblite_registry.h\"\n\n";
    if (!messages.empty()) {
      registry +=
          "namespace {\n\nusing ::pblite::testing::FieldInfo;\n"
          "using ::pblite::testing::FieldKind;\n"
          "using ::pblite::testing::MessageInfo;\n"
          "using ::pblite::testing::RegisterMessages;\n\n";
      RegistryCode(messages, &registry);
      registry += "\n}  // namespace\n";
    }
    Emit(context, base + ".pblite_registry.cc", "", registry);
    return true;
  }
};

}  // namespace
}  // namespace pblite

int main(int argc, char* argv[]) {
  pblite::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
