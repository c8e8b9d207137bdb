/*
 * Ties each object kind to its repeated field in the payload through one table that serves both
 * functions. The walk takes the rows in order and hands the visitor each object with its id and
 * type; the append derives a kind from an id and looks for its row. A kind without a row is
 * skipped by the first and refused with null by the second.
 */
#include "syncer/core/records/payload.h"

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

// One per-kind list of a payload: its kind and how to reach it.
struct PayloadList {
  // Kinds must not repeat in the table: the append takes the first match, while the walk would
  // visit both rows.
  proto::id::Type kind;
  // Calls `visit` on each element; false when a call returned false.
  bool (*walk)(const Payload& payload, const PayloadObjectVisitor& visit);
  google::protobuf::Message* (*add)(Payload* payload);
};

// A template because each list has its own element type; all it asks of an element is id() and the
// message base class.
template <typename List>
bool WalkList(const List& list, proto::id::Type kind, const PayloadObjectVisitor& visit) {
  // Looked up once per list, since all its elements share the kind.
  const Type& type = Type::Get(kind);
  for (const auto& object : list) {
    if (!visit(object.id(), type, object)) return false;
  }
  return true;
}

// For `threads` this yields payload.threads() and payload->add_threads(). The lambdas capture
// nothing, which is what lets them convert to the plain function pointers of PayloadList.
#define ORVA_PAYLOAD_LIST(field, kind)                                                        \
  PayloadList {                                                                               \
    proto::id::kind,                                                                          \
        [](const Payload& payload, const PayloadObjectVisitor& visit) {                       \
          return WalkList(payload.field(), proto::id::kind, visit);                           \
        },                                                                                    \
        [](Payload* payload) -> google::protobuf::Message* { return payload->add_##field(); } \
  }

// The order of the walk.
const PayloadList kLists[] = {
    ORVA_PAYLOAD_LIST(threads, THREAD),
    ORVA_PAYLOAD_LIST(documents, DOCUMENT),
    ORVA_PAYLOAD_LIST(sections, SECTION),
    ORVA_PAYLOAD_LIST(messages, MESSAGE),
    ORVA_PAYLOAD_LIST(thread_members, THREAD_MEMBER),
    ORVA_PAYLOAD_LIST(invited_thread_members, INVITED_THREAD_MEMBER),
    ORVA_PAYLOAD_LIST(folder_objects, FOLDER_OBJECT),
    ORVA_PAYLOAD_LIST(folders, FOLDER),
    ORVA_PAYLOAD_LIST(folder_members, FOLDER_MEMBER),
    ORVA_PAYLOAD_LIST(invited_folder_members, INVITED_FOLDER_MEMBER),
    ORVA_PAYLOAD_LIST(folder_users, FOLDER_USER),
    ORVA_PAYLOAD_LIST(users, USER),
    ORVA_PAYLOAD_LIST(signals, SIGNAL),
    ORVA_PAYLOAD_LIST(contacts, CONTACT),
    ORVA_PAYLOAD_LIST(user_requests, USER_REQUEST),
    ORVA_PAYLOAD_LIST(service_imports, SERVICE_IMPORT),
    ORVA_PAYLOAD_LIST(workgroups, WORKGROUP),
    ORVA_PAYLOAD_LIST(workgroup_members, WORKGROUP_MEMBER),
    ORVA_PAYLOAD_LIST(companies, COMPANY),
    ORVA_PAYLOAD_LIST(company_members, COMPANY_MEMBER),
    ORVA_PAYLOAD_LIST(invited_company_members, INVITED_COMPANY_MEMBER),
    ORVA_PAYLOAD_LIST(element_configs, ELEMENT_CONFIG),
    ORVA_PAYLOAD_LIST(brightlane_records, BRIGHTLANE_RECORD),
};

#undef ORVA_PAYLOAD_LIST

}  // namespace

// True for an empty payload, without a call of `visit`.
bool ForEachPayloadObject(const Payload& payload, const PayloadObjectVisitor& visit) {
  for (const PayloadList& list : kLists) {
    // A refusal inside one list also ends the walk over the lists after it.
    if (!list.walk(payload, visit)) return false;
  }
  return true;
}

google::protobuf::Message* AddObjectToPayload(Payload* payload, leveldb::Slice id) {
  // The id serves here just to find the kind; it is not written to the new object.
  const proto::id::Type kind = ID::Type(id);
  for (const PayloadList& list : kLists) {
    if (list.kind == kind) return list.add(payload);
  }
  return nullptr;
}

}  // namespace syncer
