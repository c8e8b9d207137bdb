// Folders that hold one user's data.
//
// Thread safety: stateless; any thread may call it.
#ifndef PLATFORM_FILES_H_
#define PLATFORM_FILES_H_

#include <string>

namespace syncer {

// Makes the folder `path` private to its owner (mode 0700), so that no other local account can
// read what it holds, whatever modes its files were made with: creates it when it is missing
// (never its parents), and takes the group's and others' rights from it when it exists. False
// when it cannot be made or is not a folder, and then `*error` (when given) receives the system's
// errno, ENOTDIR for a file in its place; a folder whose mode cannot be changed (another
// account's) is left as it is, and true.
bool MakePrivateDirectory(const std::string& path, int* error = nullptr);

// Takes the group's and others' rights from the folder `path` when it exists, and makes nothing
// when it does not. The same best effort as above; false only when `path` exists and is not a
// folder.
bool KeepExistingDirectoryPrivate(const std::string& path);

// Takes the group's and others' rights from the file `path` when it exists. The same best effort;
// false only when `path` exists and is a folder.
bool KeepExistingFilePrivate(const std::string& path);

}  // namespace syncer

#endif  // PLATFORM_FILES_H_
