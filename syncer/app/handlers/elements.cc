// The handlers of embedded-app elements: the frame an element runs in, the local file of one of
// its resources, and a diagnostic view of what is known about an element's resources. They only
// read: the store, and the element resource store of the application.
#include <span>
#include <string>
#include <vector>

#include "proto/handlers/elements.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/elements/element_frame.h"
#include "syncer/app/elements/element_resource_store.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/log.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

bool Handlers::GetElementFrame(const proto::handlers::GetElementFrame_Request& request,
                               proto::handlers::GetElementFrame_Response* response,
                               Changes* changes) {
  const std::string& version = ElementFrameVersion(clock_->NowMicros());
  const std::string& id = request.element_config_id();
  ElementConfig config;
  if (!database_->storage()->Read(id, &config, /*resolve=*/false)) return false;
  Parcel parcel;
  if (!database_->ReadParcel(Parcel_Type_ELEMENT_RESOURCE_MANIFEST, id, &parcel)) return false;
  ElementResourceManifest manifest;
  if (!manifest.ParsePartialFromString(parcel.data())) {
    LOG(ERROR) << "Could not parse the resource manifest of element config: " << id;
    return false;
  }
  ElementFrame frame = BuildElementFrame(request, manifest, version);
  response->set_html(std::move(frame.html));
  response->set_csp(std::move(frame.csp));
  return true;
}

bool Handlers::GetElementResourceFilePath(
    const proto::handlers::GetElementResourceFilePath_Request& request,
    proto::handlers::GetElementResourceFilePath_Response* response, Changes* changes) {
  if (element_resources_ == nullptr) return false;
  std::string file_path;
  if (!element_resources_->GetLocalResourcePath(request.element_config_id(), request.version(),
                                                request.path(), &file_path)) {
    return false;
  }
  response->set_file_path(std::move(file_path));
  return true;
}

bool Handlers::DebugElementConfig(const proto::handlers::DebugElementConfig_Request& request,
                                  proto::handlers::DebugElementConfig_Response* response,
                                  Changes* changes) {
  const std::string& id = request.element_config_id();
  // Present in every answer, empty when nothing is stored.
  Parcel* parcel = response->mutable_manifest_parcel();
  if (database_->ReadParcel(Parcel_Type_ELEMENT_RESOURCE_MANIFEST, id, parcel)) {
    // What did not parse shows as far as it was read.
    response->mutable_manifest()->ParsePartialFromString(parcel->data());
    parcel->clear_data();
  }

  std::vector<Parcel> pending;
  if (database_->ReadPendingParcels(&pending) == ReadResult::kFound) {
    // The last one that is waiting wins.
    for (const Parcel& candidate : pending) {
      if (candidate.key() != id) continue;
      Parcel* copy = response->mutable_pending_manifest_parcel();
      *copy = candidate;
      response->mutable_pending_manifest()->ParsePartialFromString(copy->data());
      copy->clear_data();
    }
  }

  if (element_resources_ == nullptr) return true;
  ElementResourceStore::Hashes hashes;
  element_resources_->GetHashes(id, &hashes);
  for (const auto& [key, hash] : hashes) {
    proto::handlers::DebugElementConfig_Response_ResourceHash* entry =
        response->add_resource_hashes();
    entry->set_path(key);
    entry->set_hash(hash);
    entry->set_file_exists(element_resources_->HasFile(id, hash));
  }
  return true;
}

namespace handlers {

std::span<const HandlerEntry> ElementHandlers() {
  static constexpr HandlerEntry kEntries[] = {
      Entry<&Handlers::GetElementFrame>(proto::handlers::GET_ELEMENT_FRAME),
      Entry<&Handlers::GetElementResourceFilePath>(proto::handlers::GET_ELEMENT_RESOURCE_FILE_PATH),
      Entry<&Handlers::DebugElementConfig>(proto::handlers::DEBUG_ELEMENT_CONFIG),
  };
  return kEntries;
}

}  // namespace handlers
}  // namespace syncer
