/*
 * Builds the made-up first download that the benchmarks apply: people, folders, signals, threads
 * with documents, and the messages and sections inside them. MakeCorpus first fills one payload
 * with the objects outside the threads' contents and one payload a thread with its messages, then
 * makes as many sections as are still needed to reach the exact total. Last, it numbers the
 * objects and moves them onto pages in the order of sending. The picks come from a generator
 * seeded by the scale, so in one build a scale repeats its picks, and the order of the draws is
 * part of the result.
 */
#include "bench/first_sync_corpus.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/chat_lines.h"
#include "bench/fixed_ids.h"
#include "syncer/core/base/order.h"

namespace syncer {
namespace {

// The first download at its base size; the sections make up what the other kinds leave.
constexpr int kObjects = 100'000;
// These counts hold at scale 1 and are multiplied by the scale. With the user's own record and one
// document a thread they come to 14,581 objects, which leaves 85,419 for messages and sections.
constexpr int kThreads = 1'000;
constexpr int kPeople = 5'000;  // Users, and as many contacts.
constexpr int kSignals = 2'000;
constexpr int kCompanyMembers = 500;
constexpr int kFolders = 50;
constexpr int kWorkgroups = 30;
// The service pages a first download about this finely.
constexpr int kObjectsPerPage = 1'000;

// One thread in four is a conversation (a group chat, a two-person chat or a channel); the rest
// are documents.
constexpr int kChatEvery = 4;
// Messages of a conversation, and of a document's side conversation (comments and edit
// notices), drawn evenly from these ranges: about 15,000 and 5,000 at the base size.
constexpr int kChatMessagesMin = 10;
constexpr int kChatMessagesMax = 110;
// The message ranges bound the sections from below: 250 conversations of 110 and 750 documents of
// 14 are 38,000 messages at most at scale 1, so at least 47,419 sections remain. Raising these
// ranges eats into that remainder.
constexpr int kDocumentMessagesMax = 14;
// Documents run from a few paragraphs to a few hundred: the weight of each is drawn from this
// range, and the sections are shared out by weight.
constexpr double kDocumentWeightMin = 0.1;
// The range is centred on 1, so a document's weight is roughly its size relative to the average
// one.
constexpr double kDocumentWeightMax = 1.9;
// A workgroup, a star, a personal thread: one thread in this many.
constexpr int kWorkgroupThreadEvery = 5;
constexpr int kStarredEvery = 17;
constexpr int kPersonalEvery = 9;

// A fixed present: the times below are counted back from it and not from the clock, so that two
// runs get the same ones.
constexpr int64_t kNowUsec = 1'700'000'000'000'000;
constexpr int64_t kMinuteUsec = 60'000'000;
constexpr int64_t kDayUsec = 86'400'000'000;
// How far back the inbox reaches.
constexpr int64_t kInboxDays = 120;

// The length of a word list sets the range of the draws from it, so adding or removing an entry
// changes which words the same seed picks.
const char* const kFirstNames[] = {"James",  "Maria", "Wei",   "Aisha", "José",   "Olga",
                                   "Liam",   "Priya", "Noah",  "Chloé", "Mateo",  "Yuki",
                                   "Fatima", "Lukas", "Sofia", "Ahmed", "Emma",   "Björn",
                                   "Grace",  "Ravi",  "Zoë",   "Kwame", "Ingrid", "Tomás"};
const char* const kLastNames[] = {
    "Smith",   "García",  "Chen",  "Okafor",  "Müller",   "Kowalski", "Nguyen",  "Patel",
    "Johnson", "Dubois",  "Rossi", "Tanaka",  "Haddad",   "Silva",    "O'Brien", "Andersson",
    "Novak",   "Ivanova", "Kim",   "Lefèvre", "Martínez", "Walsh"};
const char* const kTitleWords[] = {
    "Q3",     "roadmap",   "planning", "review",   "notes",     "design",   "launch",   "budget",
    "hiring", "retro",     "sprint",   "customer", "feedback",  "pipeline", "forecast", "offsite",
    "agenda", "proposal",  "draft",    "API",      "migration", "incident", "pricing",  "réunion",
    "équipe", "Übersicht", "status",   "weekly",   "platform",  "report",   "2024",     "v2",
    "OKRs",   "handbook",  "(draft)",  "—",        "checklist"};
// Prose as people write it: common words, names, numbers, links, accents, other scripts, emoji.
const char* const kProseWords[] = {
    "the",      "a",        "we",     "should", "plan",   "for",      "next",      "week",
    "and",      "review",   "budget", "with",   "team",   "before",   "launch",    "notes",
    "from",     "customer", "call",   "is",     "on",     "track",    "but",       "risk",
    "owner:",   "follow",   "up",     "by",     "Friday", "café",     "déjà",      "vu",
    "naïve",    "Zürich",   "东京",   "会議",   "Привет", "😀",        "👍",         "\"draft\"",
    "3.5%",     "42",       "Q3",     "—",      "to-do",  "metrics",  "dashboard", "https://x.io/a",
    "approved", "blocked",  "sync",   "design", "doc",    "comments", "v2",        "ship"};

// Picks, words and prose from one seeded generator.
class Writer {
 public:
  explicit Writer(uint32_t seed) : random_(seed) {}

