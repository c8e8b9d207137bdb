// How the engine's events reach the host of one application bridge: changes applied from the
// server become a push of them to the script, a rejected token a sign-out, message notifications
// desktop notifications, and repeated failed uploads a push of what is unsaved. Every text for
// the script is base64 JavaScript call text.
//
// Thread-safe: it holds nothing that changes after construction. Its operations run on whichever
// engine thread raised the event, and call the host on that thread.
#ifndef DESKTOP_BRIDGE_DELEGATE_H_
#define DESKTOP_BRIDGE_DELEGATE_H_

#include "desktop/application_bridge.h"
#include "syncer/app/net/delegate.h"

namespace proto::bridge {
class ToJs;
}  // namespace proto::bridge

namespace syncer {

class Database;

namespace bridge {

class Delegate final : public syncer::Delegate {
 public:
  // Copies the callbacks as they are now; borrows `database`, whose user id the callbacks get.
  Delegate(const ApplicationBridge::Callbacks& callbacks, Database* database);

  void ApplyChanges(const Changes& changes) override;
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override;
  void ShowNotifications(
      const google::protobuf::RepeatedPtrField<Notification>& notifications) override;
  void UpdateUnsavedChanges(const UnsavedChanges& status) override;

  // Hands `message` to ToJsMessage as base64 call text; skipped when the text cannot be built.
  void Push(const proto::bridge::ToJs& message) const;

 private:
  const ApplicationBridge::Callbacks callbacks_;
  Database* const database_;
};

}  // namespace bridge
}  // namespace syncer

#endif  // DESKTOP_BRIDGE_DELEGATE_H_
