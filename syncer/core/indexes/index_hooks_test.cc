#include "syncer/core/indexes/index_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"
#include "syncer/core/search/scoring.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"

namespace syncer {
namespace {

using IdList = LocalIndexes::IdList;

constexpr int64_t kNowUsec = 1'700'000'000'000'000;
constexpr int64_t kDayUsec = 86'400'000'000;

// A server id of `kind`: three shard characters, 'A', the kind character, then `name`.
std::string Id(proto::id::Type kind, const std::string& name) {
  return std::string("orv") + 'A' + ID::CharFromType(kind) + name;
}

const std::string kSelf = Id(proto::id::USER, "self01");
const std::string kCompany = Id(proto::id::COMPANY, "acme01");

std::vector<std::string> Replaced(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data);
  std::vector<std::string> names;
  for (const auto& index : data.indexes()) {
    if (!index.in_place()) names.push_back(index.index_id());
  }
  return names;
}

// Start-up's call: the stored objects loaded as the database loads them.
void LoadAsAtStartUp(const StoreReader& reader, IndexHooks* hooks) {
  Payload payload;
  bool contacts_whole = true;
  for (proto::id::Type kind : kInitialObjectTypes) {
    const bool whole = reader.LoadType(kind, &payload);
    if (kind == proto::id::CONTACT) contacts_whole = whole;
  }
  hooks->Load(payload, contacts_whole);
}

class IndexHooksTest : public ::testing::Test {
 protected:
  // A store of this user's database whose writes the hooks observe.
  Storage::Parts ObservedParts() {
    Storage::Parts parts;
    parts.db = store_.db();
    parts.observer = &hooks_;
    parts.user_id = kSelf;
    parts.clock = &clock_;
    return parts;
  }
  template <typename M>
  void Put(const M& record) {
    store_.Put(ObjectKey(record.id()), record.SerializeAsString());
  }
  void PutSelf(bool with_company, int64_t read_signals_usec = 0) {
    User self;
    self.set_id(kSelf);
    self.set_name("Sam Self");
    if (with_company) self.mutable_company_data()->set_id(kCompany);
    self.set_company_id(kCompany);
    self.set_read_signals_usec(read_signals_usec);
    Put(self);
  }
  // Written as the store would report it, or, unobserved, as stored before start-up.
  void PutMember(const std::string& user_id, bool removed, bool observed = true) {
    CompanyMember member;
    member.set_id(Id(proto::id::COMPANY_MEMBER, user_id.substr(5)));
    member.set_user_id(user_id);
    member.set_company_id(kCompany);
    if (removed) member.set_level(proto::teams::CompanyMemberEnum_Level_REMOVED);
    Put(member);
    if (observed)
      hooks_.ObjectWritten(Type::Get(proto::id::COMPANY_MEMBER), member, nullptr, nullptr);
  }
  void Write(proto::id::Type kind, const google::protobuf::Message& object, Changes* changes) {
    hooks_.ObjectWritten(Type::Get(kind), object, nullptr, changes);
  }
  IdList Get(const std::string& name) {
    IdList ids;
    EXPECT_TRUE(indexes_.GetIndex(name, &ids)) << name;
    return ids;
  }

