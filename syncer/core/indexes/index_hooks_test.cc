#include "syncer/core/indexes/index_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "proto/users-common.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/indexes/local_indexes.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/store_reader.h"
#include "syncer/core/records/test_util.h"
#include "syncer/core/records/type.h"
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
  void PutMember(const std::string& user_id, bool removed) {
    CompanyMember member;
    member.set_id(Id(proto::id::COMPANY_MEMBER, user_id.substr(5)));
    member.set_user_id(user_id);
    member.set_company_id(kCompany);
    if (removed) member.set_level(proto::teams::CompanyMemberEnum_Level_REMOVED);
    Put(member);
    hooks_.ObjectWritten(Type::Get(proto::id::COMPANY_MEMBER), member, nullptr);
  }
  void Write(proto::id::Type kind, const google::protobuf::Message& object, Changes* changes) {
    hooks_.ObjectWritten(Type::Get(kind), object, changes);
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
  PutMember(maya, false);
  PutMember(omar, true);
  PutMember(ravi, false);
  PutMember(bot, false);
  PutMember(ana, false);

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

  hooks_.Load(Payload());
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

}  // namespace
}  // namespace syncer
