/*
 * Gives generic code one way to read the record header of any stored object, whatever its class.
 * The base Type finds header fields by number through reflection, while KnownType reads the
 * generated accessors when the message is exactly its class and otherwise falls back to the base.
 * Create maps a kind code to a new handler, and Get serves shared handlers from a table that
 * Create fills on first use. Section and CellSection replace the few accessors whose answer
 * differs for them. The end of the file orders parcel versions, apart from the handlers.
 */
#include "syncer/core/records/type.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>

#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// Kind codes run from 0 to kNoType; the shared handlers cover them all.
constexpr int kKindCount = static_cast<int>(kNoType) + 1;

// Returns the field only if its number, C++ type and repeatedness all match. Protobuf treats a
// reflective getter called on a field of the wrong type as a fatal usage error, so the helpers
// below go through this check and answer a default instead. If a message had a uint64 at number
// 100, for example, temp_id would read as empty.
const FieldDescriptor* FieldOfType(const pb::Message& message, int number,
                                   FieldDescriptor::CppType cpp_type, bool repeated) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  if (field == nullptr || field->cpp_type() != cpp_type || field->is_repeated() != repeated) {
    return nullptr;
  }
  return field;
}

// An absent or mismatched field and an unset one look alike to the caller. CPPTYPE_STRING covers
// both string and bytes fields.
std::string StringField(const pb::Message& message, int number) {
  const FieldDescriptor* field =
      FieldOfType(message, number, FieldDescriptor::CPPTYPE_STRING, false);
  return field ? message.GetReflection()->GetString(message, field) : std::string();
}

bool BoolField(const pb::Message& message, int number) {
  const FieldDescriptor* field = FieldOfType(message, number, FieldDescriptor::CPPTYPE_BOOL, false);
  return field && message.GetReflection()->GetBool(message, field);
}

uint64_t Uint64Field(const pb::Message& message, int number) {
  const FieldDescriptor* field =
      FieldOfType(message, number, FieldDescriptor::CPPTYPE_UINT64, false);
  return field ? message.GetReflection()->GetUInt64(message, field) : 0;
}

// Tests is_repeated before asking for the size, because FieldSize is not allowed on a singular
// field. The element type is not checked, since only the count matters.
bool HasElements(const pb::Message& message, int number) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  return field != nullptr && field->is_repeated() &&
         message.GetReflection()->FieldSize(message, field) > 0;
}

}  // namespace

// Unlike FieldOfType, this checks neither type nor repeatedness, so a caller must do so before
// using a typed reflective getter on the result.
const FieldDescriptor* Type::HeaderField(const pb::Message& message, int number) {
  return message.GetDescriptor()->FindFieldByNumber(number);
}

std::string Type::id(const pb::Message& message) const { return StringField(message, kIdField); }

int64_t Type::sequence(const pb::Message& message) const {
  const FieldDescriptor* field =
      FieldOfType(message, kSequenceField, FieldDescriptor::CPPTYPE_INT64, false);
  return field ? message.GetReflection()->GetInt64(message, field) : 0;
}

bool Type::deleted(const pb::Message& message) const { return BoolField(message, kDeletedField); }

std::string Type::temp_id(const pb::Message& message) const {
  return StringField(message, kTempIdField);
}

// The fallback calls the virtual id, so a derived handler's override applies. A root that is set
// but empty counts as missing here, which differs from KnownType::root_id.
std::string Type::root_id(const pb::Message& message) const {
  std::string root = StringField(message, kRootIdField);
  return root.empty() ? id(message) : root;
}

uint64_t Type::part_checksum(const pb::Message& message) const {
  return Uint64Field(message, kPartChecksumField);
}

uint64_t Type::modality(const pb::Message& message) const {
  return Uint64Field(message, kModalityField);
}

bool Type::is_guest(const pb::Message& message) const { return BoolField(message, kIsGuestField); }

bool Type::is_dirty(const pb::Message& message) const { return HasElements(message, kDirtyField); }

bool Type::is_pending(const pb::Message& message) const {
  return HasElements(message, kPendingField);
}

// Handlers without a class, such as UnknownType, keep this version, so generic callers have to
// check for null.
std::unique_ptr<pb::Message> Type::New() const { return nullptr; }

// Passes the handler itself along, so that the updater reads the object through the kind's
// overrides, such as the thread id that Section gives as root.
void Type::UpdateChecksum(leveldb::WriteBatch* batch, const pb::Message& object,
                          ChecksumUpdater* checksum) const {
  checksum->Update(batch, *this, object);
}

// Works through reflection for every kind and silently skips a field that the message lacks or
// holds with another type. For an antimatter section the field is written, yet
// Section::part_checksum still answers 0.
void Type::MarkChecksumsUnknown(pb::Message* message) const {
  const Reflection* reflection = message->GetReflection();
  for (int number : {kPartChecksumField, kModalityField}) {
    const FieldDescriptor* field =
        FieldOfType(*message, number, FieldDescriptor::CPPTYPE_UINT64, false);
    if (field != nullptr) reflection->SetUInt64(message, field, kChecksumUnknown);
  }
}

