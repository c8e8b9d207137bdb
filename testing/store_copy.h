// A copy of a store's folder taken while this process may hold the store, as a kill would leave
// it: everything in it, folders inside it too, links as links. A LOCK is made anew, empty, and
// never opened: closing any descriptor of it would let go of the process's lock of the store
// (testing/lock_probe.h).
//
// Thread safety: stateless; the folder must not change under the copy in a way that matters to
// the test (a kill copies it at one step of the store's own work).
#ifndef TESTING_STORE_COPY_H_
#define TESTING_STORE_COPY_H_

#include <filesystem>
#include <fstream>
#include <string>

namespace syncer::testing {

// Copies the folder `from` to `to`, which must not exist.
inline void CopyStoreFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directory(to);
  for (auto entry = fs::recursive_directory_iterator(from); entry != fs::end(entry); ++entry) {
    const fs::path copy = fs::path(to) / entry->path().lexically_relative(from);
    if (entry->is_symlink()) {
      fs::copy_symlink(entry->path(), copy);
    } else if (entry->is_directory()) {
      fs::create_directory(copy);
    } else if (entry->path().filename() == "LOCK") {
      std::ofstream made(copy);
    } else {
      fs::copy_file(entry->path(), copy);
    }
  }
}

}  // namespace syncer::testing

#endif  // TESTING_STORE_COPY_H_
