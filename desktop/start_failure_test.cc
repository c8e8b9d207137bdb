#include "desktop/start_failure.h"

#include <string>

#include "gtest/gtest.h"
#include "leveldb/status.h"

namespace syncer {
namespace {

using Cause = StartFailure::Cause;

// The statuses as the store's start gives them: leveldb's words for each failure of the system,
// and the repair's own when a failure stopped it.
TEST(StartFailureTest, NamesTheCauseAndWhatTheUserCanDo) {
  const std::string store = "/home/ada/.orva/usrA.2.0";
  const struct {
    leveldb::Status failure;
    Cause cause;
    const char* advice;
  } kCases[] = {
      {leveldb::Status::IOError(store + "/000012.ldb", "No space left on device"), Cause::kDiskFull,
       "free some space"},
      {leveldb::Status::IOError("the repair met a failure of the system and was undone",
                                "IO error: " + store + "/REPAIR-OWED.new: No space left on device"),
       Cause::kDiskFull, "free some space"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "Resource temporarily unavailable"),
       Cause::kInUse, "close it"},
      {leveldb::Status::IOError("lock " + store + "/LOCK", "already held by process"),
       Cause::kInUse, "close it"},
      {leveldb::Status::IOError(store + "/CURRENT", "Permission denied"), Cause::kNoAccess,
       "rights to the folder"},
      {leveldb::Status::IOError(store + "/000005.log", "Too many open files"), Cause::kTooManyFiles,
       "close some programs"},
      {leveldb::Status::IOError(store + "/MANIFEST-000004", "Stale file handle"), Cause::kDiskFails,
       "network folder"},
      {leveldb::Status::IOError(store + "/000007.ldb", "Input/output error"), Cause::kDiskFails,
       "check the disk"},
      {leveldb::Status::InvalidArgument(store, "does not exist (create_if_missing is false)"),
       Cause::kLostCurrent, "next start"},
      {leveldb::Status::Corruption(store + "/000009.ldb", "checksum mismatch"), Cause::kDamaged,
       "lost folder"},
      {leveldb::Status::NotSupported("odd"), Cause::kOther, "start again"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failure.ToString());
    const StartFailure described = DescribeStartFailure(c.failure, store);
    EXPECT_EQ(described.cause, c.cause);
    EXPECT_NE(described.text.find(c.advice), std::string::npos) << described.text;
    EXPECT_NE(described.text.find(c.failure.ToString()), std::string::npos)
        << "the system's own words are kept: " << described.text;
  }
  EXPECT_EQ(DescribeStartFailure(leveldb::Status::OK(), store).cause, Cause::kNone);
}

}  // namespace
}  // namespace syncer
