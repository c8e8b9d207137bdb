/*
 * Turns checksum records to and from bytes without insisting that they be complete, and tells
 * which kind a group key names. ReadRecord fetches bytes through the pending batch and hands them
 * to ParseRecord, while GroupKind checks the number from ParseKind against the known kinds.
 */
#include "syncer/core/checksum/records.h"

#include <google/protobuf/message_lite.h>

#include <cctype>
#include <limits>

#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/type.h"

namespace syncer::checksum_internal {

void ParseRecord(const leveldb::Slice& value, google::protobuf::MessageLite* message) {
  // A failed parse leaves the fields read before the damage: they are used as they are.
  message->ParsePartialFromArray(value.data(), static_cast<int>(value.size()));
}

bool ReadRecord(const db::WriteView& batch, const std::string& key,
                google::protobuf::MessageLite* message) {
  std::string value;
  const leveldb::Status status = batch.Get(key, &value);
  if (!status.ok()) {
    if (!status.IsNotFound()) LOG(ERROR) << "Failed to read " << key << ": " << status.ToString();
    // The message is left untouched, and a failed read looks the same as a missing record; a
    // caller that must tell them apart has to ask the batch.
    return false;
  }
  ParseRecord(value, message);
  return true;
}

std::string Serialize(const google::protobuf::MessageLite& message) {
  return message.SerializePartialAsString();
}

int32_t ParseKind(const leveldb::Slice& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at the first value past the limit keeps the 64-bit sum from overflowing. For
    // "-2147483648" it stops after the last digit, and the negated value still fits exactly.
    if (value > std::numeric_limits<int32_t>::max()) break;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool GroupKind(const leveldb::Slice& suffix, int32_t* kind) {
  *kind = ParseKind(suffix);
  // The kind has been written even when this is false, so callers must check the result before
  // using it.
  return proto::id::Type_IsValid(*kind);
}

bool IsAntimatterSection(const Type& type, const google::protobuf::Message& object) {
  if (type.type() != proto::id::SECTION) return false;
  const syncer::Section* section = MessageAs<syncer::Section>(object);
  return section != nullptr && section->is_antimatter_section();
}

}  // namespace syncer::checksum_internal
