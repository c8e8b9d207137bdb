// Kind handlers: one class per kind of stored object, reached through the `Type` interface, so
// that generic code (the store's reads and writes, checksums, loaders, handlers) never switches
// on the kind itself.
//
// A handler reads the common record header of a message of its kind, makes empty messages of the
// kind and carries the kind's hooks, which run when an object is written, removed, loaded or
// visited. Here every hook has its base behaviour; the kinds' own hooks belong to the layer that
// owns the indexes and checksums they write, and it overrides them there.
//
// Handlers hold no mutable state: the shared instances of `Type::Get` and those made by
// `Type::Create` may be used from any thread at once.
#ifndef SYNCER_CORE_RECORDS_TYPE_H_
#define SYNCER_CORE_RECORDS_TYPE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "leveldb/slice.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace leveldb {
class WriteBatch;
}  // namespace leveldb

namespace syncer {

class Changes;
class Index;
class LocalIndexes;
class Storage;
class Type;

// `message` as the generated class `M`, or null when it is of another class. Generated classes
// are final, so the dynamic type alone decides, without the descriptor lookup that comparing
// descriptors costs on every call.
template <typename M>
const M* MessageAs(const google::protobuf::Message& message) {
  static_assert(std::is_final_v<M>, "a class derived from M would not be recognised");
  return typeid(message) == typeid(M) ? static_cast<const M*>(&message) : nullptr;
}

// What the checksum hook writes into: the store's checksum object implements it.
class ChecksumUpdater {
 public:
  virtual ~ChecksumUpdater() = default;
  // Folds the object into the checksums, adding the changed records to `batch`.
  virtual void Update(leveldb::WriteBatch* batch, const Type& type,
                      const google::protobuf::Message& object) = 0;
};

// The value that both `part_checksum` and `modality` hold when an object's checksums are unknown.
inline constexpr uint64_t kChecksumUnknown = 666;

class Type {
 public:
  // The field numbers of the common record header.
  static constexpr int kIdField = 1;
  static constexpr int kSequenceField = 2;
  static constexpr int kDeletedField = 3;
  static constexpr int kDirtyField = 4;
  static constexpr int kPendingField = 5;
  static constexpr int kTempIdField = 100;
  static constexpr int kRootIdField = 102;
  static constexpr int kPartChecksumField = 103;
  static constexpr int kModalityField = 104;
  static constexpr int kIsGuestField = 105;

  virtual ~Type() = default;

  // The header accessors. The base reads the fields by number through reflection and answers
  // the field's default for a message that lacks one.
  virtual std::string id(const google::protobuf::Message& message) const;
  virtual int64_t sequence(const google::protobuf::Message& message) const;
  virtual bool deleted(const google::protobuf::Message& message) const;
  virtual std::string temp_id(const google::protobuf::Message& message) const;
  // Field 102 when it is not empty, else the id.
  virtual std::string root_id(const google::protobuf::Message& message) const;
  virtual uint64_t part_checksum(const google::protobuf::Message& message) const;
  virtual uint64_t modality(const google::protobuf::Message& message) const;
  virtual bool is_guest(const google::protobuf::Message& message) const;
  // The object has fields changed locally that are not yet uploaded (dirty), or uploaded and
  // not yet answered (pending).
  virtual bool is_dirty(const google::protobuf::Message& message) const;
  virtual bool is_pending(const google::protobuf::Message& message) const;

  virtual proto::id::Type type() const = 0;
  // A new empty message of the kind; null for a kind without a class.
  virtual std::unique_ptr<google::protobuf::Message> New() const;
  // The class of the kind's messages; null for a kind without a class.
  virtual const google::protobuf::Descriptor* descriptor() const { return nullptr; }
  // Whether `message` is of the kind's class; never for a kind without a class.
  virtual bool Holds(const google::protobuf::Message& message) const { return false; }

  // Hooks. Each does nothing here, except as said.
  //
  // Puts the object's index entries into `batch`, or deletes them when `remove` is set. A removal
  // is handed the stored version itself; a put is handed in `stored` the version whose entries
  // the store still holds, or null when it holds none (there is none, or its entries are already
  // deleted in `batch`). An entry of the object's own that is to go but is not held is not
  // deleted again: that would change no record, yet leveldb keeps the delete until a compaction
  // reaches the last level, and every walk across that stretch of keys steps over it.
  virtual void UpdateIndexes(leveldb::WriteBatch* batch, const Index& index,
                             LocalIndexes* local_indexes, const google::protobuf::Message& object,
                             const google::protobuf::Message* stored, bool remove,
                             Changes* changes) const {}
  // Queues or drops the downloads of the object's parcels.
  virtual void UpdateParcels(leveldb::WriteBatch* batch, Storage* storage,
                             const google::protobuf::Message& object, bool remove,
                             Changes* changes) const {}
  // The object created under `temp_id` now has the server id `id`: moves its child lists and
  // the references that other objects hold.
  virtual void MoveChildren(leveldb::WriteBatch* batch, Storage* storage,
                            const google::protobuf::Message& object, const std::string& temp_id,
                            const std::string& id, Changes* changes) const {}
  // Reports the object's list memberships to `changes`.
  virtual void AddIndexChanges(const google::protobuf::Message& object, Changes* changes) const {}
  // Calls checksum->Update with this handler.
  virtual void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& object,
                              ChecksumUpdater* checksum) const;

  // Sets `part_checksum` and `modality` to kChecksumUnknown.
  void MarkChecksumsUnknown(google::protobuf::Message* message) const;

  // A new handler for `kind`; an UnknownType for a code without a class of its own.
  static std::unique_ptr<Type> Create(proto::id::Type kind);
  // The shared handler of `kind`, or of the kind that `id` names. Codes outside the enum's range
  // share the handler of kNoType.
  static const Type& Get(proto::id::Type kind);
  static const Type& Get(leveldb::Slice id);