// Never returns null. A new kind with a class needs a case here; without one its code falls to the
// default and gets a handler that makes no messages.
std::unique_ptr<Type> Type::Create(proto::id::Type kind) {
  switch (kind) {
    case proto::id::THREAD:
      return std::make_unique<types::Thread>();
    case proto::id::DOCUMENT:
      return std::make_unique<types::Document>();
    case proto::id::SECTION:
      return std::make_unique<types::Section>();
    case proto::id::MESSAGE:
      return std::make_unique<types::Message>();
    case proto::id::USER:
      return std::make_unique<types::User>();
    case proto::id::THREAD_MEMBER:
      return std::make_unique<types::ThreadMember>();
    case proto::id::CONTACT:
      return std::make_unique<types::Contact>();
    case proto::id::FOLDER:
      return std::make_unique<types::Folder>();
    case proto::id::FOLDER_MEMBER:
      return std::make_unique<types::FolderMember>();
    case proto::id::FOLDER_OBJECT:
      return std::make_unique<types::FolderObject>();
    case proto::id::WORKGROUP:
      return std::make_unique<types::Workgroup>();
    case proto::id::WORKGROUP_MEMBER:
      return std::make_unique<types::WorkgroupMember>();
    case proto::id::INVITED_THREAD_MEMBER:
      return std::make_unique<types::InvitedThreadMember>();
    case proto::id::INVITED_FOLDER_MEMBER:
      return std::make_unique<types::InvitedFolderMember>();
    case proto::id::SERVICE_IMPORT:
      return std::make_unique<types::ServiceImport>();
    case proto::id::FOLDER_USER:
      return std::make_unique<types::FolderUser>();
    case proto::id::USER_REQUEST:
      return std::make_unique<types::UserRequest>();
    case proto::id::COMPANY:
      return std::make_unique<types::Company>();
    case proto::id::COMPANY_MEMBER:
      return std::make_unique<types::CompanyMember>();
    case proto::id::SIGNAL:
      return std::make_unique<types::Signal>();
    case proto::id::INVITED_COMPANY_MEMBER:
      return std::make_unique<types::InvitedCompanyMember>();
    case proto::id::ELEMENT_CONFIG:
      return std::make_unique<types::ElementConfig>();
    // Handles the same message class as SECTION, so Holds is true for a syncer::Section in both
    // handlers. The kind must therefore come from the id or the context, not from the message.
    case proto::id::CELL_SECTION:
      return std::make_unique<types::CellSection>();
    case proto::id::BRIGHTLANE_RECORD:
      return std::make_unique<types::BrightlaneRecord>();
    default:
      return std::make_unique<types::UnknownType>(kind);
  }
}

// C++ initialises a local static once even when several threads arrive together, so the first call
// needs no lock, and the table is only read afterwards.
const Type& Type::Get(proto::id::Type kind) {
  // Made once and never destroyed, so that handlers stay valid during the process's exit.
  static const auto* const kShared = [] {
    auto* shared = new std::array<std::unique_ptr<Type>, kKindCount>();
    // Codes without a class get an entry as well: an UnknownType that reports its own code from
    // type().
    for (int code = 0; code < kKindCount; ++code) {
      (*shared)[code] = Create(static_cast<proto::id::Type>(code));
    }
    return shared;
  }();
  const int code = static_cast<int>(kind);
  // The array does not check its index. A code of -1 or of kNoType + 1 is sent to the last entry,
  // so its handler reports kNoType rather than the code asked for.
  return *(*kShared)[code >= 0 && code < kKindCount ? code : static_cast<int>(kNoType)];
}

// Any code that the id yields leads to a handler, because the overload for kinds handles codes
// outside the table.
const Type& Type::Get(leveldb::Slice id) { return Get(ID::Type(id)); }

void ForEachType(const std::function<void(const Type&)>& visit) {
  // The walk ends at BRIGHTLANE_RECORD; a kind numbered above it would be passed over until this
  // bound is raised.
  for (int code = 0; code <= static_cast<int>(proto::id::BRIGHTLANE_RECORD); ++code) {
    // Skips gaps in the numbering, for which Get would still return an UnknownType.
    if (proto::id::Type_IsValid(code)) visit(Type::Get(static_cast<proto::id::Type>(code)));
  }
}