  records_test::TestStore store_;
  Mutex store_mutex_;
  StoreReader reader_{store_.db(), &store_mutex_};
  testing::FakeClock clock_{kNowUsec};
  LocalIndexes indexes_{kSelf, proto::rollouts::RolloutState(), &clock_};
  IndexHooks hooks_{&reader_, &indexes_};
};

TEST_F(IndexHooksTest, RanksTheContactListsInOneScan) {
  PutSelf(true);
  const std::string maya = Id(proto::id::USER, "maya01");
  const std::string omar = Id(proto::id::USER, "omar01");
  const std::string li = Id(proto::id::USER, "li0001");
  const std::string ravi = Id(proto::id::USER, "ravi01");
  const std::string bot = Id(proto::id::USER, "bot001");
  const std::string ana = Id(proto::id::USER, "ana001");
  // Stored before start-up: the loaded memberships rank them.
  PutMember(maya, false, /*observed=*/false);
  PutMember(omar, true, /*observed=*/false);
  PutMember(ravi, false, /*observed=*/false);
  PutMember(bot, false, /*observed=*/false);
  PutMember(ana, false, /*observed=*/false);

  const struct {
    std::string user_id;
    double affinity;
    int64_t last_direct_message_usec;
    bool site_invite, deleted, disabled, robot;
  } kContacts[] = {
      {maya, 0.4, kNowUsec - kDayUsec, false, false, false, false},  // Recent, just.
      {omar, 0.9, kNowUsec - kDayUsec - 1, false, false, false, false},
      {li, 0.0, 0, true, false, false, false},
      {ravi, -0.5, 0, false, false, false, false},  // A member, though of negative affinity.
      {bot, 0.8, 0, false, false, false, true},
      {ana, 0.7, kNowUsec, false, false, true, false},
      {Id(proto::id::USER, "gone01"), 0.6, kNowUsec, true, true, false, false},
  };
  std::vector<std::string> contact_ids;
  for (const auto& c : kContacts) {
    Contact contact;
    contact.set_id(Id(proto::id::CONTACT, c.user_id.substr(5)));
    contact.set_user_id(c.user_id);
    contact.set_affinity(c.affinity);
    contact.set_last_direct_message_usec(c.last_direct_message_usec);
    contact.set_site_invite_candidate(c.site_invite);
    contact.set_deleted(c.deleted);
    contact.set_disabled(c.disabled);
    contact.set_robot(c.robot);
    Put(contact);
    contact_ids.push_back(contact.id());
  }
  const std::string &c_maya = contact_ids[0], &c_omar = contact_ids[1], &c_li = contact_ids[2],
                    &c_ravi = contact_ids[3], &c_ana = contact_ids[5];

  LoadAsAtStartUp(reader_, &hooks_);
  EXPECT_EQ(Get(LocalIndexes::kContactSite), (IdList{c_maya, c_ravi}));
  EXPECT_EQ(Get(LocalIndexes::kContactSharing), (IdList{c_omar, c_maya, c_ravi}));
  // The two lists of the contact kind count disabled contacts too, deleted ones never.
  EXPECT_EQ(Get(LocalIndexes::kContactRecent), (IdList{c_ana, c_maya}));
  EXPECT_EQ(Get(LocalIndexes::kContactSiteInvite), (IdList{c_li}));

  // Li joins the company: both ranked lists change, the contact kind's lists are not rebuilt.
  PutMember(li, false);
  Changes changes(Source_Type_PARTIAL);
  hooks_.KindsWritten({proto::id::COMPANY_MEMBER}, &changes);
  EXPECT_EQ(Get(LocalIndexes::kContactSite), (IdList{c_maya, c_li, c_ravi}));
  EXPECT_EQ(Replaced(changes),
            (std::vector<std::string>{LocalIndexes::kContactSharing, LocalIndexes::kContactSite}));

  // Without a company on the user's record, the ranked lists stay as they were.
  PutSelf(false);
  PutMember(maya, true);
  Changes untouched(Source_Type_PARTIAL);
  hooks_.KindsWritten({proto::id::COMPANY_MEMBER}, &untouched);
  EXPECT_TRUE(Replaced(untouched).empty());
  EXPECT_EQ(Get(LocalIndexes::kContactSite), (IdList{c_maya, c_li, c_ravi}));
}

// Lists made from part of the contacts would be followed as if whole: a load cut short leaves
// them unbuilt, and the first refresh scans the store.
TEST_F(IndexHooksTest, AContactLoadCutShortBuildsNoLists) {
  PutSelf(true);
  const std::string maya = Id(proto::id::USER, "maya01");
  PutMember(maya, false);
  Contact contact;
  contact.set_id(Id(proto::id::CONTACT, "maya01"));
  contact.set_user_id(maya);
  contact.set_affinity(0.5);
  Put(contact);

  Payload partial;
  hooks_.Load(partial, /*contacts_whole=*/false);
  IdList ids;
  EXPECT_FALSE(indexes_.GetIndex(LocalIndexes::kContactSite, &ids));

  hooks_.KindsWritten({proto::id::COMPANY_MEMBER}, nullptr);
  EXPECT_EQ(Get(LocalIndexes::kContactSite), (IdList{contact.id()}));
}

TEST_F(IndexHooksTest, MergesTheAddressBooks) {
  PutSelf(true);
  Company company;
  company.set_id(kCompany);
  company.set_domain("acme.com");
  Put(company);

  auto contact = [](const std::string& name, const std::vector<std::string>& emails,
                    const std::vector<std::string>& phones, double affinity) {
    auto c = std::make_shared<proto::users::AddressBookContact>();
    c->set_name(name);
    for (const auto& e : emails) c->add_emails(e);
    for (const auto& p : phones) c->add_phone_numbers(p);
    c->set_affinity(affinity);
    return c;
  };
  ServiceImport import;
  import.set_id(Id(proto::id::SERVICE_IMPORT, "gmail1"));
  import.add_existing_contact_emails("old@friend.org");
  *import.add_contacts() = *contact("Dana Whit", {"dana@acme.com"}, {"+1 555 0100"}, 0.5);
  // Already among the user's contacts through one of its addresses: dropped whole.
  *import.add_contacts() = *contact("Kim Park", {"kim@mail.org", "old@friend.org"}, {}, 0.9);
  *import.add_contacts() = *contact("", {"noname@mail.org"}, {}, 0.9);  // No name, no entry.
  Put(import);
  Changes imported(Source_Type_PARTIAL);
  hooks_.KindsWritten({proto::id::SERVICE_IMPORT}, &imported);
  EXPECT_EQ(Get(LocalIndexes::kAddressBookAffinity), (IdList{"dana@acme.com"}));

  Changes changes(Source_Type_PARTIAL);
  indexes_.SetDeviceContacts(
      {
          // Merges through the shared phone number; the longer name wins.
          contact("Dana Whitfield", {"dana.w@home.net"}, {"+1 555 0100"}, 0.1),
          // No name of its own, yet merges through an address.
          contact("", {"dana.w@home.net", "d@acme.com.au"}, {}, 0.0),
          contact("Lee Chan", {}, {"+44 20 7946 0000"}, 0.5),
          contact("Ari Roth", {"ari@sub.acme.com"}, {}, 0.9),
      },
      reader_, &changes);
  EXPECT_EQ(Get(LocalIndexes::kAddressBookAffinity),
            (IdList{"ari@sub.acme.com", "dana@acme.com", "+44 20 7946 0000"}));
  // "@acme.com" anywhere in an address; a subdomain does not count, phones only never.
  EXPECT_EQ(Get(LocalIndexes::kAddressBookSite), (IdList{"dana@acme.com"}));
  EXPECT_EQ(Replaced(changes), (std::vector<std::string>{LocalIndexes::kAddressBookAffinity,
                                                         LocalIndexes::kAddressBookSite}));

  proto::users::AddressBookContact dana;
  ASSERT_TRUE(indexes_.GetAddressBookContact("d@acme.com.au", &dana));
  EXPECT_EQ(dana.name(), "Dana Whitfield");
  EXPECT_EQ(std::vector<std::string>(dana.emails().begin(), dana.emails().end()),
            (std::vector<std::string>{"dana@acme.com", "dana.w@home.net", "d@acme.com.au"}));
  EXPECT_EQ(dana.affinity(), 0.5);  // The affinity of the contact that made the entry.
  EXPECT_FALSE(indexes_.GetAddressBookContact("kim@mail.org", &dana));

  autocomplete::Results results;
  indexes_.autocomplete().Search("whitf", &results, autocomplete::ADDRESS_BOOK_CONTACT, 10, nullptr,
                                 nullptr);
  ASSERT_EQ(results.results_size(), 1);
  ASSERT_EQ(results.results(0).entries_size(), 1);
  EXPECT_EQ(results.results(0).entries(0).id(), "dana@acme.com");
}

TEST_F(IndexHooksTest, FillsTheAutocompleteFromTheLoadedObjects) {
  Payload payload;
  auto add_user = [&](const std::string& name, bool deleted) {
    User* user = payload.add_users();
    user->set_id(Id(proto::id::USER, name + "01"));
    user->set_name(name + " Quinn");
    user->set_deleted(deleted);
    return user->id();
  };
  const std::string maya = add_user("maya", false);
  const std::string omar = add_user("omar", false);
  const std::string gone = add_user("gone", true);
  auto add_contact = [&](const std::string& user_id, double affinity, bool deleted) {
    Contact* contact = payload.add_contacts();
    contact->set_id(Id(proto::id::CONTACT, user_id.substr(5)));
    contact->set_user_id(user_id);
    contact->set_affinity(affinity);
    contact->set_deleted(deleted);
  };
  add_contact(maya, 0.3, false);
  add_contact(maya, 0.8, false);  // The later contact of a user counts.
  add_contact(omar, 0.9, true);   // A deleted one does not.
  add_contact(gone, 0.5, false);
  Folder* folder = payload.add_folders();
  folder->set_id(Id(proto::id::FOLDER, "plan01"));
  folder->set_title("Quinn planning");

  Changes changes(Source_Type_PARTIAL);
  hooks_.FillAutocomplete(payload, &changes);
  const struct {
    std::string id;
    bool found;
    double affinity;
  } kCases[] = {{maya, true, 0.8}, {omar, true, 0.0}, {gone, false, 0.0}};
  for (const auto& c : kCases) {
    double affinity = -1;
    EXPECT_EQ(indexes_.autocomplete().GetAffinity(c.id, &affinity), c.found) << c.id;
    if (c.found) EXPECT_EQ(affinity, c.affinity) << c.id;
  }
  autocomplete::Results results;
  indexes_.autocomplete().Search("quinn", &results, autocomplete::USER | autocomplete::FOLDER, 10,
                                 nullptr, nullptr);
  ASSERT_EQ(results.results_size(), 1);
  EXPECT_EQ(results.results(0).entries_size(), 3);
  // The address book is built too, empty here, and hides any stored list of its names.
  EXPECT_TRUE(Get(LocalIndexes::kAddressBookAffinity).empty());
  EXPECT_EQ(Replaced(changes).size(), 2u);
}

TEST_F(IndexHooksTest, ADeletedSignalIsRead) {
  PutSelf(true, /*read_signals_usec=*/10);
  Signal signal;
  signal.set_id(Id(proto::id::SIGNAL, "sig001"));
  signal.set_display_usec(30);
  signal.set_unread_usec(20);
  signal.set_unseen_usec(20);
  Signal deleted_new = signal;
  deleted_new.set_id(Id(proto::id::SIGNAL, "sig002"));
  deleted_new.set_deleted(true);
  Signal deleted_later = signal;
  deleted_later.set_deleted(true);

  const struct {
    const char* name;
    const Signal& signal;
    IdList unread;
    bool reported;
  } kSteps[] = {
      {"unread", signal, {signal.id()}, true},
      {"deleted while unread", deleted_later, {}, true},
      {"deleted when first seen", deleted_new, {}, false},
  };
  for (const auto& s : kSteps) {
    Changes changes(Source_Type_PARTIAL);
    Write(proto::id::SIGNAL, s.signal, &changes);
    EXPECT_EQ(Get(LocalIndexes::kUnreadSignals), s.unread) << s.name;
    EXPECT_EQ(Replaced(changes).size(), s.reported ? 1u : 0u) << s.name;
    // The unseen count follows the same way.
    EXPECT_EQ(changes.unseen_signals_count_changed(), s.reported) << s.name;
  }
}

TEST_F(IndexHooksTest, AWriteThatChangesTheUnreadThreadCountSaysSo) {
  Thread thread;
  thread.set_id(Id(proto::id::THREAD, "chat01"));
  thread.set_thread_class(proto::threads::ThreadEnum_Class_GROUP_CHAT);
  thread.set_unread_count(2);
  thread.mutable_inbox_record()->set_sidebar_read_state(Thread_ReadState_UNREAD);
  thread.mutable_inbox_record()->set_effective_title("Launch crew");
  for (bool changed : {true, false}) {
    Changes changes(Source_Type_PARTIAL);
    Write(proto::id::THREAD, thread, &changes);
    EXPECT_EQ(changes.unseen_signals_count_changed(), changed);
  }
  EXPECT_EQ(indexes_.NumUnreadThreads(), 1);
  autocomplete::Results results;
  indexes_.autocomplete().Search("laun", &results, autocomplete::GROUP_CHAT, 10, nullptr, nullptr);
  ASSERT_EQ(results.results_size(), 1);
  EXPECT_EQ(results.results(0).entries(0).id(), thread.id());
}

// The hooks as the store's observer: server payloads written through the store keep the lists in
// step, and a signal deleted by the server leaves the unread list.
TEST_F(IndexHooksTest, FollowsTheStoresWrites) {
  Storage storage(ObservedParts());
  auto write = [&](const Payload& payload) {
    Changes changes(Source_Type_PARTIAL);
    EXPECT_TRUE(storage.WritePayload(payload, &changes));
    return Replaced(changes);
  };

  Payload first;
  User* self = first.add_users();
  self->set_id(kSelf);
  self->set_sequence(1);
  self->mutable_company_data()->set_id(kCompany);
  self->set_read_signals_usec(10);
  write(first);

  Payload second;
  const std::string maya = Id(proto::id::USER, "maya01");
  CompanyMember* member = second.add_company_members();
  member->set_id(Id(proto::id::COMPANY_MEMBER, "maya01"));
  member->set_sequence(1);
  member->set_user_id(maya);
  member->set_company_id(kCompany);
  Contact* contact = second.add_contacts();
  contact->set_id(Id(proto::id::CONTACT, "maya01"));
  contact->set_sequence(1);
  contact->set_user_id(maya);
  contact->set_affinity(0.5);
  contact->set_site_invite_candidate(false);
  Signal* signal = second.add_signals();
  signal->set_id(Id(proto::id::SIGNAL, "sig001"));
  signal->set_sequence(1);
  signal->set_unread_usec(20);
  // The store's own lists are reported beside the in-memory ones.
  auto reported = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::vector<std::string> changed = write(second);
  for (const char* name : {LocalIndexes::kContactSite, LocalIndexes::kContactSharing,
                           LocalIndexes::kContactRecent, LocalIndexes::kUnreadSignals}) {
    EXPECT_TRUE(reported(changed, name)) << name;
  }
  EXPECT_EQ(Get(LocalIndexes::kContactSite), (IdList{contact->id()}));
  EXPECT_EQ(Get(LocalIndexes::kUnreadSignals), (IdList{signal->id()}));

  Payload third;
  *third.add_signals() = *signal;
  third.mutable_signals(0)->set_sequence(2);
  third.mutable_signals(0)->set_deleted(true);
  EXPECT_TRUE(reported(write(third), LocalIndexes::kUnreadSignals));
  EXPECT_TRUE(Get(LocalIndexes::kUnreadSignals).empty());
}

// The indexes show what the store holds: a write whose commit fails, made here or sent by the
// server, leaves them as the last committed write did.
TEST_F(IndexHooksTest, AFailedCommitLeavesTheIndexesAsStored) {
  Storage storage(ObservedParts());
  const auto found = [&](const std::string& query) {
    autocomplete::Results results;
    indexes_.autocomplete().Search(query, &results, autocomplete::GROUP_CHAT, 10, nullptr, nullptr);
    std::vector<std::string> ids;
    for (const auto& result : results.results()) {
      for (const auto& entry : result.entries()) ids.push_back(entry.id());
    }
    return ids;
  };
  const auto chat = [](const std::string& name, int64_t sequence, const std::string& title,
                       int32_t unread) {
    Thread thread;
    thread.set_id(Id(proto::id::THREAD, name));
    thread.set_sequence(sequence);
    thread.set_thread_class(proto::threads::ThreadEnum_Class_GROUP_CHAT);
    thread.set_unread_count(unread);
    thread.mutable_inbox_record()->set_sidebar_read_state(Thread_ReadState_UNREAD);
    thread.mutable_inbox_record()->set_effective_title(title);
    return thread;
  };

  Payload first;
  *first.add_threads() = chat("chat01", 1, "Launch crew", 2);
  Changes committed(Source_Type_PARTIAL);
  ASSERT_TRUE(storage.WritePayload(first, &committed));
  const std::vector<std::string> stored{first.threads(0).id()};
  EXPECT_EQ(found("laun"), stored);
  EXPECT_EQ(indexes_.NumUnreadThreads(), 1);

  // Renamed and read, and a second unread chat beside it.
  Thread edited = chat("chat01", 1, "Budget talk", 0);
  edited.add_dirty(Thread::kUnreadCountFieldNumber);
  Payload second;
  *second.add_threads() = chat("chat01", 2, "Budget talk", 0);
  *second.add_threads() = chat("chat02", 1, "Budget plans", 1);
  const struct {
    const char* name;
    std::function<bool(Changes*)> write;
  } writes[] = {
      {"local edit",
       [&](Changes* changes) {
         return storage.Write(std::vector<const google::protobuf::Message*>{&edited}, changes);
       }},
      {"server payload", [&](Changes* changes) { return storage.WritePayload(second, changes); }},
  };
  store_.env()->SetFault(testing::FaultInjectingEnv::kWrite, true);
  for (const auto& w : writes) {
    Changes changes(Source_Type_PARTIAL);
    EXPECT_FALSE(w.write(&changes)) << w.name;
    EXPECT_TRUE(changes.leveldb_write_error()) << w.name;
    EXPECT_EQ(found("laun"), stored) << w.name;
    EXPECT_TRUE(found("budg").empty()) << w.name;
    EXPECT_EQ(indexes_.NumUnreadThreads(), 1) << w.name;
  }

  // The server sends the page again, and now it is stored.
  store_.env()->SetFault(testing::FaultInjectingEnv::kWrite, false);
  Changes retried(Source_Type_PARTIAL);
  ASSERT_TRUE(storage.WritePayload(second, &retried));
  std::vector<std::string> budget = found("budg");
  std::sort(budget.begin(), budget.end());
  EXPECT_EQ(budget, (std::vector<std::string>{second.threads(0).id(), second.threads(1).id()}));
  EXPECT_TRUE(found("laun").empty());
  EXPECT_EQ(indexes_.NumUnreadThreads(), 1);
}

// A contact is filed with its user's last record, which the autocomplete keeps instead of the
// store's reading it back: a user that became a robot stays out of the index, its contact's
// affinity with it, one that is a person again is taken back in, and a robot that a tombstone
// took out is no user at all, so that its contact leaves a placeholder.
TEST_F(IndexHooksTest, AContactIsFiledWithItsUsersLastRecord) {
  Checksum checksum(store_.db());
  Storage::Parts parts = ObservedParts();
  parts.checksum = &checksum;
  Storage storage(parts);
  const auto write = [&](const Payload& payload) {
    Changes changes(Source_Type_PARTIAL);
    EXPECT_TRUE(storage.WritePayload(payload, &changes));
  };
  const auto user = [](const std::string& id, int64_t sequence, bool robot) {
    User record;
    record.set_id(id);
    record.set_name("Ann Lee");
    record.set_sequence(sequence);
    record.set_part_checksum(static_cast<uint64_t>(sequence));
    record.set_robot(robot);
    return record;
  };
  const std::string robot = Id(proto::id::USER, "robo01");
  const std::string person = Id(proto::id::USER, "back01");
  const std::string gone = Id(proto::id::USER, "gone01");
  Payload people;
  *people.add_users() = user(robot, 1, false);
  *people.add_users() = user(person, 1, false);
  *people.add_users() = user(gone, 1, true);
  write(people);
  Payload robots;
  *robots.add_users() = user(robot, 2, true);
  *robots.add_users() = user(person, 2, true);
  write(robots);
  Payload back;
  *back.add_users() = user(person, 3, false);
  write(back);
  proto::id::GroupTombstone tombstone;
  tombstone.set_group_id_type(proto::id::USER);
  tombstone.set_root_id(gone);
  tombstone.set_tombstone_type(proto::id::GroupTombstone::ALL);
  Changes removed(Source_Type_PARTIAL);
  ASSERT_TRUE(storage.Tombstone(tombstone, &removed));
  User stored;
  ASSERT_FALSE(reader_.Read(gone, &stored, false));

  Payload contacts;
  for (const auto& [user_id, affinity] :
       {std::pair{robot, 0.75}, std::pair{person, 0.5}, std::pair{gone, 0.25}}) {
    Contact* contact = contacts.add_contacts();
    contact->set_id(Id(proto::id::CONTACT, user_id.substr(5)));
    contact->set_user_id(user_id);
    contact->set_affinity(affinity);
    contact->set_sequence(1);
  }
  write(contacts);
  Autocomplete& autocomplete = indexes_.autocomplete();
  double affinity = -1;
  ASSERT_TRUE(autocomplete.GetAffinity(robot, &affinity));
  EXPECT_EQ(affinity, 0.0);
  ASSERT_TRUE(autocomplete.GetAffinity(person, &affinity));
  EXPECT_EQ(affinity, 0.5);
  ASSERT_TRUE(autocomplete.GetAffinity(gone, &affinity));
  EXPECT_EQ(affinity, 0.25);
  for (const Contact& contact : contacts.contacts()) {
    std::string contact_id;
    EXPECT_TRUE(autocomplete.GetContactIdForUserId(contact.user_id(), &contact_id));
    EXPECT_EQ(contact_id, contact.id());
  }
}

// A clock that a test sets, backwards too. Nothing here waits on it.
class SetClock final : public Clock {
 public:
  explicit SetClock(int64_t now_usec) : now_usec_(now_usec) {}
  int64_t NowMicros() override { return now_usec_; }
  bool WaitFor(CondVar*, std::chrono::microseconds) override {
    ADD_FAILURE() << "nothing waits on this clock";
    return false;
  }
  void Set(int64_t now_usec) { now_usec_ = now_usec; }