  // Both ends are included, and `low` must not exceed `high`; a pick of an index therefore passes
  // the size less one.
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double Unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
  // The generator yields 32 bits a draw, so the upper half of the result is zero.
  uint64_t Draw() { return random_(); }

  template <typename List>
  std::string Pick(const List& list) {
    // The list must not be empty: the size is unsigned, and one less than zero would wrap round to
    // a huge upper bound.
    return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(random_)];
  }
  std::string Name() { return Pick(kFirstNames) + " " + Pick(kLastNames); }
  // Joins `count` words with single spaces. Each is drawn afresh, so a word may come twice, and a
  // count of zero gives an empty text.
  std::string Words(const char* const* words, size_t size, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += words[std::uniform_int_distribution<size_t>(0, size - 1)(random_)];
    }
    return text;
  }
  std::string Title() { return Words(kTitleWords, std::size(kTitleWords), Uniform(2, 6)); }
  // A sentence of `low` to `high` words, capitalised where the first word allows it.
  std::string Prose(int low, int high) {
    std::string text = Words(kProseWords, std::size(kProseWords), Uniform(low, high));
    // Only an ASCII lower-case letter is changed, by the 32 that separate it from its capital. A
    // digit, a quote or the first byte of an accented or non-Latin character lies outside the
    // range and stays as it is, which keeps the UTF-8 valid.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
      text[0] = static_cast<char>(text[0] - 32);
    // One sentence in six ends as a question.
    return text + (Uniform(0, 5) == 0 ? "?" : ".");
  }

 private:
  // Shared by every method above: an added, dropped or moved draw shifts all the draws that follow
  // it, and so changes the rest of the corpus.
  std::mt19937 random_;
};

// The documents' share of `sections`, by weights drawn from `writer`; every document with a
// positive weight gets its rounded share and the remainder goes to the first ones.
std::vector<int> ShareSections(int sections, const std::vector<bool>& is_document, Writer* writer) {
  // A conversation keeps the weight 0 and uses up no draw, so its share below is 0 too.
  std::vector<double> weights(is_document.size(), 0.0);
  double total = 0;
  for (size_t t = 0; t < is_document.size(); ++t) {
    if (!is_document[t]) continue;
    weights[t] = kDocumentWeightMin + writer->Unit() * (kDocumentWeightMax - kDocumentWeightMin);
    total += weights[t];
  }
  std::vector<int> counts(is_document.size(), 0);
  int shared = 0;
  for (size_t t = 0; t < weights.size(); ++t) {
    // The cast rounds down, so the shares fall short of `sections` by less than one a document.
    // Ten sections over the weights 1, 0.5 and 1.5 give 3, 1 and 5, which is 9; the loop below
    // hands the tenth to the first document.
    counts[t] = static_cast<int>(weights[t] / total * sections);
    shared += counts[t];
  }
  // Needs at least one document whenever sections are left to share, since the walk skips
  // conversations and would otherwise go round forever. MakeCorpus makes three threads in four a
  // document.
  for (size_t t = 0; shared < sections; t = (t + 1) % counts.size()) {
    if (!is_document[t]) continue;
    ++counts[t];
    ++shared;
  }
  return counts;
}

}  // namespace