namespace types {

// The accessors below share this shape. The qualified call to Type::id bypasses virtual dispatch;
// a plain id(message) would call this override again without end for a message of another class.
template <typename M>
std::string KnownType<M>::id(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->id() : Type::id(message);
}

template <typename M>
int64_t KnownType<M>::sequence(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->sequence() : Type::sequence(message);
}

template <typename M>
bool KnownType<M>::deleted(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->deleted() : Type::deleted(message);
}

template <typename M>
std::string KnownType<M>::temp_id(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->temp_id() : Type::temp_id(message);
}

// Presence decides here, not content: with id "a1" and a root_id set to the empty string this
// answers the empty string, while the reflective base would answer "a1". For another class, the
// base's fallback comes back through this class's id, which then ends in Type::id.
template <typename M>
std::string KnownType<M>::root_id(const pb::Message& message) const {
  const M* m = As(message);
  if (m == nullptr) return Type::root_id(message);
  return m->has_root_id() ? m->root_id() : m->id();
}

template <typename M>
uint64_t KnownType<M>::part_checksum(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->part_checksum() : Type::part_checksum(message);
}

template <typename M>
uint64_t KnownType<M>::modality(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->modality() : Type::modality(message);
}

template <typename M>
bool KnownType<M>::is_guest(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->is_guest() : Type::is_guest(message);
}

// Any entry in the repeated field counts, whatever it holds.
template <typename M>
bool KnownType<M>::is_dirty(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->dirty_size() > 0 : Type::is_dirty(message);
}

template <typename M>
bool KnownType<M>::is_pending(const pb::Message& message) const {
  const M* m = As(message);
  return m ? m->pending_size() > 0 : Type::is_pending(message);
}

// The caller owns the message, and its class is the one that As and Holds accept.
template <typename M>
std::unique_ptr<pb::Message> KnownType<M>::New() const {
  return std::make_unique<M>();
}

// The member templates are defined in this file only, so other translation units link against
// these instantiations. A handler for a new message class needs a line here as well as its case in
// Type::Create.
template class KnownType<syncer::Thread>;
template class KnownType<syncer::Document>;
// Serves both Section and CellSection, which derive from the same KnownType.
template class KnownType<syncer::Section>;
template class KnownType<syncer::Message>;
template class KnownType<syncer::User>;
template class KnownType<syncer::ThreadMember>;
template class KnownType<syncer::Contact>;
template class KnownType<syncer::Folder>;
template class KnownType<syncer::FolderMember>;
template class KnownType<syncer::FolderObject>;
template class KnownType<syncer::Workgroup>;
template class KnownType<syncer::WorkgroupMember>;
template class KnownType<syncer::InvitedThreadMember>;
template class KnownType<syncer::InvitedFolderMember>;
template class KnownType<syncer::ServiceImport>;
template class KnownType<syncer::FolderUser>;
template class KnownType<syncer::UserRequest>;
template class KnownType<syncer::Company>;
template class KnownType<syncer::CompanyMember>;
template class KnownType<syncer::Signal>;
template class KnownType<syncer::InvitedCompanyMember>;
template class KnownType<syncer::ElementConfig>;
template class KnownType<syncer::BrightlaneRecord>;

// Answers thread_id even when it is empty and does not fall back to the section's id. Only a
// message of another class takes the header's root_id.
std::string Section::root_id(const pb::Message& message) const {
  const syncer::Section* section = As(message);
  return section ? section->thread_id() : KnownType::root_id(message);
}

// With a stored part_checksum of 42, an ordinary section answers 42 and an antimatter section 0.
uint64_t Section::part_checksum(const pb::Message& message) const {
  const syncer::Section* section = As(message);
  if (section == nullptr) return KnownType::part_checksum(message);
  return section->is_antimatter_section() ? 0 : section->part_checksum();
}

// Does not look at the message's class: each call logs a warning with the id and returns an empty
// string, so callers must not take the result for a usable key.
std::string CellSection::root_id(const pb::Message& message) const {
  LOG(WARN) << "root_id should not be called on cell section " << id(message);
  return std::string();
}

}  // namespace types

// The listed types share one ordering. For the others the result is null, which callers must check
// before comparing versions.
std::unique_ptr<ParcelType> ParcelType::Create(Parcel_Type type) {
  switch (type) {
    case Parcel::THUMBNAIL:
    case Parcel::ELEMENT_RESOURCE_MANIFEST:
    case Parcel::BRIGHTLANE_RECORD_DESCRIBE:
      return std::make_unique<ParcelTypeImpl>();
    default:
      return nullptr;
  }
}

// Length goes first because bytes alone would misorder numbers: "9" is older than "10" although
// '9' is greater than '1'. With equal lengths, "123" is older than "124", and identical versions
// are not older. No conversion to an integer takes place, so long versions cannot overflow. A
// leading zero would break the order, as "010" would rank above "9" by length and also above "10".
bool ParcelTypeImpl::IsOlderVersion(const std::string& stored, const std::string& incoming) const {
  if (stored.size() != incoming.size()) return stored.size() < incoming.size();
  // std::string compares bytes as unsigned characters.
  return stored.compare(incoming) < 0;
}

}  // namespace syncer
