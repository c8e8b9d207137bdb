#ifndef SYNCER_CORE_BASE_ID_H_
#define SYNCER_CORE_BASE_ID_H_

#include <array>
#include <string>

#include "leveldb/slice.h"
#include "proto/id.pb.h"

// Object ids. The kind of an object is never stored beside its id: it is read from the id's text.
//
//   server id             11 characters; [3] is 'A' or '9', [4] the kind character
//   temporary id          "temp:" + kind character + 31 lowercase hex digits, made on this device
//                         before the server has named the object
//   temporary thread id   "temp:A:" + 3 shard characters + 32 lowercase hex digits
//   cell-section id       "s:" + row id + ";" + column id
//   temporary cell id     "temp:s:" + row id + ";" + column id, row or column temporary
//   new cell-section id   "temp:s:" + row id + ";" + column id, neither temporary; not temporary
//   new-section id        "temp:C:" + at least two characters; a section placed here, not temporary
//   navigation id         "navigation:" + at least one character
//   CRM record id         "sr:" + at least one character
//
// A kind character encodes a kind code below 62: 'A'-'Z' are 0-25, 'a'-'z' 26-51, '0'-'9' 52-61.
// The classification is pure and total: any byte string, however malformed, gets an answer, and
// ids from the interface are safe to pass. The functions that make ids draw from random.h. All
// functions are thread-safe.

namespace syncer {

// The code that names no kind; it is no value of proto::id::Type.
inline constexpr proto::id::Type kNoType = static_cast<proto::id::Type>(85);

// The kinds whose stored objects are loaded at start-up to fill the in-memory indexes, in
// ascending order; a change collector also copies changed objects of these kinds.
inline constexpr std::array<proto::id::Type, 13> kInitialObjectTypes = {
    proto::id::THREAD,        proto::id::DOCUMENT,       proto::id::USER,
    proto::id::CONTACT,       proto::id::FOLDER,         proto::id::FOLDER_MEMBER,
    proto::id::FOLDER_OBJECT, proto::id::WORKGROUP,      proto::id::USER_REQUEST,
    proto::id::COMPANY,       proto::id::COMPANY_MEMBER, proto::id::SIGNAL,
    proto::id::ELEMENT_CONFIG};

namespace ID {

// The kind an id names, or kNoType.
proto::id::Type Type(leveldb::Slice id);
bool IsTempId(leveldb::Slice id);
bool IsNewSectionId(leveldb::Slice id);
// At least 9 characters starting with "temp:s:".
bool HasTempCellSectionPrefix(leveldb::Slice id);
bool IsCellSectionId(leveldb::Slice id);
bool IsNavigationId(leveldb::Slice id);
bool IsBrightlaneRecordSyncerId(leveldb::Slice id);
bool IsMessageId(leveldb::Slice id);
// Type(id) is a kind of proto::id::Type.
bool IsValid(leveldb::Slice id);
// A temporary id whose kind character names a kind of proto::id::Type.
bool IsValidTempId(leveldb::Slice id);

// The row part of a cell-section id: after its prefix, up to the first ';' or the end.
std::string GetRowId(const std::string& id);
// The column part of a cell-section id: after the first ';'; the whole id when there is none.
std::string GetColId(const std::string& id);

// The kind of a kind character, or kNoType.
proto::id::Type TypeFromChar(char c);
// The kind character of a code below 62; a larger code is a fault of the caller and ends the
// process.
char CharFromType(proto::id::Type type);

std::string NewTempId(proto::id::Type type);
std::string NewTempThreadId(const std::string& shard);
// Uniform in [0, 32768], both ends included.
int RandomShardValue();
// Three characters for bits 10-14, 5-9 and 0-4 of `value`; higher bits are dropped.
std::string EncodeShard(unsigned value);
// 32 lowercase hex digits.
std::string RandomHex128();
// An id in server form. A non-empty `prefix` gives characters 0-3 and has at least four.
std::string NewId(proto::id::Type type, const std::string& prefix);

}  // namespace ID
}  // namespace syncer

#endif  // SYNCER_CORE_BASE_ID_H_
