// The diagnostics report over a made-up application-data folder, the files that are their
// owner's alone, and the crash hooks.
#include "desktop/diagnostic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/application_bridge.h"
#include "desktop/crash.h"
#include "desktop/log_channels.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log_hub.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// What `write` put into a stream.
std::string Written(const std::function<void(FILE*)>& write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write(out);
  // The stream sets text and size when it is flushed or closed, so both are read after fclose; the
  // buffer is then the caller's to free.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// The lines of a listing in sorted order, as the file system's own order is not fixed.
std::string SortListings(const std::string& report) {
  std::istringstream in(report);
  std::string out;
  std::string line;
  std::vector<std::string> listing;
  bool listing_open = false;
  while (std::getline(in, line)) {
    // Entries are held back while they carry the two-space indent; the first line without it,
    // normally the listing's END line, writes them out sorted.
    if (listing_open && line.rfind("  ", 0) == 0) {
      listing.push_back(line);
      continue;
    }
    std::sort(listing.begin(), listing.end());
    for (const std::string& entry : listing) out += entry + "\n";
    listing.clear();
    // Decided anew at each line that is not an entry, so indented lines inside a dumped file keep
    // their order.
    listing_open = line.rfind("====== BEGIN Dir ", 0) == 0;
    out += line + "\n";
  }
  return out;
}

// Each test gets its own folder under the temporary directory, named with a random id so that runs
// at the same time do not meet, and removed with everything in it afterwards.
class DiagnosticTest : public ::testing::Test {
 protected:
  DiagnosticTest() : root_(fs::temp_directory_path() / ("orva-diagnostic-" + ID::RandomHex128())) {
    fs::create_directories(root_);
  }
  ~DiagnosticTest() override { fs::remove_all(root_); }

  // Binary mode keeps the byte count that the listing reports; the temporary stream closes at the
  // end of the statement, so the content is in the file on return.
  void MakeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // The roaming folder is named but not created: the report needs it to be known, not to exist.
  diagnostic::Folders Folders(const std::string& local) {
    return {(root_ / "roaming").string(), local};
  }

  const fs::path root_;
};

TEST_F(DiagnosticTest, ReportsTheInstallerLogsTheClientFolderAndEachVersionsLogs) {
  const std::string local = (root_ / "local").string();
  const std::string client = local + "/Orva";
  MakeFile(client + "/SquirrelSetup.log", "installed\n");
  MakeFile(client + "/app-1.2.0/cef.log", "");
  MakeFile(client + "/app-1.2.0/orva.log", "engine line");  // No line end.
  // A plain file with the version prefix: it shows in the listing at 13 bytes but gets no dumps.
  MakeFile(client + "/app-notes", "not a version");
  bool ok = false;
  const std::string report =
      Written([&](FILE* out) { ok = diagnostic::GenerateDiagnostic(out, Folders(local)); });
  EXPECT_TRUE(ok);

  const std::string header = "\n\n\n\n" + std::string(56, '=') + "\nBeginning diagnostics at ";
  ASSERT_EQ(report.rfind(header, 0), 0u) << report;
  const size_t time_end = report.find('\n', header.size());
  // As the C library writes the time: "Wed Jun 30 21:49:08 1993".
  EXPECT_EQ(time_end - header.size(), 24u) << report;
  const std::string missing = local + "/SquirrelTemp/SquirrelSetup.log";
  // Byte order puts "." before "..", as a space sorts before a dot, and capitals before lower-case
  // names. The last dump has no line end, so its END marker follows the text directly.
  EXPECT_EQ(SortListings(report.substr(time_end + 1)),
            "====== BEGIN Dump " + missing +
                " BEGIN ======\n"
                "Could not find " +
                missing +
                ".\n"
                "Win32 Error: No such file or directory\n"
                "====== BEGIN Dir " +
                client +
                " BEGIN ======\n"
                "  .   <DIR>\n"
                "  ..   <DIR>\n"
                "  SquirrelSetup.log   10 bytes\n"
                "  app-1.2.0   <DIR>\n"
                "  app-notes   13 bytes\n"
                "====== END Dir " +
                client +
                " END ======\n"
                "====== BEGIN Dump " +
                client +
                "/SquirrelSetup.log BEGIN ======\n"
                "installed\n"
                "====== END " +
                client +
                "/SquirrelSetup.log END ======\n"
                "====== BEGIN Dump " +
                client +
                "/app-1.2.0/cef.log BEGIN ======\n"
                "====== END " +
                client +
                "/app-1.2.0/cef.log END ======\n"
                "====== BEGIN Dump " +
                client +
                "/app-1.2.0/orva.log BEGIN ======\n"
                "engine line====== END " +
                client + "/app-1.2.0/orva.log END ======\n");
}

// Each ending names what was missing; only the report's own folders and paths end it early.
TEST_F(DiagnosticTest, SaysWhatItCouldNotFindAndGoesOnUnlessItsOwnPathsFail) {
  const std::string local = (root_ / "local").string();
  fs::create_directories(local + "/Orva");
  // The longest local folder whose installer log path still fits, and one character more.
  const std::string suffix = "/SquirrelTemp/SquirrelSetup.log";
  // The limit counts the terminator. With a limit of 4096 and the suffix's 31 characters, this
  // folder is 4064 long and the log path 4095, and the terminator fills the last place; one more
  // "x" overflows.
  const std::string longest =
      local + "/" + std::string(diagnostic::kMaxPath - 2 - local.size() - suffix.size(), 'x');
  const struct {
    const char* name;
    diagnostic::Folders folders;
    bool ok;
    std::string last_line;
  } kCases[] = {
      {"no roaming folder", {std::nullopt, local}, false, "Could not determine CSIDL_APPDATA."},
      {"no local folder", {local, std::nullopt}, false, "Could not determine CSIDL_LOCAL_APPDATA."},
      {"no version folder", Folders(local), true,
       "Could not find first file: " + local + "/Orva/app-*"},
      {"longest path", Folders(longest), true, "File is not a directory: " + longest + "/Orva"},
      {"path too long", Folders(longest + "x"), false, "Could not determine the Squirrel path."},
  };
  for (const auto& c : kCases) {
    // Starts as the opposite of the expected result, so a call that did not set it would fail the
    // case.
    bool ok = !c.ok;
    const std::string report =
        Written([&](FILE* out) { ok = diagnostic::GenerateDiagnostic(out, c.folders); });
    EXPECT_EQ(ok, c.ok) << c.name;
    ASSERT_FALSE(report.empty());
    // Starting at size - 2 skips the final newline: in "a\nb\n" the search from 2 finds 1, and the
    // last line is "b\n". With a single line, npos + 1 is 0 and the whole text is taken.
    const size_t last = report.rfind('\n', report.size() - 2);
    EXPECT_EQ(report.substr(last + 1), c.last_line + "\n") << c.name;
  }
  // The last line of the longest case speaks of the client folder; this looks further up for proof
  // that the path that just fits was itself tried.
  EXPECT_NE(Written([&](FILE* out) {
              diagnostic::GenerateDiagnostic(out, Folders(longest));
            }).find("Could not find " + longest + suffix + "."),
            std::string::npos);
}

// The report and the log list the user's folders and records.
TEST_F(DiagnosticTest, KeepsTheReportAndTheLogFileToTheirOwner) {
  const auto mode = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  };
  const std::string path =
      ApplicationBridge::GenerateDiagnostic(root_.string(), Folders((root_ / "local").string()));
  ASSERT_EQ(path.rfind(root_.string() + "/", 0), 0u) << path;
  EXPECT_EQ(mode(path), 0600u);
  std::ifstream report(path);
  std::string first_lines((std::istreambuf_iterator<char>(report)), {});
  EXPECT_NE(first_lines.find("Beginning diagnostics at "), std::string::npos);
  EXPECT_EQ(ApplicationBridge::GenerateDiagnostic((root_ / "missing").string(), Folders("")), "");

  const std::string log = (root_ / "orva.log").string();
  MakeFile(log, "older line\n");
  // Opening an existing file leaves its mode alone, so a log that others could read must be
  // narrowed explicitly, not just created with the right mode.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  { FileLogChannel channel(log); }
  EXPECT_EQ(mode(log), 0600u);
  const std::string fresh = (root_ / "fresh.log").string();
  { FileLogChannel channel(fresh); }
  EXPECT_EQ(mode(fresh), 0600u);
}

TEST(CrashTest, EndsTheProcessInEachOfItsThreeWays) {
  // The threadsafe style runs each death test in a freshly started copy of the test program, not
  // in a bare fork, which could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Crash::Abort(), ::testing::KilledBySignal(SIGABRT), "");
  // The address checker takes the fault itself, reports it and exits with an error.
  const auto segfaulted = [](int status) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
#endif
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  };
  EXPECT_EXIT(Crash::Segfault(), segfaulted, "");
  // The channel is added inside the dying statement, so the parent's log hub stays as it was;
  // writing to stderr puts the message where the pattern is matched.
  EXPECT_EXIT(
      {
        Log::instance().AddChannel(std::make_shared<CLRLogChannel>(stderr, false));
        Crash::CheckFail();
      },
      ::testing::KilledBySignal(SIGABRT), "ERROR \\[crash\\.cc:[0-9]+\\] CHECK failed: false");
}

}  // namespace
}  // namespace syncer