 private:
  std::atomic<int64_t> now_usec_;
};

constexpr const char* kContactLists[] = {LocalIndexes::kContactSite, LocalIndexes::kContactSharing,
                                         LocalIndexes::kContactRecent,
                                         LocalIndexes::kContactSiteInvite};

// The contact lists as a rebuild from the store makes them, the plain way: every stored contact
// in id order, the ranked lists sorted by affinity, greatest first, a NaN last, ties in scan
// order. It follows the same rules of timing: the ranked lists are made at every refresh while
// the user has a company, the recent ones at a refresh with contacts written.
class RebuiltLists {
 public:
  RebuiltLists(const StoreReader* store, LocalIndexes* indexes)
      : store_(store), indexes_(indexes) {}

  // A refresh ran at `now_usec`; returns the lists that changed, as a change set names them.
  std::vector<std::string> Refresh(bool contacts_written, int64_t now_usec) {
    User self;
    const std::string company = store_->Read(kSelf, &self, false) && self.has_company_data()
                                    ? self.company_data().id()
                                    : std::string();
    std::vector<std::pair<double, std::string>> site, sharing;
    IdList recent, site_invite;
    store_->ReadType(proto::id::CONTACT, [&](leveldb::Slice, const google::protobuf::Message& m) {
      const auto& contact = static_cast<const Contact&>(m);
      if (contact.deleted()) return;
      if (contact.last_direct_message_usec() >= now_usec - kDayUsec) recent.push_back(contact.id());
      if (contact.site_invite_candidate()) site_invite.push_back(contact.id());
      if (contact.disabled() || contact.robot()) return;
      const bool member = indexes_->IsCompanyMember(contact.user_id(), company);
      if (member) site.emplace_back(contact.affinity(), contact.id());
      if (member || contact.affinity() > 0.0)
        sharing.emplace_back(contact.affinity(), contact.id());
    });
    std::vector<std::string> changed;
    auto publish = [&](const char* name, IdList list) {
      auto it = lists_.find(name);
      if (it != lists_.end() && it->second == list) return;
      lists_[name] = std::move(list);
      changed.push_back(name);
    };
    auto ranked = [](std::vector<std::pair<double, std::string>> contacts) {
      std::stable_sort(contacts.begin(), contacts.end(), [](const auto& a, const auto& b) {
        return search::RanksHigher(a.first, b.first);
      });
      IdList ids;
      for (auto& contact : contacts) ids.push_back(contact.second);
      return ids;
    };
    if (contacts_written) {
      publish(LocalIndexes::kContactRecent, recent);
      publish(LocalIndexes::kContactSiteInvite, site_invite);
    }
    if (!company.empty()) {
      publish(LocalIndexes::kContactSite, ranked(site));
      publish(LocalIndexes::kContactSharing, ranked(sharing));
    }
    std::sort(changed.begin(), changed.end());
    return changed;
  }

