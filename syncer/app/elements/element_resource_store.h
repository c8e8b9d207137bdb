// The resource files of embedded-app elements on the local disk. For every element
// configuration it knows the content hash of each resource file, learned from the resource
// manifest parcels of the store, and where the file with that hash lies: one flat folder holds
// `directory/<configuration id>-<hash>` for every known pair, shared by all versions of an
// element that name the same hash. A resource is found under the version (the manifest's
// resources sequence) of the manifest that named it. Files that no known pair names are deleted
// when the store is initialised; the pending-parcels loop downloads the missing ones.
//
// Configuration ids and hashes come from the server and become file names, so a pair that could
// name a file outside the folder, or that a URL would read differently, is logged and left out.
//
// Thread safety: every operation may be called from any thread. lock_ guards the state and the
// hashes; initialisation releases it while it reads the store, and two threads that race to
// initialise end with one initialisation.
#ifndef SYNCER_APP_ELEMENTS_ELEMENT_RESOURCE_STORE_H_
#define SYNCER_APP_ELEMENTS_ELEMENT_RESOURCE_STORE_H_

#include <map>
#include <set>
#include <string>

#include "platform/mutex.h"

namespace syncer {

class Database;
class Parcel;

// Whether a configuration id and a content hash may form a file name of the resource folder:
// neither holds '/', '\' or a control byte, and the hash is not "." or ".." and holds no '?',
// '#' or '%'.
bool IsSafeResourceName(const std::string& element_config_id, const std::string& hash);

// Deletes every entry of `directory` whose path (`directory` + "/" + name) is not in `keep`.
// Folders inside are not removed; that failure is logged like any other.
void CleanPlatform(const std::string& directory, const std::set<std::string>& keep);

class ElementResourceStore {
 public:
  // Resource key ("<resources sequence>:<name>") to content hash.
  using Hashes = std::map<std::string, std::string>;
  // Element configuration id to its hashes.
  using HashesById = std::map<std::string, Hashes>;

  // `database` is borrowed and outlives the store; `directory` is the resource folder (UTF-8),
  // whose parent must exist. An existing folder is made private to its owner at once.
  ElementResourceStore(Database* database, std::string directory);
  ElementResourceStore(const ElementResourceStore&) = delete;
  ElementResourceStore& operator=(const ElementResourceStore&) = delete;

  // Prepares the store once: creates the folder, learns the stored manifests' hashes and, when
  // every manifest was read, deletes the files that none names. True when the store is ready
  // and every manifest was read; a failure to make the folder is final. A read of the manifests
  // that failed leaves the store unprepared and changes no file: a later call tries again.
  bool Initialize();
  // The local file that serves `path` of the element configuration at `version`, when its hash
  // is known and its file exists; otherwise false, with an ERROR line.
  bool GetLocalResourcePath(const std::string& element_config_id, const std::string& version,
                            const std::string& path, std::string* file_path);
  // Adds hashes; a key already known keeps its hash. Only after a successful Initialize.
  void MergeHashes(const HashesById& hashes);
  // Reads one resource manifest parcel into `hashes`; false, with an ERROR line, when its data
  // does not parse. Entries with an unsafe name are logged and left out.
  bool ExtractHashes(const Parcel& parcel, Hashes* hashes);
  // Replaces `hashes` by the known hashes of one configuration.
  void GetHashes(const std::string& element_config_id, Hashes* hashes);
  std::string GetFilePath(const std::string& element_config_id, const std::string& hash) const;
  bool HasFile(const std::string& element_config_id, const std::string& hash) const;

 private:
  enum InitState { INIT_NONE = 0, INIT_FAILURE = 1, INIT_SUCCESS = 2 };

  // The merge itself; called with lock_ held.
  void DoMergeHashes(const HashesById& hashes);
  // Creates the folder itself, not its parents; true when it exists afterwards.
  bool CreateResourceDirectory();

  Database* const database_;
  const std::string directory_;

  Mutex lock_;
  InitState init_state_ = INIT_NONE;  // Guarded by lock_.
  HashesById hashes_;                 // Guarded by lock_.
};

}  // namespace syncer

#endif  // SYNCER_APP_ELEMENTS_ELEMENT_RESOURCE_STORE_H_