 protected:
  // The header field numbered `number`, or null when the message has none.
  static const google::protobuf::FieldDescriptor* HeaderField(
      const google::protobuf::Message& message, int number);
};

// Calls `visit` with a handler of every value of proto::id::Type, in ascending order.
void ForEachType(const std::function<void(const Type&)>& visit);

namespace types {

// The typed layer: the accessors read the generated fields of `M`. A message of another class
// is read through the base's reflection.
template <typename M>
class KnownType : public Type {
 public:
  std::string id(const google::protobuf::Message& message) const override;
  int64_t sequence(const google::protobuf::Message& message) const override;
  bool deleted(const google::protobuf::Message& message) const override;
  std::string temp_id(const google::protobuf::Message& message) const override;
  // The `root_id` field when it is set, even to an empty value, else the id.
  std::string root_id(const google::protobuf::Message& message) const override;
  uint64_t part_checksum(const google::protobuf::Message& message) const override;
  uint64_t modality(const google::protobuf::Message& message) const override;
  bool is_guest(const google::protobuf::Message& message) const override;
  bool is_dirty(const google::protobuf::Message& message) const override;
  bool is_pending(const google::protobuf::Message& message) const override;
  std::unique_ptr<google::protobuf::Message> New() const override;
  const google::protobuf::Descriptor* descriptor() const override { return M::descriptor(); }
  bool Holds(const google::protobuf::Message& message) const override {
    return MessageAs<M>(message) != nullptr;
  }

 protected:
  // The message as `M`, or null when it is of another class.
  static const M* As(const google::protobuf::Message& message) { return MessageAs<M>(message); }
};

// A kind whose handler is the typed layer as it is.
template <typename M, proto::id::Type kKind>
class SimpleKind : public KnownType<M> {
 public:
  proto::id::Type type() const override { return kKind; }
};

using Thread = SimpleKind<syncer::Thread, proto::id::THREAD>;
using Document = SimpleKind<syncer::Document, proto::id::DOCUMENT>;
using Message = SimpleKind<syncer::Message, proto::id::MESSAGE>;
using User = SimpleKind<syncer::User, proto::id::USER>;
using ThreadMember = SimpleKind<syncer::ThreadMember, proto::id::THREAD_MEMBER>;
using Contact = SimpleKind<syncer::Contact, proto::id::CONTACT>;
using Folder = SimpleKind<syncer::Folder, proto::id::FOLDER>;
using FolderMember = SimpleKind<syncer::FolderMember, proto::id::FOLDER_MEMBER>;
using FolderObject = SimpleKind<syncer::FolderObject, proto::id::FOLDER_OBJECT>;
using Workgroup = SimpleKind<syncer::Workgroup, proto::id::WORKGROUP>;
using WorkgroupMember = SimpleKind<syncer::WorkgroupMember, proto::id::WORKGROUP_MEMBER>;
using InvitedThreadMember =
    SimpleKind<syncer::InvitedThreadMember, proto::id::INVITED_THREAD_MEMBER>;
using InvitedFolderMember =
    SimpleKind<syncer::InvitedFolderMember, proto::id::INVITED_FOLDER_MEMBER>;
using ServiceImport = SimpleKind<syncer::ServiceImport, proto::id::SERVICE_IMPORT>;
using FolderUser = SimpleKind<syncer::FolderUser, proto::id::FOLDER_USER>;
using UserRequest = SimpleKind<syncer::UserRequest, proto::id::USER_REQUEST>;
using Company = SimpleKind<syncer::Company, proto::id::COMPANY>;
using CompanyMember = SimpleKind<syncer::CompanyMember, proto::id::COMPANY_MEMBER>;
using Signal = SimpleKind<syncer::Signal, proto::id::SIGNAL>;
using InvitedCompanyMember =
    SimpleKind<syncer::InvitedCompanyMember, proto::id::INVITED_COMPANY_MEMBER>;
using ElementConfig = SimpleKind<syncer::ElementConfig, proto::id::ELEMENT_CONFIG>;
using BrightlaneRecord = SimpleKind<syncer::BrightlaneRecord, proto::id::BRIGHTLANE_RECORD>;

// A document section. Its checksums count under its thread, whatever its own `root_id` holds,
// and an antimatter section adds nothing to them.
class Section : public KnownType<syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::SECTION; }
  std::string root_id(const google::protobuf::Message& message) const override;
  uint64_t part_checksum(const google::protobuf::Message& message) const override;
};

// A section stored inside a spreadsheet row's cell chunk rather than as an object of its own.
// It has no root of its own: asking for one is logged and answered with an empty id.
class CellSection : public KnownType<syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::CELL_SECTION; }
  std::string root_id(const google::protobuf::Message& message) const override;
};

// The handler of a code without a class: the base's reflective accessors, no messages.
class UnknownType final : public Type {
 public:
  explicit UnknownType(proto::id::Type kind) : kind_(kind) {}
  proto::id::Type type() const override { return kind_; }

 private:
  const proto::id::Type kind_;
};

}  // namespace types

// Orders the versions of a stored parcel.
class ParcelType {
 public:
  virtual ~ParcelType() = default;
  virtual bool IsOlderVersion(const std::string& stored, const std::string& incoming) const = 0;

  // The ordering of `type`, or null for a type that the store does not keep.
  static std::unique_ptr<ParcelType> Create(Parcel_Type type);
};

// Versions are decimal numbers without leading zeros: a shorter one is older, and among equal
// lengths the bytewise smaller one.
class ParcelTypeImpl final : public ParcelType {
 public:
  bool IsOlderVersion(const std::string& stored, const std::string& incoming) const override;
};

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_TYPE_H_
