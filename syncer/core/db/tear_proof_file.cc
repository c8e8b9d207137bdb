#include "syncer/core/db/tear_proof_file.h"

#include <memory>
#include <utility>

#include "leveldb/status.h"
#include "syncer/core/db/log_ledger.h"

namespace syncer::db {
namespace {

// A file being written that takes nothing more once an append, flush or sync of it failed; a
// log's file also keeps its ledger.
class TearProofFile final : public leveldb::WritableFile {
 public:
  TearProofFile(std::unique_ptr<leveldb::WritableFile> file, std::shared_ptr<LogLedger> ledger)
      : file_(std::move(file)), ledger_(std::move(ledger)) {}
  ~TearProofFile() override {
    if (ledger_) ledger_->closed.store(true);
  }

  leveldb::Status Append(const leveldb::Slice& data) override {
    leveldb::Status status = Keep(failure_.ok() ? file_->Append(data) : failure_);
    if (status.ok() && ledger_) ledger_->appended.fetch_add(data.size());
    return status;
  }
  leveldb::Status Flush() override { return Keep(failure_.ok() ? file_->Flush() : failure_); }
  leveldb::Status Sync() override { return Keep(failure_.ok() ? file_->Sync() : failure_); }
  // The file that failed is closed all the same; its buffer was let go with the failure, so
  // closing writes nothing after the tear.
  leveldb::Status Close() override {
    leveldb::Status status = file_->Close();
    if (ledger_) ledger_->closed.store(true);
    return status;
  }

 private:
  leveldb::Status Keep(leveldb::Status status) {
    if (!status.ok() && failure_.ok()) {
      failure_ = status;
      if (ledger_) ledger_->failed.store(true);
    }
    return status;
  }

  const std::unique_ptr<leveldb::WritableFile> file_;
  const std::shared_ptr<LogLedger> ledger_;  // Null for a file that is not a log.
  leveldb::Status failure_;                  // The first failure; OK while none came.
};

}  // namespace

leveldb::WritableFile* NewTearProofFile(std::unique_ptr<leveldb::WritableFile> file,
                                        std::shared_ptr<LogLedger> ledger) {
  return new TearProofFile(std::move(file), std::move(ledger));
}

}  // namespace syncer::db
