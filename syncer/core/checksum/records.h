// Small helpers shared by the checksum units: reading a record as far as it parses, the kind in
// the last part of a group key, and the records whose checksum is zero by design.
#ifndef SYNCER_CORE_CHECKSUM_RECORDS_H_
#define SYNCER_CORE_CHECKSUM_RECORDS_H_

#include <cstdint>
#include <string>

#include "leveldb/slice.h"
#include "leveldb/status.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace syncer {

class Type;

namespace db {
class WriteView;
}  // namespace db

namespace checksum_internal {

// Parses `value` into `message`, keeping whatever was read before a damaged part.
void ParseRecord(const leveldb::Slice& value, google::protobuf::MessageLite* message);
// Reads `key` through the write in flight. True when it is stored; a read error is logged.
bool ReadRecord(const db::WriteView& batch, const std::string& key,
                google::protobuf::MessageLite* message);
std::string Serialize(const google::protobuf::MessageLite& message);

// The text read as C's atoi does: leading blanks, a sign, the digits up to the first other
// character; 0 without digits. Values beyond 32 bits are clamped.
int32_t ParseKind(const leveldb::Slice& text);
// The kind of a group record whose key suffix (after the root's group prefix) is `suffix`, when
// it names a kind of proto::id::Type.
bool GroupKind(const leveldb::Slice& suffix, int32_t* kind);

// A section that only cancels another out: its checksum is zero by design, not by a fault.
bool IsAntimatterSection(const Type& type, const google::protobuf::Message& object);

}  // namespace checksum_internal
}  // namespace syncer

#endif  // SYNCER_CORE_CHECKSUM_RECORDS_H_
