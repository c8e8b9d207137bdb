#include "syncer/app/elements/element_resource_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/files.h"
#include "proto/elements-common.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"

namespace syncer {
namespace {

bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A name as a log line may show it: control bytes become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (IsControlByte(c)) c = '?';
  }
  return text;
}

std::string ResourceKey(const std::string& version, const std::string& name) {
  return version + ":" + name;
}

}  // namespace

bool IsSafeResourceName(const std::string& element_config_id, const std::string& hash) {
  const auto breaks_out = [](const std::string& name) {
    for (const char c : name) {
      if (c == '/' || c == '\\' || IsControlByte(c)) return true;
    }
    return false;
  };
  if (breaks_out(element_config_id) || breaks_out(hash)) return false;
  if (hash == "." || hash == "..") return false;
  return hash.find_first_of("?#%") == std::string::npos;
}

void CleanPlatform(const std::string& directory, const std::set<std::string>& keep) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    LOG(INFO) << "Skipping element cleanup. No such directory.";
    return;
  }
  // Listed first and removed after, so that the removals do not disturb the listing.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (closedir(dir) != 0) LOG(ERROR) << "Failed to close directory.";
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    if (keep.count(path) != 0) continue;
    // unlink, not remove: a folder inside is left alone, as it is no resource of ours.
    if (unlink(path.c_str()) != 0) LOG(WARN) << "Could not remove: " << path;
  }
}

ElementResourceStore::ElementResourceStore(Database* database, std::string directory)
    : database_(database), directory_(std::move(directory)) {
  // The folder is made when the first resource is needed; one that an earlier version left open
  // to other accounts is closed now, as the store's own folder is when it opens.
  if (!directory_.empty() && !KeepExistingDirectoryPrivate(directory_)) {
    LOG(ERROR) << "The resource directory is not a folder: " << directory_;
  }
}

bool ElementResourceStore::Initialize() {
  {
    Lock lock(&lock_);
    if (init_state_ != INIT_NONE) return init_state_ == INIT_SUCCESS;
    if (directory_.empty()) {
      init_state_ = INIT_FAILURE;
      return false;
    }
    if (!CreateResourceDirectory()) {
      LOG(ERROR) << "Couldn't create resource directory: " << directory_;
      init_state_ = INIT_FAILURE;
      return false;
    }
  }
  // Read without the lock: lookups on other threads need not wait for the store.
  std::vector<Parcel> parcels;
  const ReadResult read = database_->ReadResourceManifestParcels(&parcels);
  Lock lock(&lock_);
  if (init_state_ != INIT_NONE) {
    CHECK(init_state_ == INIT_SUCCESS || init_state_ == INIT_FAILURE);
    return init_state_ == INIT_SUCCESS;
  }
  // Manifests that could not be read may name files that are still wanted: nothing is cleaned on
  // part of them, and the next call reads them again.
  if (read == ReadResult::kFailed) return false;
  init_state_ = INIT_SUCCESS;
  if (read == ReadResult::kNotFound) return true;
  bool all_read = true;
  HashesById hashes;
  for (const Parcel& parcel : parcels) {
    if (!ExtractHashes(parcel, &hashes[parcel.key()])) all_read = false;
  }
  DoMergeHashes(hashes);
  // A manifest that did not parse may name files that are still wanted: keep everything.
  if (!all_read) return false;
  std::set<std::string> keep;
  for (const auto& [id, by_key] : hashes_) {
    for (const auto& [key, hash] : by_key) keep.insert(GetFilePath(id, hash));
  }
  CleanPlatform(directory_, keep);
  return true;
}

bool ElementResourceStore::GetLocalResourcePath(const std::string& element_config_id,
                                                const std::string& version, const std::string& path,
                                                std::string* file_path) {
  if (!Initialize()) return false;
  std::string hash;
  {
    Lock lock(&lock_);
    const auto config = hashes_.find(element_config_id);
    if (config != hashes_.end()) {
      const auto found = config->second.find(ResourceKey(version, path));
      if (found != config->second.end()) hash = found->second;
    }
  }
  if (hash.empty() || !HasFile(element_config_id, hash)) {
    LOG(ERROR) << "Element Resource(" << Printable(element_config_id) << " v" << Printable(version)
               << "): Unable to find file for path " << Printable(path) << " with hash: " << hash;
    return false;
  }
  *file_path = GetFilePath(element_config_id, hash);
  return true;
}

void ElementResourceStore::MergeHashes(const HashesById& hashes) {
  Lock lock(&lock_);
  CHECK(init_state_ == INIT_SUCCESS);
  DoMergeHashes(hashes);
}

bool ElementResourceStore::ExtractHashes(const Parcel& parcel, Hashes* hashes) {
  CHECK(parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST);
  CHECK(hashes);
  ElementResourceManifest manifest;
  if (!manifest.ParsePartialFromString(parcel.data())) {
    LOG(ERROR) << "Encountered error when parsing parcel data for " << Printable(parcel.key());
    return false;
  }
  const std::string sequence = std::to_string(manifest.resources_sequence());
  const auto add =
      [&](const google::protobuf::RepeatedPtrField<proto::elements::StaticResource>& resources) {
        for (const proto::elements::StaticResource& resource : resources) {
          if (resource.hash().empty()) continue;
          if (!IsSafeResourceName(parcel.key(), resource.hash())) {
            LOG(ERROR) << "Skipping element resource " << Printable(resource.name()) << " of "
                       << Printable(parcel.key()) << ": unsafe file name, hash "
                       << Printable(resource.hash());
            continue;
          }
          hashes->emplace(ResourceKey(sequence, resource.name()), resource.hash());
        }
      };
  add(manifest.js_files());
  add(manifest.localized_js_files());
  add(manifest.css_files());
  add(manifest.other_resources());
  return true;
}

void ElementResourceStore::GetHashes(const std::string& element_config_id, Hashes* hashes) {
  hashes->clear();
  Lock lock(&lock_);
  const auto config = hashes_.find(element_config_id);
  if (config != hashes_.end()) *hashes = config->second;
}

std::string ElementResourceStore::GetFilePath(const std::string& element_config_id,
                                              const std::string& hash) const {
  return directory_ + "/" + element_config_id + "-" + hash;
}

bool ElementResourceStore::HasFile(const std::string& element_config_id,
                                   const std::string& hash) const {
  struct stat status;
  return stat(GetFilePath(element_config_id, hash).c_str(), &status) == 0;
}

void ElementResourceStore::DoMergeHashes(const HashesById& hashes) {
  for (const auto& [id, by_key] : hashes) {
    Hashes& known = hashes_[id];
    for (const auto& [key, hash] : by_key) known.emplace(key, hash);
  }
}

bool ElementResourceStore::CreateResourceDirectory() {
  // Not its parents: a missing parent means the host's data folder is not what it expects.
  return MakePrivateDirectory(directory_);
}

}  // namespace syncer
