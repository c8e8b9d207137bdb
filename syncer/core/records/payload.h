// Walking the objects of a sync payload, and adding an object of an id's kind to one, without a
// switch over the payload's per-kind lists at every caller. Pure functions; thread-safe for
// distinct payloads.
#ifndef SYNCER_CORE_RECORDS_PAYLOAD_H_
#define SYNCER_CORE_RECORDS_PAYLOAD_H_

#include <functional>
#include <string>

#include "leveldb/slice.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

class Payload;
class Type;

using PayloadObjectVisitor = std::function<bool(const std::string& id, const Type& type,
                                                const google::protobuf::Message& object)>;

// Calls `visit` for every object of the payload's per-kind lists, list by list in a fixed order
// (threads, documents, sections, messages, ...), each list from first to last. Cell sections and
// the payload's other lists are not visited. Stops and returns false as soon as `visit` does.
bool ForEachPayloadObject(const Payload& payload, const PayloadObjectVisitor& visit);

// Appends an empty object to the payload's list of the kind that `id` names and returns it, owned
// by the payload, for the caller to fill (the id is not set). Null, with the payload unchanged,
// when the kind has no list (cell sections, navigation ids, unrecognised ids).
google::protobuf::Message* AddObjectToPayload(Payload* payload, leveldb::Slice id);

}  // namespace syncer

#endif  // SYNCER_CORE_RECORDS_PAYLOAD_H_
