// Records the write batches that a leveldb database commits, so that a benchmark can replay
// exactly the store's commits on a bare database. It is an Env: every Write of a database
// opened over it lands in the write-ahead log as one record whose contents are the batch, and
// the recorder reads each record back from the bytes as they are appended. Nothing in the
// engine changes; the recorder costs time, so the run that records is not the run that is
// timed.
//
// Thread safety: leveldb appends to one log at a time, from the thread that leads the write;
// the recorder's lists are guarded for the reads of other threads.
#ifndef BENCH_BATCH_RECORDER_H_
#define BENCH_BATCH_RECORDER_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "leveldb/env.h"
#include "leveldb/write_batch.h"

namespace bench {

class BatchRecorder : public leveldb::EnvWrapper {
 public:
  // Over the default Env, the one the store and the bare database use.
  BatchRecorder();
  ~BatchRecorder() override;

  // The number of batches recorded so far: a mark to take the later ones from.
  size_t count() const;
  // The contents of the batches committed since `mark`, oldest first.
  std::vector<std::string> Since(size_t mark) const;
  // False once a log record could not be read back; what was recorded is then incomplete.
  bool ok() const;

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;

 private:
  class LogTap;

  void Add(std::string contents);
  void Fail();

  mutable std::mutex mutex_;
  std::vector<std::string> batches_;  // Guarded by mutex_.
  bool ok_ = true;                    // Guarded by mutex_.
};

// Rebuilds in `batch` the batch whose contents a log record holds. False, with `batch` in an
// unspecified state, when the contents are not a whole batch.
bool ParseBatch(const std::string& contents, leveldb::WriteBatch* batch);

}  // namespace bench

#endif  // BENCH_BATCH_RECORDER_H_
