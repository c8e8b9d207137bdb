/*
 * Builds the handler of each object kind and gives it the hooks by which a store write also
 * updates index lists, change reports, thumbnail downloads, child lists and checksums. The list
 * rules come from the index rules; the hooks turn them into entries of the caller's write batch
 * and into reported changes. Handlers are made once, when the container is built, and are then
 * looked up by kind or by the kind read from an id. Those with hooks point at the user id the
 * container holds.
 */
#include "syncer/core/store/kinds.h"

#include <google/protobuf/message.h>

#include <optional>
#include <type_traits>
#include <vector>

#include "proto/syncer.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/write_view.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/index.h"
#include "syncer/core/store/index_rules.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;

// A section that moved to its server id: dirty temporary sections and messages that still name
// the temporary id as a parent or as what they annotate follow it.
void RepointSectionReferences(Storage* storage, const std::string& temp_id,
                              const std::string& real_id) {
  db::WriteView* view = storage->write_state()->view();
  // Ids are gathered first and the objects rewritten afterwards, because the rewrite goes through
  // the same view that the walk is reading.
  std::vector<std::string> ids;
  storage->ForEachDirtyObject(*view, [&](leveldb::Slice id) {
    // Objects that already have a server id are passed over and keep the parents they name. The
    // slice does not own its bytes, hence the copy.
    if (ID::IsTempId(id)) ids.push_back(id.ToString());
  });
  for (const std::string& id : ids) {
    const proto::id::Type kind = ID::Type(id);
    if (kind == proto::id::SECTION) {
      syncer::Section section;
      if (storage->ReadInWrite(*view, id, &section) != ReadResult::kFound) continue;
      if (!section.has_parents()) continue;
      bool changed = false;
      // Matching entries are replaced in place, so order and other parents survive: x, temp, y
      // becomes x, real, y.
      for (std::string& parent : *section.mutable_parents()->mutable_ids()) {
        if (parent != temp_id) continue;
        parent = real_id;
        changed = true;
      }
      if (changed) storage->UpdateDirtyObject(id, section, view);
    } else if (kind == proto::id::MESSAGE) {
      syncer::Message message;
      if (storage->ReadInWrite(*view, id, &message) != ReadResult::kFound) continue;
      if (!message.has_annotation() || message.annotation().id() != temp_id) continue;
      message.mutable_annotation()->set_id(real_id);
      storage->UpdateDirtyObject(id, message, view);
    }
  }
}

// Whether one of the first `count` of `rows` puts the entry of `entry`.
bool PutsEntry(const std::vector<IndexRow>& rows, size_t count, const IndexRow& entry) {
  // The sort key is part of the match, since the same id in the same list under another key is a
  // different entry. `count` lets the caller ask about only the rows before a given one.
  for (size_t i = 0; i < count; ++i) {
    const IndexRow& row = rows[i];
    if (!row.removed && row.id == entry.id && row.sort_key == entry.sort_key &&
        row.list == entry.list) {
      return true;
    }
  }
  return false;
}

// One template serves all the kinds listed in MakeHandler. Base supplies the message type and the
// default behaviour; work meant for a single kind sits behind `if constexpr`, so it is compiled
// only for that Base and can use its concrete message.
template <typename Base>
class StoreKind final : public Base {
 public:
  // Keeps the pointer, not a copy, so the string must outlive the handler.
  explicit StoreKind(const std::string* user_id) : user_id_(user_id) {}

