// A folder of its own on disk for one test, removed with everything in it when the test ends.
#ifndef TESTING_SCRATCH_DIR_H_
#define TESTING_SCRATCH_DIR_H_

#include <filesystem>
#include <string>

#include "syncer/core/base/id.h"

namespace syncer::testing {

class ScratchDir {
 public:
  // In the temporary folder, under a name of its own.
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() / ("orva-test-" + ID::RandomHex128())) {
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { std::filesystem::remove_all(path_); }

  std::string path() const { return path_.string(); }

 private:
  const std::filesystem::path path_;
};

}  // namespace syncer::testing

#endif  // TESTING_SCRATCH_DIR_H_
