#ifndef SYNCER_APP_SYNC_INBOX_SYNC_H_
#define SYNCER_APP_SYNC_INBOX_SYNC_H_

namespace syncer {

// The fetch of what changed on the server since the last one, on the calling thread, that the
// interface asks for when the user pulls the inbox. The application implements it.
class InboxSync {
 public:
  // True when what the server sent was fetched and stored.
  virtual bool UpdateInbox(bool user_initiated) = 0;

 protected:
  ~InboxSync() = default;
};

}  // namespace syncer

#endif  // SYNCER_APP_SYNC_INBOX_SYNC_H_
