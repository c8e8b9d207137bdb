/*
 * Runs the folder functions on real folders under a temporary root and reads the resulting modes
 * back from the file system. The steps share that root, and the plain file made midway serves the
 * later checks as well.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace syncer {
namespace {

// The mask drops the file type bits and keeps the permissions. A path that cannot be read gives 0,
// which no expected mode here equals.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(FilesTest, MakesAndTightensFoldersForTheOwnerAlone) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("orva-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);

  const std::filesystem::path made = root / "new";
  EXPECT_TRUE(MakePrivateDirectory(made.string()));
  EXPECT_EQ(ModeOf(made), 0700u);

  const std::filesystem::path open = root / "open";
  std::filesystem::create_directory(open);
  // Set explicitly because the mode of a newly created folder depends on the umask.
  chmod(open.c_str(), 0755);
  EXPECT_TRUE(MakePrivateDirectory(open.string()));
  EXPECT_EQ(ModeOf(open), 0700u);

  // Never the parents, and never a file in the folder's place: the system's reason says which.
  int error = 0;
  EXPECT_FALSE(MakePrivateDirectory((root / "missing" / "child").string(), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(MakePrivateDirectory((root / "file").string(), &error));
  EXPECT_EQ(error, ENOTDIR);
  // Here mkdir itself reports ENOTDIR, as a parent in the path is a file. In the case before, it
  // reports EEXIST, and the function finds ENOTDIR by looking at what is there.
  EXPECT_FALSE(MakePrivateDirectory((root / "file" / "child").string(), &error));
  EXPECT_EQ(error, ENOTDIR);

  // Keeping a folder private tightens one that exists and makes none.
  const std::filesystem::path reopened = root / "reopened";
  std::filesystem::create_directory(reopened);
  chmod(reopened.c_str(), 0755);
  EXPECT_TRUE(KeepExistingDirectoryPrivate(reopened.string()));
  EXPECT_EQ(ModeOf(reopened), 0700u);
  EXPECT_TRUE(KeepExistingDirectoryPrivate((root / "absent").string()));
  EXPECT_FALSE(std::filesystem::exists(root / "absent"));
  EXPECT_FALSE(KeepExistingDirectoryPrivate((root / "file").string()));

  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace syncer
