#include "desktop/start_failure.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "leveldb/status.h"
#include "syncer/core/db/store_failure.h"

namespace syncer {
namespace {

bool Says(std::string_view text, int error) {
  return text.find(std::generic_category().message(error)) != std::string_view::npos;
}

// Whether `text` says that the operation on `file` (its path and ": ") failed with `error`.
bool Says(std::string_view text, const std::string& file, int error) {
  return text.find(file + std::generic_category().message(error)) != std::string_view::npos;
}

bool SaysAny(std::string_view text, std::initializer_list<int> errors) {
  for (const int error : errors) {
    if (Says(text, error)) return true;
  }
  return false;
}

}  // namespace

StartFailure DescribeStartFailure(const leveldb::Status& failure, const std::string& store_path) {
  using Cause = StartFailure::Cause;
  if (failure.ok()) return {};
  const std::string said = failure.ToString();
  const std::string store = "the store at " + store_path;
  const auto described = [&](Cause cause, const std::string& what, const std::string& todo) {
    return StartFailure{cause, what + " (" + said + "): " + todo};
  };
  // The lock of the store's LOCK, held by another process (the system answers EAGAIN or EACCES)
  // or by this one ("already held by process"). Any other failure of the lock is the system's,
  // told below: a disk or network folder that fails is no program that holds the store.
  const std::string lock = "lock " + store_path + "/LOCK: ";
  if (said.find(lock + "already held by process") != std::string::npos ||
      Says(said, lock, EAGAIN) || Says(said, lock, EACCES)) {
    return described(Cause::kInUse,
                     store +
                         " is in use by another program, or another copy of "
                         "this one",
                     "close it, then start again");
  }
  // The start makes the store's folder inside the data folder, then the LOCK in it, the store's
  // first file: the folder's own failure, or the LOCK's when the folder went meanwhile.
  const std::string folder_failed = store_path + ": ";
  const std::string lock_failed = store_path + "/LOCK: ";
  const auto folder_says = [&](int error) {
    return Says(said, folder_failed, error) || Says(said, lock_failed, error);
  };
  if (folder_says(ENOENT)) {
    const std::filesystem::path data_folder = std::filesystem::path(store_path).parent_path();
    std::error_code error;
    if (!std::filesystem::exists(data_folder, error) && !error) {
      return described(Cause::kNoDataFolder,
                       "the data folder " + data_folder.string() +
                           " does not exist, so the store's folder could not be made in it",
                       "make that folder, or connect the disk that holds it, then start again");
    }
    return described(Cause::kFolderNotMade,
                     "the folder of " + store + " could not be made in its data folder",
                     "give this user the right to write in that folder, mount its disk for "
                     "writing or free some space on it, then start again");
  }
  if (folder_says(ENOTDIR)) {
    return described(Cause::kNotAFolder,
                     "a plain file lies in the path to " + store + " where a folder should be",
                     "move that file away, or choose another data folder, then start again");
  }
  if (Says(said, folder_failed, EACCES) || Says(said, folder_failed, EPERM)) {
    return described(Cause::kNoAccess,
                     "the folder of " + store + " cannot be made: this user may not write in " +
                         std::filesystem::path(store_path).parent_path().string(),
                     "give this user the right to write in that folder, or choose another data "
                     "folder, then start again");
  }
  if (SaysAny(said, {ENOSPC, EDQUOT})) {
    return described(Cause::kDiskFull, "the disk that holds " + store + " is full",
                     "free some space on it, then start again");
  }
  if (Says(said, EROFS)) {
    return described(Cause::kNoAccess,
                     "the disk that holds " + store + " takes no writes (it is mounted read-only)",
                     "mount it for writing, or choose a data folder on another disk, then start "
                     "again");
  }
  if (SaysAny(said, {EACCES, EPERM})) {
    return described(Cause::kNoAccess,
                     store +
                         " may not be written (no rights to its folder, or "
                         "a disk that takes no writes)",
                     "give this user the rights to the folder, or mount the disk for writing, "
                     "then start again");
  }
  if (SaysAny(said, {EMFILE, ENFILE})) {
    return described(Cause::kTooManyFiles, "too many files are open",
                     "close some programs, then start again");
  }
  // ENOLCK: the network folder's lock service does not answer.
  if (SaysAny(said, {EIO, ESTALE, ETIMEDOUT, ENXIO, EBUSY, ENODEV, EHOSTDOWN, ENETDOWN, ENOLCK})) {
    return described(Cause::kDiskFails,
                     "the disk that holds " + store + " fails or does not answer",
                     "check the disk, or the network folder and its connection, then start "
                     "again");
  }
  if (failure.IsInvalidArgument() && said.find("does not exist") != std::string::npos) {
    // The start opens a store that lost its CURRENT file as it is, to repair it: this is what
    // that open says when the repair did not follow.
    return described(Cause::kLostCurrent, store + " lost the file that names its current state",
                     "it is repaired at the next start; if that fails again, free some space on "
                     "its disk");
  }
  if (db::IsStoreDamage(failure, store_path)) {
    return described(Cause::kDamaged, store + " is damaged and its repair did not mend it",
                     "start again to repair it once more; what the repair sets aside stays in "
                     "its lost folder");
  }
  return described(Cause::kOther, store + " could not be opened", "start again");
}

}  // namespace syncer
