// What the libraries that a test preloads into a program to fail its calls of the system share
// (testing/write_faults_preload.cc, testing/folder_faults_preload.cc): their settings, read from
// the environment, and which files they meet.
//
// Thread safety: stateless; the settings are read once, before the program's first call that a
// fault may meet.
#ifndef TESTING_PRELOAD_FAULTS_H_
#define TESTING_PRELOAD_FAULTS_H_

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace syncer::testing::preload {

// The comma-separated texts of the variable `name`; none when it is not set.
inline std::vector<std::string> Texts(const char* name) {
  std::vector<std::string> texts;
  const char* value = std::getenv(name);
  if (value == nullptr) return texts;
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (comma != 0) texts.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return texts;
}

// The errno that the variable `name` names (EIO, ENOSPC, EACCES, ...); EIO when it is not set or
// names none of these.
inline int ErrorNamed(const char* name) {
  static constexpr struct {
    const char* name;
    int error;
  } kErrors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
                 {"EROFS", EROFS},   {"EPERM", EPERM},   {"ESTALE", ESTALE},
                 {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM},
                 {"EBUSY", EBUSY},   {"ENXIO", ENXIO},   {"ETIMEDOUT", ETIMEDOUT}};
  const char* value = std::getenv(name);
  if (value == nullptr) return EIO;
  for (const auto& known : kErrors) {
    if (std::string_view(value) == known.name) return known.error;
  }
  return EIO;
}

// The last name of `path`, without the slashes after it.
inline std::string_view LastName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the file or folder `path` is one of those that `names` give: its last name ends in, or
// begins with, one of them.
inline bool Named(std::string_view path, const std::vector<std::string>& names) {
  const std::string_view name = LastName(path);
  for (const std::string& given : names) {
    if (name.ends_with(given) || name.starts_with(given)) return true;
  }
  return false;
}

// The path of the open descriptor `fd`, as the system tells it; empty when it does not.
inline std::string PathOf(int fd) {
  if (fd < 0) return "";
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  return length <= 0 ? "" : std::string(target, static_cast<size_t>(length));
}

}  // namespace syncer::testing::preload

#endif  // TESTING_PRELOAD_FAULTS_H_
