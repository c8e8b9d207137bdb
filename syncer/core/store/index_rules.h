// Which stored index lists an object belongs to, kind by kind, under which sort key and when it
// leaves them; which lists it reports as memberships; and which child lists and references move
// when a temporary id is replaced. The list names are read by name by the handlers and loaders.
//
// Pure functions of the object; thread-safe.
#ifndef SYNCER_CORE_STORE_INDEX_RULES_H_
#define SYNCER_CORE_STORE_INDEX_RULES_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/id.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

// One entry of one list. `removed` is the row's own removal condition; a write that replaces or
// tombstones the object removes every row whatever it says. A `shared` entry may have been put
// by another object (a reply files the message it answers), so its removal is always written;
// any other entry is the object's own and is stored only as one of its versions put it.
struct IndexRow {
  std::string list;
  std::string id;
  std::string sort_key;
  bool removed = false;
  bool shared = false;
};

// The rows of `object`, a message of `kind`, in the order they are written. `user_id` is the
// signed-in user's, which decides the list of threads the user created. `remove` tells a removal
// pass, which also takes a message's own entry out of its thread's reply chain.
std::vector<IndexRow> IndexRows(proto::id::Type kind, const google::protobuf::Message& object,
                                const std::string& user_id, bool remove);

// The (list, id) pairs that a changed object reports as its current memberships. These rules are
// simpler than IndexRows and differ from them on purpose in places; each side keeps its own.
std::vector<std::pair<std::string, std::string>> MembershipLists(
    proto::id::Type kind, const google::protobuf::Message& object);

// What follows a parent whose temporary id was replaced: the child lists named after it, and the
// dirty children of `child_kinds` whose string fields `fields` still hold the temporary id.
struct ChildRule {
  std::vector<const char*> lists;
  std::set<int> child_kinds;
  std::vector<const char*> fields;
};
// Null for a kind without children.
const ChildRule* ChildRuleFor(proto::id::Type kind);

}  // namespace syncer

#endif  // SYNCER_CORE_STORE_INDEX_RULES_H_
