// A store's folder as a kill right after a repair's commit leaves it, for the tests that start
// from there: the repaired store whole in its work folder, nothing of it in place yet, the mark
// owing that repair.
//
// Thread safety: one repair at a time through the Env; the hook runs on the repair's thread.
#ifndef TESTING_COMMIT_COPY_H_
#define TESTING_COMMIT_COPY_H_

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>

#include "syncer/core/db/repair/repair.h"
#include "syncer/core/db/repair/repair_file_list.h"
#include "testing/fault_env.h"
#include "testing/store_copy.h"

namespace syncer::testing {

class CopyAfterCommit {
 public:
  // Copies the folder `store` to `copy` at the first file that goes (renamed or removed, as
  // `env` sees it) once the repaired store's list has taken its name, until this goes; `copy`
  // must not exist.
  CopyAfterCommit(FaultInjectingEnv* env, std::string store, std::string copy)
      : env_(env), store_(std::move(store)), copy_(std::move(copy)) {
    env_->SetOnFileGone([this](const std::string& file) {
      namespace fs = std::filesystem;
      if (committed_ && !fs::exists(copy_)) CopyStoreFolder(store_, copy_);
      if (file.ends_with(std::string("/") + db::kFileListName + ".new")) committed_ = true;
    });
  }
  ~CopyAfterCommit() { env_->SetOnFileGone(nullptr); }
  CopyAfterCommit(const CopyAfterCommit&) = delete;
  CopyAfterCommit& operator=(const CopyAfterCommit&) = delete;

  // Whether the copy holds a committed repair.
  bool made() const {
    return std::filesystem::exists(std::filesystem::path(copy_) / db::kRepairFolderName /
                                   db::kFileListName);
  }

 private:
  FaultInjectingEnv* const env_;
  const std::string store_;
  const std::string copy_;
  std::atomic<bool> committed_{false};
};

}  // namespace syncer::testing

#endif  // TESTING_COMMIT_COPY_H_
