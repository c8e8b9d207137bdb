/*
 * Turns the status of a commit into a plain result, telling the log, the reporter and the change
 * set of a failure first, so that callers such as PromoteFreshRoots can simply stop.
 */
#include "syncer/core/checksum/write_status.h"

#include "leveldb/status.h"
#include "syncer/core/base/log.h"
#include "syncer/core/records/changes.h"

namespace syncer {

bool CheckWriteStatus(const leveldb::Status& status, Changes* changes,
                      WriteErrorReporter* reporter) {
  if (status.ok()) return true;
  const std::string text = status.ToString();
  LOG(ERROR) << "DB write error: " << text;
  if (reporter != nullptr) reporter->RecordWriteError(text);
  if (changes != nullptr) changes->set_leveldb_write_error();
  return false;
}

}  // namespace syncer
