// Questions about folders, answered from the store and the autocomplete index without changing
// anything: how many threads a folder holds with its child folders, where an object may be
// moved (best first), and which folders lie under a root folder. They hold no edit, so the store
// stays free for writers while they walk; each read checks the kind of the id it reads.
#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proto/autocomplete.pb.h"
#include "proto/folders-common.pb.h"
#include "proto/handlers/folders.pb.h"
#include "proto/id.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/folder_links.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/id.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/index.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer {

namespace {

// Moving into a personal folder or the trash is offered before any other folder.
constexpr double kSpecialTargetBonus = 100000.0;
// Brings a time in microseconds to a few units, so that recency orders folders of equal
// affinity without outweighing it.
constexpr double kRecencyDivisor = 1e16;

bool ReadFolder(Database* database, const std::string& id, bool follow_temp_id, Folder* folder) {
  return ID::Type(id) == proto::id::FOLDER && database->LoadObject(id, folder, follow_temp_id);
}

bool ReadLink(Database* database, const std::string& id, FolderObject* link) {
  return ID::Type(id) == proto::id::FOLDER_OBJECT && database->LoadObject(id, link, false);
}

}  // namespace

bool Handlers::FolderContainedThreadCount(
    const proto::handlers::FolderContainedThreadCount_Request& request,
    proto::handlers::FolderContainedThreadCount_Response* response, Changes* /*changes*/) {
  // Breadth first down the child folders, each once: parent ids that loop (a local move can
  // make them) end the walk.
  std::deque<std::string> queue{request.folder_id()};
  std::set<std::string> visited{request.folder_id()};
  int32_t count = 0;
  while (!queue.empty()) {
    const std::string folder_id = std::move(queue.front());
    queue.pop_front();
    std::vector<std::string> ids;
    database_->index()->Read(FolderLinksList(folder_id), &ids);
    for (const std::string& id : ids) {
      FolderObject link;
      if (!ReadLink(database_, id, &link) || link.deleted() || link.position().empty()) continue;
      if (link.object_type() == proto::folders::FolderObjectEnum_Type_THREAD) {
        ++count;
      } else if (link.object_type() == proto::folders::FolderObjectEnum_Type_FOLDER) {
        // Only the folder's own children: a folder linked in from elsewhere is counted there.
        Folder child;
        if (ReadFolder(database_, link.object_id(), false, &child) &&
            child.parent_id() == folder_id && visited.insert(child.id()).second) {
          queue.push_back(child.id());
        }
      }
    }
  }
  response->set_thread_count(count);
  return true;
}

bool Handlers::GetMoveTargetFolders(const proto::handlers::GetMoveTargetFolders_Request& request,
                                    proto::handlers::GetMoveTargetFolders_Response* response,
                                    Changes* /*changes*/) {
  const std::string& moved_id = request.object_id();
  Folder moved;
  const bool moving_folder = !moved_id.empty() && ID::Type(moved_id) == proto::id::FOLDER;
  if (moving_folder) {
    if (!ReadFolder(database_, moved_id, true, &moved)) return false;
    // Only plain folders move between folders.
    if (moved.folder_class() != proto::folders::FolderEnum_Class_STANDARD) return true;
  }
  const bool moved_in_workgroup =
      !moved.workgroup_id().empty() || moved.direct_workgroup_ids_size() > 0;

  autocomplete::Results results;
  database_->autocomplete()->Search("", &results, autocomplete::FOLDER, 0, nullptr, nullptr);
  if (results.results_size() == 0) return true;

  std::vector<std::pair<double, std::string>> scored;
  for (const autocomplete::Results::Result::Entry& entry : results.results(0).entries()) {
    if (entry.id() == request.current_folder_id()) continue;
    Folder folder;
    if (!ReadFolder(database_, entry.id(), true, &folder) || folder.inaccessible()) continue;
    // A folder made here has no path until the server gives one: then only the folder itself
    // is known to be inside it (an empty path would be found in every other path).
    const bool inside_moved = moved.full_path().empty()
                                  ? folder.id() == moved.id()
                                  : folder.full_path().find(moved.full_path()) != std::string::npos;
    if (moving_folder &&
        (inside_moved || folder.id() == moved.parent_id() ||
         (moved_in_workgroup && folder.folder_type() != proto::folders::FolderEnum_Type_PRIVATE))) {
      continue;
    }
    double score = static_cast<double>(folder.updated_usec()) / kRecencyDivisor + folder.affinity();
    switch (folder.folder_class()) {
      case proto::folders::FolderEnum_Class_STANDARD:
        break;
      case proto::folders::FolderEnum_Class_PERSONAL:
      case proto::folders::FolderEnum_Class_TRASH:
        score += kSpecialTargetBonus;
        break;
      default:
        continue;
    }
    if (score > 0.0) scored.emplace_back(score, entry.id());
  }
  // Best first; equal scores by id, the greater first, so that every order is decided.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a > b; });
  for (auto& [score, id] : scored) response->add_folder_ids(std::move(id));
  return true;
}

bool Handlers::GetFolderIdsByRootFolderId(
    const proto::handlers::GetFolderIdsByRootFolderId_Request& request,
    proto::handlers::GetFolderIdsByRootFolderId_Response* response, Changes* /*changes*/) {
  // The index copies the ids under its lock; the answer is filled after it is released.
  std::vector<std::string> ids;
  database_->autocomplete()->GetFolderIdsForRootFolderId(request.root_folder_id(), &ids);
  for (std::string& id : ids) response->add_folder_ids(std::move(id));
  return true;
}

}  // namespace syncer
