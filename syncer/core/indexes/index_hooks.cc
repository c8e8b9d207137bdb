#include "syncer/core/indexes/index_hooks.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/base/log.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/type.h"

namespace syncer {
namespace {

namespace pb = google::protobuf;

// An unread time at or before every read mark.
constexpr int64_t kAlreadyRead = std::numeric_limits<int64_t>::min();

// Runs `update` and tells `changes` when the count read before differs from the one after.
template <typename Count, typename Update>
void CheckCountAround(Count count, Update update, Changes* changes) {
  const auto before = count();
  update();
  if (count() != before && changes != nullptr) changes->set_unseen_signals_count_changed();
}

}  // namespace

void IndexHooks::ObjectWritten(const Type& type, const pb::Message& object,
                               const db::WriteView* view, Changes* changes) {
  LocalIndexes& indexes = *indexes_;
  Autocomplete& autocomplete = indexes.autocomplete();
  auto unread_threads = [&] { return indexes.NumUnreadThreads(); };
  auto unseen_signals = [&] { return indexes.SignalsNumUnseen(); };
  switch (type.type()) {
    case proto::id::THREAD:
      if (const auto* thread = MessageAs<Thread>(object)) {
        autocomplete.AddThread(*thread);
        CheckCountAround(
            unread_threads, [&] { indexes.UpdateThread(*thread); }, changes);
      }
      break;
    case proto::id::DOCUMENT:
      if (const auto* document = MessageAs<Document>(object)) {
        indexes.SetThreadIdForDocId(document->id(), document->thread_id());
        autocomplete.UpdateDocument(*document);
      }
      break;
    case proto::id::USER:
      if (const auto* user = MessageAs<User>(object)) {
        autocomplete.AddUser(*user);  // Keeps the type and affinity its entry has.
        if (user->id() == indexes.user_id() &&
            user->seen_signals_usec() != indexes.SignalsSeenUsec()) {
          CheckCountAround(
              unseen_signals,
              [&] { indexes.MarkSignalsSeen(Payload(), user->seen_signals_usec()); }, changes);
        }
        if (user->read_signals_usec() > indexes.SignalsReadUsec()) {
          indexes.SetSignalsReadUsec(user->read_signals_usec(), changes);
        }
      }
      break;
    case proto::id::CONTACT:
      if (const auto* contact = MessageAs<Contact>(object)) {
        indexes.ContactWritten(*contact);
        // The user's record that the autocomplete was last given is the stored one: every write
        // that changes what it takes from a user (the names, the visibility, being a robot), and
        // every removal, is told here. So a first download, which writes its contacts after all
        // its users, does not read each user back from ever deeper in the store's tables.
        if (autocomplete.AddContactOfIndexedUser(*contact)) break;
        User user;
        if (store_->Read(contact->user_id(), &user, false, view)) {
          autocomplete.AddContact(user, *contact);
        } else {
          autocomplete.AddContactWithoutUser(*contact);
        }
      }
      break;
    case proto::id::SIGNAL:
      if (const auto* signal = MessageAs<Signal>(object)) {
        Payload payload;
        *payload.add_signals() = *signal;
        CheckCountAround(
            unseen_signals, [&] { indexes.MarkSignalsSeen(payload, -1); }, changes);
        User me;
        if (store_->Read(indexes.user_id(), &me, false, view)) {
          // A deleted signal is read: it leaves the unread list, as it stays out of it at start-up.
          const int64_t unread_usec = signal->deleted() ? kAlreadyRead : signal->unread_usec();
          indexes.UpdateSignal(signal->id(), signal->display_usec(), unread_usec,
                               me.read_signals_usec(), changes);
        }
      }
      break;
    case proto::id::FOLDER:
      if (const auto* folder = MessageAs<Folder>(object)) autocomplete.AddFolder(*folder);
      break;
    case proto::id::WORKGROUP:
      if (const auto* workgroup = MessageAs<Workgroup>(object))
        autocomplete.AddWorkgroup(*workgroup);
      break;
    case proto::id::WORKGROUP_MEMBER:
      if (const auto* member = MessageAs<WorkgroupMember>(object))
        indexes.UpdateWorkgroupMember(*member);
      break;
    case proto::id::COMPANY_MEMBER:
      if (const auto* member = MessageAs<CompanyMember>(object)) {
        autocomplete.AddCompanyMember(*member);
        indexes.UpdateCompanyMember(*member);
      }
      break;
    case proto::id::ELEMENT_CONFIG:
      if (const auto* config = MessageAs<ElementConfig>(object))
        autocomplete.AddElementConfig(*config);
      break;
    default:
      break;
  }
}

void IndexHooks::KindsWritten(const std::set<int>& kinds, Changes* changes) {
  const bool contacts = kinds.count(proto::id::CONTACT) > 0;
  // Contacts and company members both decide the contact lists; the recent ones are evaluated
  // when contacts were written.
  if (contacts || kinds.count(proto::id::COMPANY_MEMBER) > 0) {
    indexes_->RefreshContactIndexes(*store_, changes, contacts);
  }
  if (kinds.count(proto::id::SERVICE_IMPORT) > 0) LoadServiceImports(changes);
  if (changes != nullptr) indexes_->autocomplete().RemoveObjects(changes->temp_ids());
}

void IndexHooks::ObjectRemoved(const Type& type, const std::string& id, Changes* changes) {
  // The contact lists drop it at their next refresh, as a rebuild would.
  if (type.type() == proto::id::CONTACT) indexes_->ContactRemoved(id);
  // Its entry stays, but a contact written after it reads that no user is stored.
  if (type.type() == proto::id::USER) indexes_->autocomplete().UserRemoved(id);
}

bool IndexHooks::Load(const Payload& payload, bool contacts_whole) {
  LocalIndexes& indexes = *indexes_;
  for (const Thread& thread : payload.threads()) indexes.UpdateThread(thread);
  for (const Document& document : payload.documents()) {
    indexes.SetThreadIdForDocId(document.id(), document.thread_id());
    indexes.autocomplete().UpdateDocument(document);
  }
  User me;
  if (store_->Read(indexes.user_id(), &me, false)) {
    indexes.MarkSignalsSeen(payload, me.seen_signals_usec());
    indexes.UpdateSignals(payload, me.read_signals_usec());
  }
  // Workgroup members are not loaded at start-up: the store's copies. Company members are.
  const bool members_whole =
      store_->ReadType(proto::id::WORKGROUP_MEMBER, [&](leveldb::Slice, const pb::Message& m) {
        if (const auto* member = MessageAs<WorkgroupMember>(m)) {
          indexes.UpdateWorkgroupMember(*member);
        }
      });
  for (const CompanyMember& member : payload.company_members()) {
    indexes.UpdateCompanyMember(member);
  }
  // With the memberships in place, the loaded contacts build all four contact lists.
  indexes.LoadContactIndexes(*store_, payload.contacts(), contacts_whole);
  return members_whole;
}

void IndexHooks::FillAutocomplete(const Payload& payload, Changes* changes) {
  const int64_t start_usec = indexes_->clock()->NowMicros();
  Autocomplete& autocomplete = indexes_->autocomplete();
  auto count = [](int size) { return static_cast<size_t>(size); };
  autocomplete.Reserve(count(payload.threads_size()),
                       count(payload.users_size()) + count(payload.company_members_size()) +
                           count(payload.folders_size()) + count(payload.element_configs_size()) +
                           count(payload.workgroups_size()),
                       count(payload.contacts_size()));
  for (const Thread& thread : payload.threads()) autocomplete.AddThread(thread);
  for (const Folder& folder : payload.folders()) autocomplete.AddFolder(folder);
  // Deleted users and contacts are left out; of two contacts of one user the later one counts.
  // Views into the payload, which outlives this map; hashed, as it is only looked up.
  std::unordered_map<std::string_view, const Contact*> contact_by_user_id;
  contact_by_user_id.reserve(static_cast<size_t>(payload.contacts_size()));
  for (const Contact& contact : payload.contacts()) {
    if (!contact.deleted()) contact_by_user_id[contact.user_id()] = &contact;
  }
  for (const User& user : payload.users()) {
    if (user.deleted()) continue;
    auto contact = contact_by_user_id.find(user.id());
    if (contact != contact_by_user_id.end()) {
      autocomplete.AddContact(user, *contact->second);
    } else {
      Lock lock(autocomplete.lock());
      autocomplete.AddUserLocked(user, autocomplete::USER, 0.0);
    }
  }
  for (const CompanyMember& member : payload.company_members()) {
    autocomplete.AddCompanyMember(member);
  }
  for (const ElementConfig& config : payload.element_configs()) {
    autocomplete.AddElementConfig(config);
  }
  for (const Workgroup& workgroup : payload.workgroups()) autocomplete.AddWorkgroup(workgroup);
  LOG(INFO) << "Autocomplete initialized in "
            << (indexes_->clock()->NowMicros() - start_usec) / 1000.0 << "ms.";
  LoadServiceImports(changes);
}

void IndexHooks::LoadServiceImports(Changes* changes) {
  std::vector<std::shared_ptr<ServiceImport>> imports;
  // Every record, a deleted one too.
  store_->ReadType(proto::id::SERVICE_IMPORT, [&](leveldb::Slice, const pb::Message& m) {
    if (const auto* import = MessageAs<ServiceImport>(m)) {
      imports.push_back(std::make_shared<ServiceImport>(*import));
    }
  });
  indexes_->SetServiceImports(std::move(imports), *store_, changes);
}

}  // namespace syncer
