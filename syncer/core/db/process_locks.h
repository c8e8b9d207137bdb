// The LOCK files of the stores that this process holds: one record for the whole process.
//
// The system's lock of a store's LOCK (fcntl) belongs to the process, not to the descriptor that
// took it, and closing any descriptor of the file lets it go: one more open of a held LOCK in the
// process, once closed, leaves the store to any other program beside this one. leveldb's own Env
// opens a LOCK before it looks in its table of the locks it took, a table of that Env alone and by
// name, and closes it when it finds it there. So every store's Env (store_env.h) takes its locks
// here, and a LOCK that this record holds is never opened again: every other attempt of the process
// on it (an open, a repair, a wipe, a second engine) is refused with leveldb's words for a lock
// that the process holds, "lock <file>: already held by process", without touching the file.
//
// A LOCK is known by the file it is: on the system's disk by its device and inode, so that two
// spellings of one folder ("a/b", "a//b", a link to it) name one lock, and also by its path, which
// names it before it is made; on a disk in memory by that disk and its path. On the system's disk
// the lock is the system's own, taken with a descriptor of this record's that lives as long as it
// (never through a link); elsewhere it is the disk's Env's, taken through the Env of its first
// user, which must outlive it.
//
// A held LOCK has one user at a time: a start, which holds it and lends it to each open and repair
// that it makes through its own Env (Hold, Lend), or one open, repair or wipe (Lend). Keeps use
// nothing: they keep the lock with the process while users come and go, so that a host that
// restarts its engine never lets another program in between. The system's lock is taken with the
// first of all these and let go with the last.
//
// Thread safety: thread-safe. One mutex for the process is held over the calls that take and let
// go of a lock, none of which waits for another program: a lock held elsewhere is refused at once.
#ifndef SYNCER_CORE_DB_PROCESS_LOCKS_H_
#define SYNCER_CORE_DB_PROCESS_LOCKS_H_

#include <string>

#include "leveldb/env.h"
#include "leveldb/status.h"

namespace syncer::db {

class FolderEnv;

class ProcessLocks {
 public:
  // One LOCK that the process holds.
  struct Held;

  ProcessLocks() = delete;

  // Makes `env` (through which the LOCK `file` is reached, a store's Env) its holder for a start;
  // `*held` names it until Release. Refused while another holds it or a lock of it is lent.
  static leveldb::Status Hold(FolderEnv* env, const std::string& file, Held** held);
  static void Release(Held* held);

  // leveldb's LockFile through `env`: the lock of `file`, lent to this one user until Return.
  // Lent once at a time, and only to its holder's Env while it has a holder.
  static leveldb::Status Lend(FolderEnv* env, const std::string& file, leveldb::FileLock** lock);
  // Gives back a lock that Lend handed out; false for any other.
  static bool Return(leveldb::FileLock* lock);

  // Keeps the lock of `file` with the process until Unkeep, whoever uses it meanwhile: taken for
  // it when nothing of the process holds it, and never refused while something does.
  static leveldb::Status Keep(FolderEnv* env, const std::string& file, Held** kept);
  static void Unkeep(Held* kept);
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_PROCESS_LOCKS_H_
