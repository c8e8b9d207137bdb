// Links put threads, folders and contacts into folders: one FolderObject places one object in
// one folder, and the folder lists its links by descending position. The builder here makes a
// link inside the caller's LocalEdit; the walks over folders that the editing handlers share
// (positions, membership through inheriting parents, the root's workgroup, pins inside
// collections, taking an object out of every folder) are members of Handlers, in
// folder_links.cc.
#ifndef SYNCER_APP_HANDLERS_FOLDER_LINKS_H_
#define SYNCER_APP_HANDLERS_FOLDER_LINKS_H_

#include <algorithm>
#include <string>
#include <vector>

#include "proto/access.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/local_edit.h"

namespace syncer {

class Index;

// A new link of the object into the folder, without a position; a thread's link carries the
// given access level. Null, with the failed check logged, for an object that is not a folder,
// thread or contact: the caller then writes nothing.
FolderObject* CreateFolderObject(LocalEdit* edit, const std::string& folder_id,
                                 const std::string& object_id,
                                 const proto::access::ThreadAccess_Level& level);

// The ids that an object's links may be listed under: the id it was asked for by, the id it is
// stored under and the temporary id it was made under, each once.
template <typename Record>
std::vector<std::string> LinkedIds(const std::string& asked_id, const Record& record) {
  std::vector<std::string> ids;
  for (const std::string* id : {&asked_id, &record.id(), &record.temp_id()}) {
    if (!id->empty() && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// The lists of a folder's positioned links (highest position first) and of an object's links.
std::string FolderLinksList(const std::string& folder_id);
std::string ObjectLinksList(const std::string& object_id);

// The one id of a folder's list that NewPositionInFolder looks at: the first for a new link at
// the top, the last with `at_end`. For a caller that needs no more of the list.
std::vector<std::string> FolderListEnd(const Index& index, const std::string& folder_id,
                                       bool at_end);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_FOLDER_LINKS_H_
