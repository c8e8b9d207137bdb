// Whether what a folder holds is kept from other accounts, as the store keeps what it sets aside:
// its folders 0700 and its files without the group's and others' rights. Links are not followed.
#ifndef TESTING_PRIVATE_FILES_H_
#define TESTING_PRIVATE_FILES_H_

#include <filesystem>
#include <string>
#include <vector>

namespace syncer::testing {

// The names under `root` (`root` itself as "."), a folder or a plain file, that another account
// may read; empty when `root` is missing or a link.
inline std::vector<std::string> NotPrivate(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> open;
  const auto check = [&](const fs::path& path, const std::string& name) {
    const fs::file_status status = fs::symlink_status(path);
    const fs::perms others = status.permissions() & (fs::perms::group_all | fs::perms::others_all);
    if ((fs::is_directory(status) &&
         (status.permissions() & fs::perms::all) != fs::perms::owner_all) ||
        (fs::is_regular_file(status) && others != fs::perms::none)) {
      open.push_back(name);
    }
  };
  if (!fs::is_directory(fs::symlink_status(root))) {
    if (fs::is_regular_file(fs::symlink_status(root))) check(root, ".");
    return open;
  }
  check(root, ".");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    check(entry.path(), entry.path().lexically_relative(root).string());
  }
  return open;
}

}  // namespace syncer::testing

#endif  // TESTING_PRIVATE_FILES_H_
