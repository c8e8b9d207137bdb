#ifndef SYNCER_APP_NET_DELEGATE_H_
#define SYNCER_APP_NET_DELEGATE_H_

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto::api {
enum SignOutReason_Code : int;
}  // namespace proto::api

namespace syncer {

class Changes;
class Notification;
class UnsavedChanges;

// How the engine reports to the host that runs it. The host implements it; the engine borrows
// it for its whole life. Operations are called on whichever engine thread raised the event (a
// loop, a server round trip, an applied push), so an implementation must be thread-safe.
class Delegate {
 public:
  virtual ~Delegate() = default;

  // Store changes that no handler call made, for the interface to show.
  virtual void ApplyChanges(const Changes& changes) = 0;

  // The server rejected the session token. An expired token keeps the store; an invalid one
  // asks the host to delete it too.
  virtual void ClientShouldSignOut(proto::api::SignOutReason_Code reason) = 0;

  // Whether an upload of local edits is under way.
  virtual void SavingPayloadsChanged(bool saving_payloads) {}

  // Notifications that arrived with a server answer.
  virtual void ShowNotifications(
      const google::protobuf::RepeatedPtrField<Notification>& notifications) {}

  // What is still unsaved after repeated failed uploads.
  virtual void UpdateUnsavedChanges(const UnsavedChanges& status) {}
};

}  // namespace syncer

#endif  // SYNCER_APP_NET_DELEGATE_H_
