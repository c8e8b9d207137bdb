#include "syncer/core/db/store_failure.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace syncer::db {
namespace {

// The largest errno value that Linux defines.
constexpr int kLastErrno = 133;

// Whether `reason` is the system's text for an errno value, and which.
bool ErrnoOf(std::string_view reason, int* error) {
  static const std::vector<std::string>* const kTexts = [] {
    auto* texts = new std::vector<std::string>(kLastErrno + 1);
    for (int e = 1; e <= kLastErrno; ++e) (*texts)[e] = std::generic_category().message(e);
    return texts;
  }();
  for (int e = 1; e <= kLastErrno; ++e) {
    if (reason == (*kTexts)[e]) {
      *error = e;
      return true;
    }
  }
  return false;
}

// The text after the last ": " of a status, where leveldb puts the system's reason.
std::string_view Reason(std::string_view text) {
  const size_t colon = text.rfind(": ");
  return colon == std::string_view::npos ? std::string_view() : text.substr(colon + 2);
}

// A file that the system reports cut short or emptied (a read past the end of a table, or the
// mapping of an empty one, gives EINVAL) or missing (ENOENT) is damage of that file.
bool IsDamagedFileReason(int error) { return error == EINVAL || error == ENOENT; }

}  // namespace

bool IsTableOrLogName(std::string_view name) {
  for (std::string_view suffix : {".ldb", ".sst", ".log"}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view number = name.substr(0, name.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

bool IsDataFileName(std::string_view name) {
  return name.starts_with("MANIFEST-") || IsTableOrLogName(name);
}

bool IsStoreDamage(const leveldb::Status& status, std::string_view path) {
  const std::string text = status.ToString();
  int error = 0;
  if (status.IsCorruption()) {
    // leveldb may wrap the system's failure in a Corruption; that one says nothing of the files.
    return !ErrnoOf(Reason(text), &error) || IsDamagedFileReason(error);
  }
  if (!status.IsIOError() && !status.IsNotFound()) return false;
  // leveldb words a failed file operation "<code>: <file>: <the system's text for errno>"; a
  // missing key is a NotFound that names no file.
  std::string_view rest = text;
  const size_t code_end = rest.find(": ");
  if (code_end == std::string_view::npos) return false;
  rest.remove_prefix(code_end + 2);
  if (!rest.starts_with(path) || rest.substr(path.size(), 1) != "/") return false;
  rest.remove_prefix(path.size() + 1);
  const size_t end_of_name = rest.find(": ");
  if (end_of_name == std::string_view::npos || !IsTableOrLogName(rest.substr(0, end_of_name))) {
    return false;
  }
  return ErrnoOf(rest.substr(end_of_name + 2), &error) && IsDamagedFileReason(error);
}

bool IsSystemFailure(const leveldb::Status& status, std::string_view path) {
  return !status.ok() && !status.IsNotFound() && !IsStoreDamage(status, path);
}

}  // namespace syncer::db
