/*
 * Builds what a fuzz run works on: a store in memory holding a small, linked set of records, and
 * values drawn from the fuzzer's bytes that mix the store's own ids with wrong kinds, extreme
 * numbers and odd texts. The store's constructor sends its records through one checked write that
 * also collects their ids. The value source keeps a pointer to that list, so the store must
 * outlive it. Values leave as PbLite text built from codec tables, or as fields set through
 * protobuf reflection; both routes recurse into nested messages and pay from one budget. Each draw
 * consumes input, so changing the order of draws changes what a saved input replays.
 */
#include "fuzz/fuzz_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <limits>

#include "leveldb/helpers/memenv.h"
#include "proto/folders-common.pb.h"
#include "proto/pblite/pblite_registry.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/records/changes.h"

namespace syncer::fuzz {

namespace {

using pblite::testing::FieldInfo;
using pblite::testing::FieldKind;
using pblite::testing::MessageInfo;

// Texts that have tripped parsers and id rules elsewhere: escapes, a lone surrogate, separators
// of the id forms, a path that climbs out of its folder, and numbers as text.
constexpr const char* kAwkwardTexts[] = {"",
                                         "\\u0000",
                                         "\\ud800",
                                         "\\\"",
                                         "temp:",
                                         "temp:A:",
                                         "temp:s:",
                                         "temp:C:x",
                                         "s:;",
                                         "s:a;b;",
                                         "navigation:",
                                         "sr:",
                                         "../../x",
                                         "/etc/hosts",
                                         "%s%n%x",
                                         "-1",
                                         "9223372036854775808",
                                         "null",
                                         ",",
                                         "\xff\xfe",
                                         "\xe2\x80\xae",
                                         "abcA",
                                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};

// JSON string text of `value`: quotes, backslashes and control bytes escaped, other bytes as they
// are (invalid UTF-8 included: the reader must refuse it, not trust it). Texts taken from
// kAwkwardTexts carry their escapes already.
std::string Quoted(const std::string& value, bool escaped) {
  // With `escaped` set the text is copied as it is, so a backslash-u sequence from the table
  // reaches the reader as a JSON escape. Without it the backslash is doubled and the reader sees
  // the six characters themselves.
  std::string out = "\"";
  for (const char c : value) {
    if (!escaped && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (!escaped && static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// The id is the fixed prefix, the kind's character, "fuzz" and two digits, 11 characters in all.
// `n` wraps at 100, so 7 and 107 give the same id; callers keep it from 0 to 99. The id can be
// computed before its record exists, which lets the seeded records refer to each other in any
// order.
std::string SeedId(proto::id::Type kind, int n) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02d", n % 100);
  return std::string("abcA") + ID::CharFromType(kind) + "fuzz" + digits;
}

// Neither the reply message nor the status code is written, so a caller keeps whatever it put
// there before the call.
bool FailingAPI::ApiCall(const std::string&, const std::string&, google::protobuf::Message*, bool,
                         int*) {
  return false;
}

SeededStore::SeededStore() : env_(leveldb::NewMemEnv(leveldb::Env::Default())) {
  const std::string me = SeedId(proto::id::USER, 0);
  // The environment must be set before Open, so that the database's files are created in memory.
  // `env_` is declared before `database_` and is therefore destroyed after it, which keeps this
  // raw pointer valid for the database's whole life.
  database_.set_env(env_.get());
  // A store that fails to open ends the process, since a run over an empty store would prove
  // nothing about the handlers.
  if (!database_.Open(me, "/fuzz", settings::kProductionApiBaseUrl, false, true, nullptr,
                      nullptr)) {
    std::fprintf(stderr, "fuzz: the seeded store did not open\n");
    std::abort();
  }
  const std::string company = SeedId(proto::id::COMPANY, 0);

  // Writes one folder and returns its id, so a call can be used directly as a field's value. Each
  // `n` must be used once: a repeated number gives the same id and would replace the earlier
  // folder.
  auto folder = [&](int n, proto::folders::FolderEnum_Class folder_class,
                    proto::folders::FolderEnum_Type type, const std::string& parent) {
    Folder record;
    record.set_id(SeedId(proto::id::FOLDER, n));
    record.set_title("Folder " + std::to_string(n));
    record.set_folder_class(folder_class);
    record.set_folder_type(type);
    record.set_creator_id(me);
    if (parent.empty()) {
      record.set_full_path(record.id());
    } else {
      record.set_parent_id(parent);
      // The parent's id stands for its whole path, which holds only while the parent is a top
      // folder. Folder 7 under folder 6 gets "id6,id7"; a third level would need the parent's own
      // full path here.
      record.set_full_path(parent + "," + record.id());
    }
    Put(record);
    return record.id();
  };
  int links = 0;
  // Files an object in a folder. The counter is captured by reference, so each link gets its own
  // id and the next position.
  auto link = [&](const std::string& folder_id, const std::string& object_id) {
    FolderObject record;
    record.set_id(SeedId(proto::id::FOLDER_OBJECT, links));
    record.set_folder_id(folder_id);
    record.set_object_id(object_id);
    // The type is read from the id's kind, and what is not a folder is recorded as a thread, so
    // callers must pass only folder or thread ids.
    record.set_object_type(ID::Type(object_id) == proto::id::FOLDER
                               ? proto::folders::FolderObjectEnum_Type_FOLDER
                               : proto::folders::FolderObjectEnum_Type_THREAD);
    // Positions are single letters from 'm' to 'v', repeating after ten links. The seven links
    // made here take 'm' to 's', so no two share a position.
    record.set_position(std::string(1, static_cast<char>('m' + links % 10)));
    record.set_created_usec(kSeedUsec);
    ++links;
    Put(record);
  };
  int folder_members = 0;
  auto folder_member = [&](const std::string& folder_id, const std::string& user_id) {
    FolderMember record;
    record.set_id(SeedId(proto::id::FOLDER_MEMBER, folder_members++));
    record.set_folder_id(folder_id);
    record.set_user_id(user_id);
    record.set_level(proto::folders::FolderMemberEnum_Level_MEMBER);
    record.set_added_by(me);
    Put(record);
  };

  // The signed-in user with every special folder, and two others, one of the same company.
  User user;
  user.set_id(me);
  user.set_name("Fuzz Me");
  user.set_company_id(company);
  // Each call writes the folder before its id is stored in the user, so the user's record, written
  // near the end, names folders that already exist.
  user.set_archive_folder_id(folder(0, proto::folders::FolderEnum_Class_ARCHIVE,
                                    proto::folders::FolderEnum_Type_PRIVATE, ""));
  user.set_starred_folder_id(folder(1, proto::folders::FolderEnum_Class_STARRED,
                                    proto::folders::FolderEnum_Type_PRIVATE, ""));
  user.set_shortcuts_folder_id(folder(2, proto::folders::FolderEnum_Class_SHORTCUTS,
                                      proto::folders::FolderEnum_Type_PRIVATE, ""));
  user.set_sidebar_folder_id(folder(3, proto::folders::FolderEnum_Class_SIDEBAR,
                                    proto::folders::FolderEnum_Type_PRIVATE, ""));
  user.set_desktop_folder_id(folder(4, proto::folders::FolderEnum_Class_DESKTOP,
                                    proto::folders::FolderEnum_Type_PRIVATE, ""));
  user.set_personal_folder_id(folder(5, proto::folders::FolderEnum_Class_PERSONAL,
                                     proto::folders::FolderEnum_Type_PRIVATE, ""));
  for (int n = 1; n <= 2; ++n) {
    User other;
    other.set_id(SeedId(proto::id::USER, n));
    other.set_name("Other " + std::to_string(n));
    // User 2 is left without a company, so that both a colleague and an outsider are stored.
    if (n == 1) other.set_company_id(company);
    Put(other);
  }
  Company company_record;
  company_record.set_id(company);
  company_record.set_name("Fuzz Co");
  company_record.set_domain("fuzz.example");
  Put(company_record);

  // A private folder with a child, and a shared folder of two members.
  const std::string plans = folder(6, proto::folders::FolderEnum_Class_STANDARD,
                                   proto::folders::FolderEnum_Type_PRIVATE, "");
  const std::string child = folder(7, proto::folders::FolderEnum_Class_STANDARD,
                                   proto::folders::FolderEnum_Type_PRIVATE, plans);
  const std::string shared = folder(8, proto::folders::FolderEnum_Class_STANDARD,
                                    proto::folders::FolderEnum_Type_SHARED, "");
  folder_member(plans, me);
  folder_member(shared, me);
  folder_member(shared, SeedId(proto::id::USER, 1));
  // The child is tied to its parent twice: by the parent id and path in its own record, and by
  // this link. A change to one must be made to the other.
  link(plans, child);
  link(user.desktop_folder_id(), plans);
  link(user.shortcuts_folder_id(), shared);

  // Two workgroups, each with its root folder and members.
  for (int n = 0; n < 2; ++n) {
    Workgroup workgroup;
    workgroup.set_id(SeedId(proto::id::WORKGROUP, n));
    workgroup.set_name("Team " + std::to_string(n));
    workgroup.set_company_id(company);
    workgroup.set_created_by(me);
    const std::string root = folder(10 + n, proto::folders::FolderEnum_Class_STANDARD,
                                    proto::folders::FolderEnum_Type_SHARED, "");
    workgroup.set_folder_id(root);
    Put(workgroup);
    // The workgroup and its root folder name each other. The folder is written first without a
    // workgroup, then read back, given the workgroup's id and written again; the second write adds
    // no second entry to the list of ids.
    Folder root_folder;
    database_.LoadObject(root, &root_folder, false);
    root_folder.set_workgroup_id(workgroup.id());
    Put(root_folder);
    // Workgroup 0 has only the signed-in user, and workgroup 1 also has user 1. The member numbers
    // are 0 for the first group and 2 and 3 for the second, so they never meet.
    for (int m = 0; m <= n; ++m) {
      WorkgroupMember member;
      member.set_id(SeedId(proto::id::WORKGROUP_MEMBER, n * 2 + m));
      member.set_workgroup_id(workgroup.id());
      member.set_user_id(SeedId(proto::id::USER, m));
      member.set_level(m == 0 ? proto::teams::WorkgroupMemberEnum_Level_ADMINISTRATOR
                              : proto::teams::WorkgroupMemberEnum_Level_MEMBER);
      Put(member);
    }
  }

  // Three threads, each with its document, members and messages; filed in folders.
  for (int n = 0; n < 3; ++n) {
    Thread thread;
    thread.set_id(SeedId(proto::id::THREAD, n));
    thread.set_title("Thread " + std::to_string(n));
    thread.set_author_id(me);
    thread.set_document_id(SeedId(proto::id::DOCUMENT, n));
    // One microsecond apart, so the threads have distinct inbox positions and a fixed order.
    thread.set_inbox_position(kSeedUsec + n);
    Put(thread);
    Document document;
    document.set_id(thread.document_id());
    document.set_thread_id(thread.id());
    document.set_title(thread.title());
    document.set_updated_usec(kSeedUsec);
    Put(document);
    for (int m = 0; m < 2; ++m) {
      ThreadMember member;
      // Two numbers are set aside per thread: thread 2 gets members 4 and 5, and the messages
      // below are numbered the same way.
      member.set_id(SeedId(proto::id::THREAD_MEMBER, n * 2 + m));
      member.set_thread_id(thread.id());
      member.set_user_id(SeedId(proto::id::USER, m));
      member.set_level(proto::threads::ThreadMemberEnum_Level_EDITOR);
      member.set_added_usec(kSeedUsec);
      Put(member);
      Message message;
      message.set_id(SeedId(proto::id::MESSAGE, n * 2 + m));
      message.set_thread_id(thread.id());
      message.set_author_id(SeedId(proto::id::USER, m));
      message.set_created_usec(kSeedUsec + m);
      message.set_sequence(m + 1);
      message.set_text("Message " + std::to_string(m));
      Put(message);
    }
    // Thread 0 goes into the private folder and the others into the shared one. Thread 1 is also
    // starred, which gives one thread that lies in two folders.
    link(n == 0 ? plans : shared, thread.id());
    if (n == 1) link(user.starred_folder_id(), thread.id());
  }
  Put(user);
  // The signed-in user first: handlers ask most about them.
  for (size_t i = 0; i < ids_.size(); ++i) {
    // Ids are unique in the list, so one swap at most takes place. The cell-section ids made below
    // rely on the first entry being this user.
    if (ids_[i] == me) std::swap(ids_[0], ids_[i]);
  }
}

// Writes a record, then notes its id if it is new. The record's type must have a singular string
// field named "id", because it is read by name through reflection. The changes that the write
// reports are dropped. A refused record ends the process, so a store that was constructed holds
// the full set.
void SeededStore::Put(const google::protobuf::Message& record) {
  Changes changes(Source_Type_PARTIAL);
  if (!database_.Write(record, &changes)) {
    std::fprintf(stderr, "fuzz: the seeded store refused a record\n");
    std::abort();
  }
  const auto* id = record.GetDescriptor()->FindFieldByName("id");
  const std::string value = record.GetReflection()->GetString(record, id);
  bool known = false;
  for (const std::string& stored : ids_) known = known || stored == value;
  if (!known) ids_.push_back(value);
}

std::string HostileValues::Id() {
  // The kind is drawn before the form is chosen, so it uses input even when a stored id is
  // returned. Once the input has run out, each draw gives its lowest value, and the result is the
  // first stored id.
  const proto::id::Type kind = static_cast<proto::id::Type>(input_->ConsumeIntegralInRange(0, 61));
  switch (input_->ConsumeIntegralInRange(0, 5)) {
    case 0:
    case 1:
    case 2:  // Most often an object that is stored, of whatever kind the field expects or not.
      return ids_->empty() ? SeedId(kind, 0)
                           : (*ids_)[input_->ConsumeIntegralInRange<size_t>(0, ids_->size() - 1)];
    case 3: {  // A temporary id of a kind, as the interface makes them.
      std::string hex;
      // Each digit takes one byte of input, and 256 is a multiple of 16, so the digits are evenly
      // spread: byte 0x1f gives 'f'.
      for (int i = 0; i < 31; ++i)
        hex += "0123456789abcdef"[input_->ConsumeIntegral<uint8_t>() % 16];
      return std::string("temp:") + ID::CharFromType(kind) + hex;
    }
    case 4:  // A server id of any kind that names no stored object.
      // Numbers 50 to 99 are kept for this case. Seeded records must stay below 50, or such an id
      // could name a stored object.
      return SeedId(kind, 50 + input_->ConsumeIntegralInRange(0, 49));
    default:  // A cell-section id over stored ids.
      // The second half names a stored object only if a record number 1 of that kind was seeded.
      // With no stored ids the first half is empty.
      return "s:" + (ids_->empty() ? std::string() : (*ids_)[0]) + ";" + SeedId(kind, 1);
  }
}

std::string HostileValues::String() {
  // Half of the draws are ids, since a text that names no object tends to be turned away early.
  switch (input_->ConsumeIntegralInRange(0, 7)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return Id();
    case 4:
      return "";
    case 5: {  // Very long; it uses up the message's budget as many short values would.
      const int length = input_->ConsumeIntegralInRange(1000, 70000);
      // A string of 70000 bytes costs 350 of the 1500 values, on top of the one the caller pays.
      // The budget can fall below zero here, which is why it is tested with <= 0.
      budget_ -= length / kLongStringBytesPerValue;
      return std::string(length, static_cast<char>('a' + input_->ConsumeIntegralInRange(0, 25)));
    }
    case 6:
      return input_->ConsumeRandomLengthString(64);
    default:
      // Here the table's backslashes are plain characters: they are escaped again when written as
      // text, and stored as they are when set by reflection.
      return kAwkwardTexts[input_->ConsumeIntegralInRange<size_t>(0, std::size(kAwkwardTexts) - 1)];
  }
}

// Callers narrow the result to their field's type, so the extremes turn into other edge values:
// the largest number becomes -1 as int32 and 4294967295 as uint32, and the smallest becomes 0 in
// both.
int64_t HostileValues::Integer() {
  switch (input_->ConsumeIntegralInRange(0, 4)) {
    case 0:
      return input_->ConsumeIntegralInRange<int64_t>(-2, 10);
    case 1:
      return std::numeric_limits<int64_t>::max() - input_->ConsumeIntegralInRange(0, 1);
    case 2:
      return std::numeric_limits<int64_t>::min() + input_->ConsumeIntegralInRange(0, 1);
    case 3:  // A date near the seeded ones.
      // The offset is at most one second either way, so the result can fall just before or just
      // after a seeded date.
      return kSeedUsec + input_->ConsumeIntegralInRange<int64_t>(-1'000'000, 1'000'000);
    default:
      return input_->ConsumeIntegral<int64_t>();
  }
}

double HostileValues::Double() {
  switch (input_->ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::numeric_limits<double>::infinity();
    case 1:
      return -std::numeric_limits<double>::max();
    case 2:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return input_->ConsumeFloatingPoint<double>();
  }
}

int HostileValues::RepeatCount() {
  // A spent budget returns zero without drawing, so the rest of the message uses no input for its
  // repeats.
  if (budget_ <= 0) return 0;
  // One draw in sixteen is long. The count is capped by what is left, so 50 with a budget of 20
  // gives 20. Nothing is deducted here; the caller pays for each element.
  const int count = input_->ConsumeIntegralInRange(0, 15) == 0
                        ? input_->ConsumeIntegralInRange(50, 1000)
                        : input_->ConsumeIntegralInRange(0, 3);
  return count < budget_ ? count : budget_;
}

// Writes a message as an array indexed by field number. With field 1 set to 5 and field 3 set to
// "x", the result is [null,5,null,"x"]. Fields can come in any order in the table.
std::string HostileValues::Text(const MessageInfo& info, int depth) {
  // Element N of the array holds field N; element 0 holds nothing.
  std::vector<std::string> elements(1);
  for (int i = 0; i < info.field_count; ++i) {
    const FieldInfo& field = info.fields[i];
    // The budget is tested before the coin is tossed, so a spent budget draws no more input. When
    // the input itself has run out the toss gives false, and the remaining fields are left unset.
    if (field.number <= 0 || budget_ <= 0 || !input_->ConsumeBool()) continue;
    const pblite::testing::MessageInfo* nested =
        field.kind == FieldKind::kMessage ? pblite::testing::FindMessage(field.message_type)
                                          : nullptr;
    // A message type with no codec, or one below the depth limit, is left as null. This also
    // guarantees that `nested` is set when the message case below uses it.
    if (field.kind == FieldKind::kMessage && (nested == nullptr || depth >= kMaxDepth)) continue;
    // Draws one value on each call and pays for it first, so a repeated field gets a fresh value
    // for each element.
    auto value = [&]() -> std::string {
      --budget_;
      switch (field.kind) {
        case FieldKind::kBool:
          // Three spellings: half of the draws give 1, a quarter 0 and a quarter the JSON word.
          return input_->ConsumeBool() ? "1" : (input_->ConsumeBool() ? "0" : "true");
        case FieldKind::kEnum:
          // Seven draws in eight pick a listed value; the rest give any 32-bit number. An enum
          // with no listed values goes straight to the random number, because the range of indexes
          // would be empty.
          if (field.enum_value_count > 0 && input_->ConsumeIntegralInRange(0, 7) != 0) {
            return std::to_string(
                field.enum_values[input_->ConsumeIntegralInRange(0, field.enum_value_count - 1)]);
          }
          return std::to_string(input_->ConsumeIntegral<int32_t>());
        case FieldKind::kInt32:
          return std::to_string(static_cast<int32_t>(Integer()));
        case FieldKind::kUint32:
          return std::to_string(static_cast<uint32_t>(Integer()));
        case FieldKind::kInt64:
          return std::to_string(Integer());
        case FieldKind::kUint64:
          return std::to_string(static_cast<uint64_t>(Integer()));
        case FieldKind::kFixed64:
          // The one integer kind here that is written as a quoted string.
          return "\"" + std::to_string(static_cast<uint64_t>(Integer())) + "\"";
        case FieldKind::kFloat:
        case FieldKind::kDouble: {
          const double d = Double();
          // Only NaN differs from itself; it is written as 0, and infinity as a bare word. Other
          // numbers get 17 significant digits, enough to read back the same double, and the
          // longest fit in 32 bytes.
          if (d != d) return "0";
          if (d == std::numeric_limits<double>::infinity()) return "Infinity";
          char buffer[32];
          std::snprintf(buffer, sizeof buffer, "%.17g", d);
          return buffer;
        }
        case FieldKind::kString:
        case FieldKind::kBytes: {
          // One draw in eight sends a table text with its escapes live, to exercise the reader's
          // own handling of them. The other route escapes the value, so the reader gets back the
          // string that was drawn.
          const bool awkward = input_->ConsumeIntegralInRange(0, 7) == 0;
          return awkward ? Quoted(kAwkwardTexts[input_->ConsumeIntegralInRange<size_t>(
                                      0, std::size(kAwkwardTexts) - 1)],
                                  true)
                         : Quoted(String(), false);
        }
        case FieldKind::kMessage:
          return Text(*nested, depth + 1);
      }
      return "null";
    };
    std::string text;
    if (field.repeated) {
      text = "[";
      // A count of zero gives [], which differs from the null of a field that was not chosen.
      const int count = RepeatCount();
      for (int n = 0; n < count; ++n) text += (n == 0 ? "" : ",") + value();
      text += "]";
    } else {
      text = value();
    }
    // The array grows only as far as the highest field number written, so unset fields after it
    // are left off instead of padded with null.
    if (elements.size() <= static_cast<size_t>(field.number)) elements.resize(field.number + 1);
    elements[field.number] = std::move(text);
  }
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    // Empty marks a field with no value. It cannot be confused with an empty string, whose text is
    // two quotes.
    out += elements[i].empty() ? "null" : elements[i];
  }
  return out + "]";
}

// The same walk over a message's descriptor in place of a codec table. Fields are set on the
// message as it stands, without clearing it first. If two members of one oneof are chosen, the
// later clears the earlier.
void HostileValues::Fill(google::protobuf::Message* message, int depth) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (budget_ <= 0 || !input_->ConsumeBool()) continue;
    // The top message is at depth 0 and nesting stops at 5, so at most six levels are filled.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= kMaxDepth) continue;
    const int count = field->is_repeated() ? RepeatCount() : 1;
    // The budget is tested again before each element, because one long string or nested message
    // can use up far more than the one value charged below.
    for (int n = 0; n < count && budget_ > 0; ++n) {
      --budget_;
      const bool repeated = field->is_repeated();
      // Protobuf reflection ends the process when Add is used on a singular field or Set on a
      // repeated one, so each case must choose by `repeated`.
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
          const auto v = static_cast<int32_t>(Integer());
          repeated ? reflection->AddInt32(message, field, v)
                   : reflection->SetInt32(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          const int64_t v = Integer();
          repeated ? reflection->AddInt64(message, field, v)
                   : reflection->SetInt64(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          const auto v = static_cast<uint32_t>(Integer());
          repeated ? reflection->AddUInt32(message, field, v)
                   : reflection->SetUInt32(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          const auto v = static_cast<uint64_t>(Integer());
          repeated ? reflection->AddUInt64(message, field, v)
                   : reflection->SetUInt64(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          const double v = Double();
          repeated ? reflection->AddDouble(message, field, v)
                   : reflection->SetDouble(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const auto v = static_cast<float>(Double());
          repeated ? reflection->AddFloat(message, field, v)
                   : reflection->SetFloat(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL: {
          const bool v = input_->ConsumeBool();
          repeated ? reflection->AddBool(message, field, v)
                   : reflection->SetBool(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          // Mostly a value of the enum; sometimes a number outside it, as a newer server sends.
          const google::protobuf::EnumDescriptor* type = field->enum_type();
          // A protobuf enum has at least one value, so the range of indexes is never empty.
          const int v =
              input_->ConsumeIntegralInRange(0, 7) != 0
                  ? type->value(input_->ConsumeIntegralInRange(0, type->value_count() - 1))
                        ->number()
                  : input_->ConsumeIntegral<int32_t>();
          // These calls take a bare number, which lets a value outside the enum through; AddEnum
          // and SetEnum need a descriptor of a declared value.
          repeated ? reflection->AddEnumValue(message, field, v)
                   : reflection->SetEnumValue(message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // This case serves both string and bytes fields, and the value may hold bytes that are
          // not UTF-8.
          std::string v = String();
          repeated ? reflection->AddString(message, field, std::move(v))
                   : reflection->SetString(message, field, std::move(v));
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The parent owns the nested message, so nothing is freed here. A singular one counts as
          // present even if none of its fields is then set.
          Fill(repeated ? reflection->AddMessage(message, field)
                        : reflection->MutableMessage(message, field),
               depth + 1);
          break;
      }
    }
  }
}

}  // namespace syncer::fuzz