// The scale must be at least 1: the gap between threads is a division by their number, and people
// and workgroups are picked from lists that must not be empty. The corpus holds exactly 100,000
// objects times the scale, whatever the draws, because the sections fill up the rest.
Corpus MakeCorpus(int scale) {
  Writer writer(20240611 + scale);
  bench::FixedIds ids(0x5eed0000u + static_cast<uint64_t>(scale));
  const std::string home = "orvA";  // The shard of the user's own records.

  Corpus corpus;
  Payload all;
  const std::string company_id = ids.Next(proto::id::COMPANY, home);
  // The user is the first object of the download and is left out of `user_ids`, so someone() never
  // picks them: they write no message and have no contact. That makes 5,001 users to 5,000
  // contacts at scale 1.
  User* self = all.add_users();
  self->set_id(ids.Next(proto::id::USER, home));
  self->set_first_name("Sam");
  self->set_name("Sam Self");
  self->mutable_company_data()->set_id(company_id);
  self->set_company_id(company_id);
  // The signals below are dated over the six days before the present, so they fall on both sides
  // of these two marks.
  self->set_read_signals_usec(kNowUsec - 3 * kDayUsec);
  self->set_seen_signals_usec(kNowUsec - 2 * kDayUsec);
  corpus.user_id = self->id();

  std::vector<std::string> user_ids;
  for (int i = 0; i < kPeople * scale; ++i) {
    User* user = all.add_users();
    user->set_id(ids.Next(proto::id::USER, home));
    user->set_first_name(writer.Pick(kFirstNames));
    user->set_name(user->first_name() + " " + writer.Pick(kLastNames));
    user->set_robot(i % 97 == 0);
    user_ids.push_back(user->id());
    Contact* contact = all.add_contacts();
    contact->set_id(ids.Next(proto::id::CONTACT, home));
    contact->set_user_id(user->id());
    contact->set_affinity(writer.Unit());
    contact->set_last_direct_message_usec(kNowUsec -
                                          static_cast<int64_t>(writer.Unit() * 30 * kDayUsec));
    contact->set_site_invite_candidate(i % 11 == 0);
  }
  // Any of the made-up people, one draw a call. It holds `writer` and `user_ids` by reference, so
  // it may be called only once the list is filled.
  const auto someone = [&] {
    return user_ids[writer.Uniform(0, static_cast<int>(user_ids.size()) - 1)];
  };
  for (int i = 0; i < kCompanyMembers * scale; ++i) {
    CompanyMember* member = all.add_company_members();
    member->set_id(ids.Next(proto::id::COMPANY_MEMBER, home));
    member->set_company_id(company_id);
    // Steps through the people by sevens: member 3 is person 21. The last step at scale 1 is 499 *
    // 7 = 3,493, below the 5,000 people, and both grow with the scale, so no person is a member
    // twice.
    member->set_user_id(user_ids[static_cast<size_t>(i) * 7 % user_ids.size()]);
    member->set_name(writer.Name());
    member->set_email_address("member" + std::to_string(i) + "@acme.com");
  }
  for (int i = 0; i < kFolders * scale; ++i) {
    Folder* folder = all.add_folders();
    folder->set_id(ids.Next(proto::id::FOLDER, home));
    folder->set_title(writer.Words(kTitleWords, std::size(kTitleWords), writer.Uniform(1, 3)));
    folder->set_full_path(all.folders(0).id() + "," + folder->id());
  }
  std::vector<std::string> workgroup_ids;
  for (int i = 0; i < kWorkgroups * scale; ++i) {
    Workgroup* workgroup = all.add_workgroups();
    workgroup->set_id(ids.Next(proto::id::WORKGROUP, home));
    workgroup->set_name(writer.Words(kTitleWords, std::size(kTitleWords), 2));
    workgroup->set_member_level(proto::teams::WorkgroupMemberEnum_Level_MEMBER);
    workgroup_ids.push_back(workgroup->id());
  }

  // The threads, newest activity first as the inbox lists them, each with its document and its
  // messages; the sections of the documents come after, once the messages have taken their part.
  const int threads = kThreads * scale;
  // These three lists and all.threads() share the index t, and the later passes over signals and
  // sections rely on it. The shard is kept because a thread's sections get their ids only after
  // the last thread is made.
  std::vector<bool> is_document(threads);
  std::vector<std::string> shards(threads);
  std::vector<Payload> contents(threads);  // Each thread's messages, then its sections.
  int64_t activity = kNowUsec;
  // 120 days over 1,000 threads is a gap of 2.88 hours. At a larger scale the gap shrinks, so the
  // inbox reaches about as far back with more threads in it.
  const int64_t mean_gap = kInboxDays * kDayUsec / threads;
  for (int t = 0; t < threads; ++t) {
    shards[t] = ids.Shard();
    const std::string& shard = shards[t];
    Thread* thread = all.add_threads();
    thread->set_id(ids.Next(proto::id::THREAD, shard));
    Document* document = all.add_documents();
    document->set_id(ids.Next(proto::id::DOCUMENT, shard));
    document->set_thread_id(thread->id());
    document->set_root_id(thread->id());
    thread->set_document_id(document->id());

    // Conversations are the threads 0, 4, 8, 12 and so on. Their kinds take turns in twelves:
    // remainder 0 is a channel, 4 a two-person chat and 8 a group chat.
    const bool chat = t % kChatEvery == 0;
    is_document[t] = !chat;
    const std::string author = someone();
    std::string title;
    if (!chat) {
      thread->set_thread_class(proto::threads::ThreadEnum_Class_DOCUMENT);
      title = writer.Title();
    } else if (t % (3 * kChatEvery) == 0) {
      thread->set_thread_class(proto::threads::ThreadEnum_Class_CHANNEL);
      thread->set_is_chat_channel(true);
      title = "#" + writer.Pick(kTitleWords) + "-" + writer.Pick(kTitleWords);
    } else if (t % (3 * kChatEvery) == kChatEvery) {
      thread->set_thread_class(proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT);
      title = writer.Name();
    } else {
      thread->set_thread_class(proto::threads::ThreadEnum_Class_GROUP_CHAT);
      title = writer.Pick(kFirstNames) + ", " + writer.Pick(kFirstNames) + " and " +
              writer.Pick(kFirstNames);
    }
    thread->set_title(title);
    document->set_title(title);
    thread->set_author_id(author);
    thread->set_affinity(writer.Unit());
    // The gap averages about `mean_gap` and is at least 1, so the activity falls strictly from
    // thread to thread and no two threads share an inbox position.
    activity -= 1 + static_cast<int64_t>(writer.Unit() * 2 * mean_gap);
    const int64_t created = activity - static_cast<int64_t>(writer.Unit() * 60 * kDayUsec);
    thread->set_created_usec(created);
    thread->set_updated_usec(activity);
    // The inbox orders by position, which the service derives from the last activity.
    thread->set_inbox_position(activity);
    // Two threads in ten are unread, with one to six unread messages. The inbox record's read
    // states below are taken from this count, so it has to be set before them.
    thread->set_unread_count(writer.Uniform(0, 9) < 2 ? writer.Uniform(1, 6) : 0);
    thread->set_starred(t % kStarredEvery == 0);
    thread->set_personal(t % kPersonalEvery == 0);
    if (t % kWorkgroupThreadEvery == 0) {
      proto::threads::WorkgroupEntity* entity = thread->add_workgroup_entities();
      entity->set_workgroup_id(
          workgroup_ids[writer.Uniform(0, static_cast<int>(workgroup_ids.size()) - 1)]);
      entity->set_company_id(company_id);
      entity->set_self_is_member(true);
    }
    Thread::InboxRecord* inbox = thread->mutable_inbox_record();
    inbox->set_effective_title(title);
    inbox->set_last_activity_usec(activity);
    inbox->set_group_chat(chat);
    inbox->set_read_state(thread->unread_count() > 0 ? Thread_ReadState_UNREAD
                                                     : Thread_ReadState_SEEN);
    inbox->set_sidebar_read_state(inbox->read_state());
    for (int p = writer.Uniform(1, 3); p > 0; --p) inbox->add_snippet_picture_user_ids(someone());
    if (!chat) {
      for (int p = writer.Uniform(1, 3); p > 0; --p) {
        auto* phrase = thread->mutable_search_data()->add_phrases();
        phrase->set_phrase(writer.Words(kTitleWords, std::size(kTitleWords), 2));
        phrase->set_score(static_cast<float>(writer.Unit()));
      }
      auto* editor = thread->mutable_search_data()->add_top_document_editors();
      editor->set_user_id(author);
      editor->set_score(static_cast<float>(writer.Unit()));
    }

    const int messages = chat ? writer.Uniform(kChatMessagesMin, kChatMessagesMax)
                              : writer.Uniform(0, kDocumentMessagesMax);
    int64_t sent = created;
    // Dividing by one more than the number of messages allows for a document with none. The lower
    // bound of 1 keeps the step positive when the thread's whole life is shorter than that number.
    const int64_t step = std::max<int64_t>(1, (activity - created) / (messages + 1));
    for (int m = 0; m < messages; ++m) {
      Message* message = contents[t].add_messages();
      message->set_id(ids.Next(proto::id::MESSAGE, shard));
      message->set_thread_id(thread->id());
      message->set_root_id(thread->id());
      message->set_author_id(m % 3 == 0 ? author : someone());
      sent += 1 + static_cast<int64_t>(writer.Unit() * 2 * step);
      // Gaps run from 1 to about twice the step, so they can add up to more than the thread's
      // life. With 1,000 microseconds and 4 messages the step is 200 and each gap is up to 400, at
      // most 1,600 together. Late messages are held at the last activity, so times never go
      // backwards but may be equal.
      message->set_created_usec(std::min(sent, activity));
      message->set_display_usec(message->created_usec());
      // In a document one message in three is an edit notice, which names its editor and has no
      // text. A conversation stops at the first test and makes no draw here.
      if (!chat && writer.Uniform(0, 2) == 0) {
        message->set_type(proto::threads::MessageEnum::EDIT_DOCUMENT);
        message->add_user_ids(message->author_id());
      } else {
        message->set_type(proto::threads::MessageEnum::MESSAGE);
        message->set_text(writer.Uniform(0, 1) == 0 ? writer.Pick(bench::kChatLines)
                                                    : writer.Prose(1, 24));
      }
    }
    // A document may have drawn no messages, and then has no snippet. The snippet is a copy taken
    // before sequences and checksums are given out, so it carries neither.
    if (messages > 0) {
      const Message& last = contents[t].messages(messages - 1);
      *inbox->mutable_snippet_message() = last;
    }
  }
  for (int i = 0; i < kSignals * scale; ++i) {
    Signal* signal = all.add_signals();
    signal->set_id(ids.Next(proto::id::SIGNAL, home));
    const int t = writer.Uniform(0, threads - 1);
    signal->set_thread_id(all.threads(t).id());
    // A signal on a thread without messages names only the thread: it gets no message, user or
    // picture.
    if (contents[t].messages_size() > 0) {
      const Message& message =
          contents[t].messages(writer.Uniform(0, contents[t].messages_size() - 1));
      signal->set_message_id(message.id());
      signal->set_user_id(message.author_id());
      signal->add_picture_user_ids(message.author_id());
    }
    signal->set_summary_markup("<b>" + all.threads(t).title() + "</b>: " + writer.Prose(3, 12));
    const int64_t when = kNowUsec - static_cast<int64_t>(writer.Unit() * 6 * kDayUsec);
    signal->set_display_usec(when);
    signal->set_unread_usec(when);
    signal->set_unseen_usec(when);
    // Two signals in three are read, whatever their time.
    signal->set_read(writer.Uniform(0, 2) != 0);
  }

  int messages = 0;
  for (const Payload& content : contents) messages += content.messages_size();
  // All the other objects have to exist by now, since this is what they leave of the total. At
  // scale 1, 20,250 messages would leave 100,000 - 14,581 - 20,250 = 65,169 sections, about 87 a
  // document.
  const int sections = kObjects * scale - all.users_size() - all.contacts_size() -
                       all.company_members_size() - all.folders_size() - all.workgroups_size() -
                       all.signals_size() - all.threads_size() - all.documents_size() - messages;
  const std::vector<int> section_counts = ShareSections(sections, is_document, &writer);
  for (int t = 0; t < threads; ++t) {
    const Thread& thread = all.threads(t);
    std::string position;
    for (int s = 0; s < section_counts[t]; ++s) {
      Section* section = contents[t].add_sections();
      section->set_id(ids.Next(proto::id::SECTION, shards[t]));
      section->set_thread_id(thread.id());
      section->set_document_id(thread.document_id());
      // Each position is generated from the one before it in the same document, so the sections
      // must be made in reading order. The path is the position itself, as no section here is
      // nested.
      position = Order::Generate(position, "");
      section->set_position(position);
      section->set_position_path(position);
      // Of twenty equal chances, 0 and 1 give a heading, 2 to 4 a bullet, 5 a checklist item and
      // the other fourteen a plain paragraph with no style set. The first section ignores the draw
      // and is the document's title.
      const int kind = writer.Uniform(0, 19);
      if (s == 0) {
        section->set_style(proto::section::Section_Style_TEXT_H1_STYLE);
        section->mutable_content()->mutable_text()->set_text(thread.title());
      } else if (kind < 2) {
        section->set_style(proto::section::Section_Style_TEXT_H2_STYLE);
        section->mutable_content()->mutable_text()->set_text(writer.Title());
      } else if (kind < 6) {
        section->set_style(kind < 5 ? proto::section::Section_Style_LIST_BULLET_STYLE
                                    : proto::section::Section_Style_LIST_CHECKLIST_STYLE);
        section->mutable_content()->mutable_text()->set_text(writer.Prose(2, 12));
      } else {
        section->mutable_content()->mutable_text()->set_text(writer.Prose(4, 60));
      }
      section->set_author_id(writer.Uniform(0, 2) == 0 ? thread.author_id() : someone());
      section->add_edited_by_user_ids(section->author_id());
      // Sections are dated a minute apart in reading order: section 30 is created half an hour
      // after its thread.
      section->set_created_usec(thread.created_usec() + s * kMinuteUsec);
      section->set_updated_usec(
          section->created_usec() +
          static_cast<int64_t>(writer.Unit() * (thread.updated_usec() - section->created_usec())));
    }
  }

  // Every object gets a sequence and a checksum part, and its place on a page. The service
  // sends people first, then places and signals, then the threads with their documents, then
  // each thread's messages and sections.
  int64_t sequence = 0;
  // Starts as if a page were full, so that the first object opens the first page and no page is
  // ever empty.
  int on_page = kObjectsPerPage;
  // Moves the objects of one list onto the pages; `add` makes the slot for one on the page it is
  // given. The lists must not be read afterwards, as their objects have been moved from.
  auto page_out = [&](auto* list, auto add) {
    for (auto& object : *list) {
      // The sequence starts at 1 and runs on across the lists without a gap, so the order of the
      // calls below decides it.
      object.set_sequence(++sequence);
      // Setting the lowest bit keeps the checksum part from ever being zero.
      object.set_part_checksum(writer.Draw() | 1);
      // The count carries over from list to list, so a page may mix kinds: at scale 1 the sixth
      // page holds the last user and then 999 contacts. As the total is a multiple of 1,000, the
      // last page is full as well.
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
  // Threads have all gone out by now, so no message or section is sent before the thread it
  // belongs to.
  for (Payload& content : contents) {
    page_out(content.mutable_messages(), [](Payload* p) { return p->add_messages(); });
    page_out(content.mutable_sections(), [](Payload* p) { return p->add_sections(); });
  }
  return corpus;
}

}  // namespace syncer
