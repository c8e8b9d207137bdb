// The check of a store commit that the checksum object and the store share: a failure is logged,
// reported as a metric and flagged on the operation's change set.
#ifndef SYNCER_CORE_CHECKSUM_WRITE_STATUS_H_
#define SYNCER_CORE_CHECKSUM_WRITE_STATUS_H_

#include <string>

namespace leveldb {
class Status;
}  // namespace leveldb

namespace syncer {

class Changes;

// Where a failed commit is reported beyond the log: the application records the metric
// "leveldb_write_error" with the status text as its "error_message".
class WriteErrorReporter {
 public:
  virtual ~WriteErrorReporter() = default;
  virtual void RecordWriteError(const std::string& error_message) = 0;
};

// True for an OK status. Otherwise logs "DB write error: " and the status at ERROR, reports it
// to `reporter` and sets the write-error flag of `changes` (each when not null), and returns
// false.
bool CheckWriteStatus(const leveldb::Status& status, Changes* changes,
                      WriteErrorReporter* reporter);

}  // namespace syncer

#endif  // SYNCER_CORE_CHECKSUM_WRITE_STATUS_H_
