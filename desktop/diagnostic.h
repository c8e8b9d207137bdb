// The diagnostics report that the host attaches to a support request: the installer's logs, a
// listing of the client's folder under the user's local application data ("<local>/Orva"), and
// the web view's and the engine's logs ("cef.log", "orva.log") of each installed version's folder
// ("app-*") inside it. Every line is flushed as it is written and files are copied in blocks, so
// a report cut short keeps what it had. A failed dump or listing writes its own line and the
// report goes on.
//
// Thread safety: the functions share nothing; two reports into one stream interleave.
#ifndef DESKTOP_DIAGNOSTIC_H_
#define DESKTOP_DIAGNOSTIC_H_

#include <climits>
#include <cstdio>
#include <optional>
#include <string>

namespace syncer::diagnostic {

// The longest path the report builds, terminator included: the platform's own limit, beyond
// which the file system refuses a path anyway.
constexpr size_t kMaxPath = PATH_MAX;

// The two application-data folders; absent when the platform could not say.
struct Folders {
  std::optional<std::string> roaming_app_data;
  std::optional<std::string> local_app_data;
};

// This user's folders (shell_folders.h).
Folders PlatformFolders();

// Writes the whole report. False when a folder or a path of the report's own could not be
// determined, which ends it early; failed dumps and listings still count as true.
bool GenerateDiagnostic(FILE* out, const Folders& folders);

// A listing of `folder`, one entry a line with its size or "<DIR>", in the file system's order.
bool ListDirectory(FILE* out, const std::string& folder);
// The bytes of the file at `path` between BEGIN and END lines.
bool DumpFile(FILE* out, const std::string& path);
// The two logs of every "app-" folder inside `folder`.
bool DumpAppFolders(FILE* out, const std::string& folder);
// The system's text for the error number `error`.
void WriteLastError(FILE* out, int error);

}  // namespace syncer::diagnostic

#endif  // DESKTOP_DIAGNOSTIC_H_
