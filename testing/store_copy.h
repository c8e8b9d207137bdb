// A copy of a store's folder taken while this process may hold the store, as a kill would leave
// it: everything in it, folders inside it too, links as links, each folder and file with the
// modes it has (a folder that the store made private stays so). A LOCK is made anew, empty, and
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
#include <system_error>

namespace syncer::testing {

// Copies the folder `from` to `to`, which must not exist. A copy that the system refused part way
// (a file that went meanwhile, say) throws, or, with `error`, sets it and stops there.
inline void CopyStoreFolder(const std::string& from, const std::string& to,
                            std::error_code* error = nullptr) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  std::error_code& failed = error != nullptr ? *error : ignored;
  failed.clear();
  const auto check = [&] {
    if (failed && error == nullptr) throw fs::filesystem_error("copy of a store", from, to, failed);
    return !failed;
  };
  fs::create_directory(to, from, failed);
  if (!check()) return;
  auto entry = fs::recursive_directory_iterator(from, failed);
  for (; check() && entry != fs::end(entry); entry.increment(failed)) {
    const fs::path copy = fs::path(to) / entry->path().lexically_relative(from);
    if (entry->is_symlink(failed)) {
      fs::copy_symlink(entry->path(), copy, failed);
    } else if (!failed && entry->is_directory(failed)) {
      fs::create_directory(copy, entry->path(), failed);
    } else if (!failed && entry->path().filename() == "LOCK") {
      std::ofstream made(copy);
      made.close();
      fs::permissions(copy, entry->symlink_status(failed).permissions(), failed);
    } else if (!failed) {
      fs::copy_file(entry->path(), copy, failed);
    }
    if (!check()) return;
  }
}

}  // namespace syncer::testing

#endif  // TESTING_STORE_COPY_H_