  // The list, or null when none was made.
  const IdList* Find(const std::string& name) const {
    auto it = lists_.find(name);
    return it == lists_.end() ? nullptr : &it->second;
  }

 private:
  const StoreReader* const store_;
  LocalIndexes* const indexes_;
  std::map<std::string, IdList> lists_;
};

// Random pages of contacts, company members and the user's own record go through the store,
// with tombstones, uploads of new contacts and their answers between them and the clock moving,
// backwards too: after each, the lists read exactly as a rebuild from the store would make them,
// and a change set names exactly the lists that changed.
TEST(ContactListsTest, FollowTheStoreAsARebuildWould) {
  constexpr int kSeeds = 24;
  constexpr int kPages = 80;
  constexpr int kContacts = 14;
  constexpr int kUsers = 10;
  // Few values, so that ties, NaNs, signed zeros and the line between ranked and not come up.
  const double kAffinities[] = {0.0, -0.0, 0.25, 0.5, 0.9, -0.3, std::nan("")};
  // How old a last direct message is, around the one-day line.
  const int64_t kAges[] = {0, kDayUsec - 1, kDayUsec, kDayUsec + 1, 3 * kDayUsec, kDayUsec / 2};
  const int64_t kSteps[] = {0, 0, kDayUsec / 24, kDayUsec / 4, kDayUsec - 1, -kDayUsec / 3};
  const std::string kCompanies[] = {kCompany, Id(proto::id::COMPANY, "other1"), ""};

  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    auto chance = [&](int percent) { return pick(100) < percent; };

    records_test::TestStore store;
    Mutex store_mutex;
    StoreReader reader(store.db(), &store_mutex);
    SetClock clock(kNowUsec);
    LocalIndexes indexes(kSelf, proto::rollouts::RolloutState(), &clock);
    IndexHooks hooks(&reader, &indexes);
    Checksum checksum(store.db());
    Storage storage([&] {
      Storage::Parts parts;
      parts.db = store.db();
      parts.checksum = &checksum;
      parts.observer = &hooks;
      parts.user_id = kSelf;
      parts.clock = &clock;
      return parts;
    }());
    RebuiltLists rebuilt(&reader, &indexes);
    int64_t sequence = 0;

    User self;
    self.set_id(kSelf);
    self.mutable_company_data()->set_id(kCompany);
    std::vector<std::string> contact_ids;
    for (int i = 0; i < kContacts; ++i) {
      contact_ids.push_back(Id(proto::id::CONTACT, "c" + std::to_string(10000 + i)));
    }
    auto user_id = [](int i) { return Id(proto::id::USER, "u" + std::to_string(10000 + i)); };

    // Half the runs start as the host does, from what is stored; the others from the first
    // refresh.
    const bool loaded = seed % 2 == 0;
    if (loaded) {
      self.set_sequence(++sequence);
      store.Put(ObjectKey(kSelf), self.SerializeAsString());
      LoadAsAtStartUp(reader, &hooks);
      rebuilt.Refresh(true, clock.NowMicros());
    }

    auto check = [&](const char* step, const Changes& changes, bool refreshed,
                     bool contacts_written) {
      std::vector<std::string> expected;
      if (refreshed) expected = rebuilt.Refresh(contacts_written, clock.NowMicros());
      std::vector<std::string> reported;
      for (const std::string& name : Replaced(changes)) {
        if (std::count(std::begin(kContactLists), std::end(kContactLists), name) > 0) {
          reported.push_back(name);
        }
      }
      std::sort(reported.begin(), reported.end());
      EXPECT_EQ(reported, expected) << step;
      for (const char* name : kContactLists) {
        IdList ids;
        const bool held = indexes.GetIndex(name, &ids);
        const IdList* want = rebuilt.Find(name);
        ASSERT_EQ(held, want != nullptr) << step << " " << name;
        if (held) ASSERT_EQ(ids, *want) << step << " " << name;
      }
    };

    std::vector<std::string> uploaded;  // Temporary ids of contacts made here, not yet answered.
    for (int page = 0; page < kPages; ++page) {
      const std::string step = "page " + std::to_string(page);
      clock.Set(clock.NowMicros() + kSteps[pick(std::size(kSteps))]);

      if (chance(8)) {
        // The server drops a contact.
        proto::id::GroupTombstone tombstone;
        tombstone.set_group_id_type(proto::id::CONTACT);
        tombstone.set_root_id(contact_ids[pick(static_cast<int>(contact_ids.size()))]);
        tombstone.set_tombstone_type(proto::id::GroupTombstone::ALL);
        Changes changes(Source_Type_PARTIAL);
        storage.Tombstone(tombstone, &changes);
        check((step + " tombstone").c_str(), changes, false, false);
      }
      if (chance(8)) {
        // A contact made here goes up, and the answer gives it its server id.
        Contact contact;
        contact.set_id(ID::NewTempId(proto::id::CONTACT));
        contact.set_user_id(user_id(pick(kUsers)));
        contact.set_affinity(kAffinities[pick(std::size(kAffinities))]);
        contact.set_last_direct_message_usec(clock.NowMicros());
        contact.add_dirty(Contact::kAffinityFieldNumber);
        Changes changes(Source_Type_LOCAL);
        ASSERT_TRUE(storage.Write(contact, &changes));
        uploaded.push_back(contact.id());
        check((step + " local contact").c_str(), changes, true, true);
      }
      if (!uploaded.empty() && chance(15)) {
        Payload claimed;
        std::string client_id;
        int64_t client_sequence = 0;
        Changes claim(Source_Type_SAVE_PAYLOADS);
        ASSERT_TRUE(storage.ClaimDirtyObjects(&claimed, &client_id, &client_sequence, &claim));
        Payload answer;
        for (const Contact& sent : claimed.contacts()) {
          Contact* saved = answer.add_contacts();
          *saved = sent;
          saved->clear_dirty();
          saved->clear_pending();
          saved->set_temp_id(sent.id());
          saved->set_id(Id(proto::id::CONTACT, "s" + std::to_string(10000 + sequence)));
          saved->set_sequence(++sequence);
          saved->set_part_checksum(random() | 1);
          contact_ids.push_back(saved->id());
        }
        uploaded.clear();
        Changes changes(Source_Type_SAVE_PAYLOADS);
        ASSERT_TRUE(storage.SavePayloads(claimed, answer, &changes));
        check((step + " answer").c_str(), changes, true, true);
      }

      Payload payload;
      const int contacts = pick(4);
      for (int i = 0; i < contacts; ++i) {
        Contact* contact = payload.add_contacts();
        contact->set_id(contact_ids[pick(static_cast<int>(contact_ids.size()))]);
        contact->set_sequence(++sequence);
        contact->set_part_checksum(random() | 1);
        contact->set_user_id(user_id(pick(kUsers)));
        contact->set_affinity(kAffinities[pick(std::size(kAffinities))]);
        contact->set_last_direct_message_usec(clock.NowMicros() - kAges[pick(std::size(kAges))]);
        contact->set_site_invite_candidate(chance(40));
        contact->set_deleted(chance(10));
        contact->set_disabled(chance(10));
        contact->set_robot(chance(10));
      }
      const int members = chance(30) ? 1 + pick(3) : 0;
      for (int i = 0; i < members; ++i) {
        const int user = pick(kUsers);
        const std::string& company = kCompanies[pick(2)];
        CompanyMember* member = payload.add_company_members();
        // One record a user and company, so that the membership is that record's.
        member->set_id(Id(proto::id::COMPANY_MEMBER,
                          (company == kCompany ? "a" : "b") + std::to_string(10000 + user)));
        member->set_sequence(++sequence);
        member->set_part_checksum(random() | 1);
        member->set_user_id(user_id(user));
        member->set_company_id(company);
        if (chance(30)) member->set_level(proto::teams::CompanyMemberEnum_Level_REMOVED);
        member->set_deleted(chance(10));
      }
      if (chance(6)) {
        const std::string& company = kCompanies[pick(std::size(kCompanies))];
        if (company.empty()) {
          self.clear_company_data();
        } else {
          self.mutable_company_data()->set_id(company);
        }
        self.set_sequence(++sequence);
        self.set_part_checksum(random() | 1);
        *payload.add_users() = self;
      }
      Changes changes(Source_Type_PARTIAL);
      ASSERT_TRUE(storage.WritePayload(payload, &changes));
      check(step.c_str(), changes, contacts + members > 0, contacts > 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace syncer
