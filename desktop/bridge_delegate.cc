/*
 * Turns engine events into calls on the host's callbacks, each tested first, so a host that leaves
 * one unset just misses that event. Applied changes go through Push, which builds the script text;
 * the other events call their callback directly. Callbacks that carry script text also get the
 * database's current user id, read at the moment of the call.
 */
#include "desktop/bridge_delegate.h"

#include <string>

#include "desktop/native_bridge.h"
#include "platform/base64.h"
#include "proto/api.pb.h"
#include "proto/bridge.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/editor.h"

namespace syncer::bridge {
namespace {

// Takes its argument by value because the encoder rewrites the string in place; the record's own
// field stays as it was. For example, "hi" comes back as "aGk=".
std::string Base64(std::string text) {
  modp_b64_encode(text);
  return text;
}

}  // namespace

Delegate::Delegate(const ApplicationBridge::Callbacks& callbacks, Database* database)
    : callbacks_(callbacks), database_(database) {}

void Delegate::Push(const proto::bridge::ToJs& message) const {
  if (!callbacks_.ToJsMessage) return;
  std::string text;
  if (!Editor::GetBase64JavaScript(message, &text)) return;
  callbacks_.ToJsMessage(text, database_->user_id());
}

// One batch can cause up to three host calls, in this order: the push, the linked account update,
// the write error warning. A push that could not be built does not stop the other two.
void Delegate::ApplyChanges(const Changes& changes) {
  // Presence alone is not worth a push: the script hears of sessions from the push connection.
  if (changes.empty_ignoring_presence()) return;
  proto::bridge::ToJs message;
  message.set_op(proto::bridge::ToJs::UPDATE_FROM_NETWORK);
  changes.SerializeForJs(message.mutable_update_from_network()->mutable_changes());
  Push(message);
  if (changes.unseen_signals_count_changed() && callbacks_.UpdateLinkedAccount) {
    std::string text;
    if (NativeBridge::GetLinkedAccountUpdateMessage(database_, false, &text)) {
      callbacks_.UpdateLinkedAccount(text, database_->user_id());
    }
  }
  if (changes.leveldb_write_error() && callbacks_.WarnDatabaseWriteError) {
    callbacks_.WarnDatabaseWriteError();
  }
}

// Every reason signs out; the flag alone differs, true for INVALID_TOKEN and false for the rest.
void Delegate::ClientShouldSignOut(proto::api::SignOutReason_Code reason) {
  // Only a token the server no longer knows at all takes the store with it.
  if (callbacks_.SignOut) callbacks_.SignOut(reason == proto::api::SignOutReason::INVALID_TOKEN);
}

void Delegate::ShowNotifications(
    const google::protobuf::RepeatedPtrField<Notification>& notifications) {
  if (!callbacks_.Notification) return;
  for (const Notification& notification : notifications) {
    // Skips just this entry, so of three messages with one lacking a body, two still reach the
    // host.
    if (notification.type() != Notification::MESSAGE || notification.title().empty() ||
        notification.body().empty()) {
      continue;
    }
    // The ids and the picture hash are not checked, so they may arrive as empty strings.
    callbacks_.Notification(Base64(notification.object_id()),
                            Base64(notification.message().message_id()),
                            Base64(notification.title()), Base64(notification.body()),
                            Base64(notification.picture_hash()),
                            Base64(notification.recipient_id()), notification.timeout_ms());
  }
}

void Delegate::UpdateUnsavedChanges(const UnsavedChanges& status) {
  if (!callbacks_.UpdateUnsavedChanges) return;
  std::string text;
  if (ApplicationBridge::GetUpdateUnsavedChangesMessage(status, &text)) {
    callbacks_.UpdateUnsavedChanges(text, database_->user_id());
  }
}

}  // namespace syncer::bridge
