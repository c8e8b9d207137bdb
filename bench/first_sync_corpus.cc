#include "bench/first_sync_corpus.h"

#include <random>
#include <string>
#include <utility>

#include "syncer/core/base/id.h"

namespace syncer {
namespace {

// The first download at its base size; the sections make up what the other kinds leave.
constexpr int kObjects = 100'000;
constexpr int kThreads = 1'000;
constexpr int kPeople = 5'000;  // Users, and as many contacts.
constexpr int kSignals = 2'000;
constexpr int kCompanyMembers = 500;
constexpr int kFolders = 50;
constexpr int kWorkgroups = 30;
// The service pages a first download about this finely.
constexpr int kObjectsPerPage = 1'000;

constexpr int64_t kNowUsec = 1'700'000'000'000'000;
constexpr int64_t kDayUsec = 86'400'000'000;

const char* const kFirstNames[] = {"James",  "Maria", "Wei",   "Aisha", "José",  "Olga",
                                   "Liam",   "Priya", "Noah",  "Chloé", "Mateo", "Yuki",
                                   "Fatima", "Lukas", "Sofia", "Ahmed", "Emma",  "Björn"};
const char* const kLastNames[] = {"Smith",  "García", "Chen",    "Okafor",   "Müller", "Kowalski",
                                  "Nguyen", "Patel",  "Johnson", "Dubois",   "Rossi",  "Tanaka",
                                  "Haddad", "Silva",  "O'Brien", "Andersson"};
const char* const kWords[] = {
    "Q3",     "roadmap",   "planning", "review",   "notes",     "design",   "launch",   "budget",
    "hiring", "retro",     "sprint",   "customer", "feedback",  "pipeline", "forecast", "offsite",
    "agenda", "proposal",  "draft",    "API",      "migration", "incident", "pricing",  "réunion",
    "équipe", "Übersicht", "status",   "weekly",   "platform",  "report"};

}  // namespace

Corpus MakeCorpus(int scale) {
  std::mt19937 random(20240611 + scale);
  auto pick = [&](const auto& list) {
    return std::string(list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(random)]);
  };
  auto words = [&](int count) {
    std::string text = pick(kWords);
    for (int i = 1; i < count; ++i) text += " " + pick(kWords);
    return text;
  };
  auto unit = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); };
  auto id = [](proto::id::Type kind, const std::string& shard) { return ID::NewId(kind, shard); };

  Corpus corpus;
  Payload all;
  const std::string company_id = id(proto::id::COMPANY, "orvA");
  User* self = all.add_users();
  self->set_id(id(proto::id::USER, "orvA"));
  self->set_name("Sam Self");
  self->mutable_company_data()->set_id(company_id);
  self->set_company_id(company_id);
  self->set_read_signals_usec(kNowUsec - 3 * kDayUsec);
  self->set_seen_signals_usec(kNowUsec - 2 * kDayUsec);
  corpus.user_id = self->id();

  std::vector<std::string> user_ids;
  for (int i = 0; i < kPeople * scale; ++i) {
    User* user = all.add_users();
    user->set_id(id(proto::id::USER, "orvA"));
    user->set_first_name(pick(kFirstNames));
    user->set_name(user->first_name() + " " + pick(kLastNames));
    user->set_robot(i % 97 == 0);
    user_ids.push_back(user->id());
    Contact* contact = all.add_contacts();
    contact->set_id(id(proto::id::CONTACT, "orvA"));
    contact->set_user_id(user->id());
    contact->set_affinity(unit());
    contact->set_last_direct_message_usec(kNowUsec - static_cast<int64_t>(unit() * 30 * kDayUsec));
    contact->set_site_invite_candidate(i % 11 == 0);
  }
  for (int i = 0; i < kCompanyMembers * scale; ++i) {
    CompanyMember* member = all.add_company_members();
    member->set_id(id(proto::id::COMPANY_MEMBER, "orvA"));
    member->set_company_id(company_id);
    member->set_user_id(user_ids[static_cast<size_t>(i) * 7 % user_ids.size()]);
    member->set_name(pick(kFirstNames) + " " + pick(kLastNames));
    member->set_email_address("member" + std::to_string(i) + "@acme.com");
  }
  for (int i = 0; i < kFolders * scale; ++i) {
    Folder* folder = all.add_folders();
    folder->set_id(id(proto::id::FOLDER, "orvA"));
    folder->set_title(words(2));
    folder->set_full_path(all.folders(0).id() + "," + folder->id());
  }
  for (int i = 0; i < kWorkgroups * scale; ++i) {
    Workgroup* workgroup = all.add_workgroups();
    workgroup->set_id(id(proto::id::WORKGROUP, "orvA"));
    workgroup->set_name(words(2));
    workgroup->set_member_level(proto::teams::WorkgroupMemberEnum_Level_MEMBER);
  }
  for (int i = 0; i < kSignals * scale; ++i) {
    Signal* signal = all.add_signals();
    signal->set_id(id(proto::id::SIGNAL, "orvA"));
    const int64_t when = kNowUsec - static_cast<int64_t>(unit() * 6 * kDayUsec);
    signal->set_display_usec(when);
    signal->set_unread_usec(when);
    signal->set_unseen_usec(when);
  }
  const int threads = kThreads * scale;
  const int sections = kObjects * scale - all.users_size() - all.contacts_size() -
                       all.company_members_size() - all.folders_size() - all.workgroups_size() -
                       all.signals_size() - 2 * threads;
  for (int t = 0; t < threads; ++t) {
    const std::string shard = ID::EncodeShard(ID::RandomShardValue()) + "A";
    Thread* thread = all.add_threads();
    thread->set_id(id(proto::id::THREAD, shard));
    const bool chat = t % 4 == 0;
    thread->set_thread_class(chat ? proto::threads::ThreadEnum_Class_GROUP_CHAT
                                  : proto::threads::ThreadEnum_Class_DOCUMENT);
    thread->mutable_inbox_record()->set_effective_title(words(3));
    thread->mutable_inbox_record()->set_sidebar_read_state(Thread_ReadState_SEEN);
    thread->set_unread_count(chat ? t % 3 : 0);
    thread->set_author_id(user_ids[t % user_ids.size()]);
    thread->set_affinity(unit());
    thread->set_updated_usec(kNowUsec - static_cast<int64_t>(unit() * 90 * kDayUsec));
    if (!chat) {
      auto* phrase = thread->mutable_search_data()->add_phrases();
      phrase->set_phrase(words(2));
      phrase->set_score(static_cast<float>(unit()));
      thread->mutable_search_data()->add_top_document_editors()->set_user_id(
          user_ids[static_cast<size_t>(t) * 13 % user_ids.size()]);
    }
    Document* document = all.add_documents();
    document->set_id(id(proto::id::DOCUMENT, shard));
    document->set_thread_id(thread->id());
    document->set_root_id(thread->id());
    const int count = sections / threads + (t < sections % threads ? 1 : 0);
    for (int s = 0; s < count; ++s) {
      Section* section = all.add_sections();
      section->set_id(id(proto::id::SECTION, shard));
      section->set_thread_id(thread->id());
      section->set_document_id(document->id());
      section->set_position("a" + std::to_string(100000 + s));
      section->mutable_content()->mutable_text()->set_text(words(12));
    }
  }

  // Every object gets a sequence and a checksum part, and its place on a page. The service
  // sends people first, then places and signals, then the threads with their documents.
  int64_t sequence = 0;
  int on_page = kObjectsPerPage;
  auto page_out = [&](auto* list, auto add) {
    for (auto& object : *list) {
      object.set_sequence(++sequence);
      object.set_part_checksum(random() | 1);
      if (on_page == kObjectsPerPage) {
        corpus.pages.emplace_back();
        on_page = 0;
      }
      ++on_page;
      ++corpus.objects;
      *add(&corpus.pages.back()) = std::move(object);
    }
  };
  page_out(all.mutable_users(), [](Payload* p) { return p->add_users(); });
  page_out(all.mutable_contacts(), [](Payload* p) { return p->add_contacts(); });
  page_out(all.mutable_company_members(), [](Payload* p) { return p->add_company_members(); });
  page_out(all.mutable_folders(), [](Payload* p) { return p->add_folders(); });
  page_out(all.mutable_workgroups(), [](Payload* p) { return p->add_workgroups(); });
  page_out(all.mutable_signals(), [](Payload* p) { return p->add_signals(); });
  page_out(all.mutable_threads(), [](Payload* p) { return p->add_threads(); });
  page_out(all.mutable_documents(), [](Payload* p) { return p->add_documents(); });
  page_out(all.mutable_sections(), [](Payload* p) { return p->add_sections(); });
  return corpus;
}

}  // namespace syncer