  // Goes through the rows in order and puts or deletes each entry. A delete that could not hit
  // anything stored is left out of the batch and only reported to `changes`.
  void UpdateIndexes(leveldb::WriteBatch* batch, const Index& index, LocalIndexes* local_indexes,
                     const pb::Message& object, const pb::Message* stored, bool remove,
                     Changes* changes) const override {
    const std::vector<IndexRow> rows = IndexRows(this->type(), object, *user_id_, remove);
    std::optional<std::vector<IndexRow>> held;  // The rows of `stored`, made once when needed.
    for (size_t i = 0; i < rows.size(); ++i) {
      const IndexRow& row = rows[i];
      const bool take_out = remove || row.removed;
      // Shared rows skip the check: `stored` is an earlier version of this object and cannot tell
      // what another object has filed.
      if (take_out && !row.shared) {
        // Whether the entry may be stored. A removal is handed the stored version, which put
        // every row it did not mark removed. A put asks `stored`, and the rows of this version
        // before this one: an entry put and taken out again in one write must end deleted.
        bool stored_entry = remove && !row.removed;
        if (!remove) {
          // Take a thread that gets hidden while its sort key stays the same. The stored version
          // put `Thread/all`, so the delete is written. On the next write the stored version
          // already marks that row removed, no earlier row puts it, and the entry is only
          // reported. Without a stored version, only the earlier rows of this one count.
          if (stored != nullptr && !held) held = IndexRows(this->type(), *stored, *user_id_, false);
          stored_entry = (held && PutsEntry(*held, held->size(), row)) || PutsEntry(rows, i, row);
        }
        if (!stored_entry) {
          Index::ReportEntry(changes, row.list, row.id);
          continue;
        }
      }
      Index::UpdateEntry(batch, changes, row.list, row.id, row.sort_key, take_out);
    }
  }

  void AddIndexChanges(const pb::Message& object, Changes* changes) const override {
    for (const auto& [list, id] : MembershipLists(this->type(), object)) {
      changes->AddIndexChange(list, id, true);
    }
  }

  void UpdateParcels(leveldb::WriteBatch* batch, Storage* storage, const pb::Message& object,
                     bool remove, Changes* changes) const override {
    if constexpr (std::is_same_v<Base, types::Document>) {
      const auto* document = this->As(object);
      if (document == nullptr || !storage->parcels_enabled()) return;
      // A document marked deleted but not being removed takes neither branch, and so does one that
      // still has a temporary id: no download is asked for and no reference dropped.
      if (remove) {
        storage->DereferenceThumbnailParcel(document->id());
      } else if (!document->deleted() && !ID::IsTempId(document->id())) {
        storage->AddParcelDownload(storage->write_state()->view(), Parcel::THUMBNAIL,
                                   document->id(), std::to_string(document->updated_usec()));
      }
    }
  }

  void MoveChildren(leveldb::WriteBatch* batch, Storage* storage, const pb::Message& object,
                    const std::string& temp_id, const std::string& id,
                    Changes* changes) const override {
    const Index index(storage->db());
    // Sections do not go through ChildRule, which names plain string fields: their children hold
    // the id in a repeated list of parents, and messages hold it inside the nested annotation.
    if constexpr (std::is_same_v<Base, types::Section>) {
      index.MoveChildLists(batch, temp_id, id, {"Section/child"}, changes);
      index.MoveChildLists(batch, temp_id, id, {"Message/annotation"}, changes);
      RepointSectionReferences(storage, temp_id, id);
    } else if (const ChildRule* rule = ChildRuleFor(this->type())) {
      // The id sits in two places, the name of the child list and the children's own fields, and
      // both must move. For a message in a thread these are `Message/` plus the thread id, and
      // `thread_id`.
      index.MoveChildLists(batch, temp_id, id, rule->lists, changes);
      storage->ReplaceIdInDirtyObjects(rule->child_kinds, rule->fields, temp_id, id,
                                       storage->write_state()->view());
    }
  }

  void UpdateChecksum(leveldb::WriteBatch* batch, const pb::Message& object,
                      ChecksumUpdater* checksum) const override {
    // Must come before the call to Base, which would otherwise fold the object in.
    if (NeverChecksummed(this->type())) return;
    Base::UpdateChecksum(batch, object, checksum);
    if constexpr (std::is_same_v<Base, types::Thread>) {
      const auto* thread = this->As(object);
      // The mark needs the checksum and the view that ChecksumBatch gives access to; with any
      // other updater it is skipped.
      auto* fold = dynamic_cast<ChecksumBatch*>(checksum);
      if (thread != nullptr && fold != nullptr && thread->force_root_id_has_checksummed()) {
        fold->checksum()->MarkRootIdChecksummed(thread->id(), fold->view());
      }
    }
  }

