#ifndef SYNCER_CORE_BASE_ORDER_H_
#define SYNCER_CORE_BASE_ORDER_H_

#include <string>

namespace syncer {

// Order keys of user-ordered lists: short strings of ASCII letters whose bytewise order is the
// list order, so that an item can be placed between two others without renumbering the rest. A
// generated key never ends in 'A', which keeps room below every key. Pure functions.
class Order {
 public:
  Order() = delete;

  // A key after `before` and before `after`; an empty neighbour is no bound. "aaa" when both are
  // empty, and also when no key can be placed between them (`before` not below `after`, or keys
  // that were not generated here): neighbours come from the server, so that is no fault of ours.
  // The key is at most six characters longer than the longer neighbour.
  static std::string Generate(const std::string& before, const std::string& after);

  // The mirror key: for keys of letters, a below b exactly when Reverse(b) is below Reverse(a),
  // so an ascending index of mirrors lists items in reverse.
  static std::string Reverse(const std::string& key);
};

}  // namespace syncer

#endif  // SYNCER_CORE_BASE_ORDER_H_
