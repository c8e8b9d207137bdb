#include "desktop/start_failure.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "leveldb/status.h"
#include "syncer/core/db/store_failure.h"

namespace syncer {
namespace {

bool Says(std::string_view text, int error) {
  return text.find(std::generic_category().message(error)) != std::string_view::npos;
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
  // leveldb's lock of the folder, held by another process ("Resource temporarily unavailable")
  // or by this one ("already held by process").
  if (said.find("lock " + store_path + "/LOCK") != std::string::npos) {
    return described(Cause::kInUse,
                     store +
                         " is in use by another program, or another copy of "
                         "this one",
                     "close it, then start again");
  }
  if (SaysAny(said, {ENOSPC, EDQUOT})) {
    return described(Cause::kDiskFull, "the disk that holds " + store + " is full",
                     "free some space on it, then start again");
  }
  if (SaysAny(said, {EACCES, EPERM, EROFS})) {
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
  if (SaysAny(said, {EIO, ESTALE, ETIMEDOUT, ENXIO, EBUSY, ENODEV, EHOSTDOWN, ENETDOWN})) {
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