 private:
  const std::string* const user_id_;
};

std::unique_ptr<Type> MakeHandler(proto::id::Type kind, const std::string* user_id) {
  switch (kind) {
// Each use expands to one case that pairs an enum code with its class. A kind without a line here
// falls to the default and gets a handler without the store's hooks.
#define ORVA_STORE_KIND(Code, Class) \
  case proto::id::Code:              \
    return std::make_unique<StoreKind<types::Class>>(user_id);
    ORVA_STORE_KIND(THREAD, Thread)
    ORVA_STORE_KIND(DOCUMENT, Document)
    ORVA_STORE_KIND(SECTION, Section)
    ORVA_STORE_KIND(MESSAGE, Message)
    ORVA_STORE_KIND(USER, User)
    ORVA_STORE_KIND(THREAD_MEMBER, ThreadMember)
    ORVA_STORE_KIND(CONTACT, Contact)
    ORVA_STORE_KIND(FOLDER, Folder)
    ORVA_STORE_KIND(FOLDER_MEMBER, FolderMember)
    ORVA_STORE_KIND(FOLDER_OBJECT, FolderObject)
    ORVA_STORE_KIND(WORKGROUP, Workgroup)
    ORVA_STORE_KIND(WORKGROUP_MEMBER, WorkgroupMember)
    ORVA_STORE_KIND(INVITED_THREAD_MEMBER, InvitedThreadMember)
    ORVA_STORE_KIND(INVITED_FOLDER_MEMBER, InvitedFolderMember)
    ORVA_STORE_KIND(SERVICE_IMPORT, ServiceImport)
    ORVA_STORE_KIND(FOLDER_USER, FolderUser)
    ORVA_STORE_KIND(USER_REQUEST, UserRequest)
    ORVA_STORE_KIND(COMPANY, Company)
    ORVA_STORE_KIND(COMPANY_MEMBER, CompanyMember)
    ORVA_STORE_KIND(SIGNAL, Signal)
    ORVA_STORE_KIND(INVITED_COMPANY_MEMBER, InvitedCompanyMember)
    ORVA_STORE_KIND(ELEMENT_CONFIG, ElementConfig)
    ORVA_STORE_KIND(BRIGHTLANE_RECORD, BrightlaneRecord)
    ORVA_STORE_KIND(CELL_SECTION, CellSection)
#undef ORVA_STORE_KIND
    default:
      // No class and no hooks.
      return Type::Create(kind);
  }
}

}  // namespace

bool NeverChecksummed(proto::id::Type kind) {
  return kind == proto::id::INVITED_COMPANY_MEMBER || kind == proto::id::ELEMENT_CONFIG ||
         kind == proto::id::BRIGHTLANE_RECORD;
}

StoreKinds::StoreKinds(std::string user_id) : user_id_(std::move(user_id)) {
  for (int code = 0; code < kSlots; ++code) {
    // The handlers keep this address, so the container must stay where it was built. `user_id_` is
    // declared before `handlers_` and is therefore destroyed after them.
    handlers_[code] = MakeHandler(static_cast<proto::id::Type>(code), &user_id_);
  }
  handlers_[kSlots] = MakeHandler(kNoType, &user_id_);
}

const Type& StoreKinds::Get(proto::id::Type kind) const {
  const int code = static_cast<int>(kind);
  // Codes 0 to 127 have their own slot; -1 or 200 both land on slot 128.
  return *handlers_[code >= 0 && code < kSlots ? code : kSlots];
}

const Type& StoreKinds::Get(leveldb::Slice id) const { return Get(ID::Type(id)); }

}  // namespace syncer
