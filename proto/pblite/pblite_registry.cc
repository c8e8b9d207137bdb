#include "proto/pblite/pblite_registry.h"

namespace pblite::testing {
namespace {

// Built on first use, so that registrations from other files' initialisers find it ready.
std::vector<const MessageInfo*>& Registry() {
  static auto* const registry = new std::vector<const MessageInfo*>();
  return *registry;
}

}  // namespace

bool RegisterMessages(const MessageInfo* messages, int count) {
  for (int i = 0; i < count; ++i) Registry().push_back(&messages[i]);
  return true;
}

const std::vector<const MessageInfo*>& RegisteredMessages() { return Registry(); }

const MessageInfo* FindMessage(std::string_view full_name) {
  for (const MessageInfo* message : Registry()) {
    if (full_name == message->full_name) return message;
  }
  return nullptr;
}

}  // namespace pblite::testing
