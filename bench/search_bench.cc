// search: the autocomplete's top ten for queries of 1, 2 and 4 letters over 50,000 threads and
// 10,000 users, divided by SQLite's FTS5 (prefix indexes for those lengths, ranked by bm25) on the
// same titles and names, both timed in the same iterations. Argument: the scale of both counts.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "proto/autocomplete.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/core/search/autocomplete.h"

namespace syncer {
namespace {

constexpr int kThreads = 50'000;
constexpr int kUsers = 10'000;

// The queries in kQueries are chosen against these lists: "mari", for one, matches only "Maria". A
// name or word taken out here can leave a query with nothing to find.
const char* const kFirstNames[] = {
    "James", "Maria", "Wei",    "Aisha", "José",   "Olga",     "Liam",   "Priya",
    "Noah",  "Chloé", "Mateo",  "Yuki",  "Fatima", "Lukas",    "Sofia",  "Ahmed",
    "Emma",  "Björn", "Grace",  "Ravi",  "Zoë",    "Daniel",   "Ingrid", "Kwame",
    "Elena", "Tomás", "Hannah", "Jun",   "Amelia", "Mohammed", "Sara",   "Pierre"};
const char* const kLastNames[] = {
    "Smith",     "García", "Chen",  "Okafor",  "Müller",   "Kowalski", "Nguyen",  "Patel",
    "Johnson",   "Dubois", "Rossi", "Tanaka",  "Haddad",   "Schmidt",  "Silva",   "O'Brien",
    "Andersson", "Novak",  "Brown", "Ivanova", "Martínez", "Kim",      "Lefèvre", "Williams",
    "Jensen",    "Moreau", "Park",  "Costa",   "Walsh"};
const char* const kTitleWords[] = {
    "Q3",       "roadmap",  "planning",     "review",     "notes",      "meeting",   "design",
    "spec",     "launch",   "budget",       "hiring",     "onboarding", "retro",     "sprint",
    "customer", "feedback", "marketing",    "sales",      "pipeline",   "forecast",  "2024",
    "2025",     "team",     "offsite",      "agenda",     "proposal",   "draft",     "final",
    "v2",       "API",      "migration",    "postmortem", "incident",   "security",  "audit",
    "pricing",  "research", "interview",    "checklist",  "OKRs",       "weekly",    "sync",
    "status",   "update",   "project",      "Phoenix",    "Atlas",      "mobile",    "web",
    "backend",  "platform", "infra",        "data",       "analytics",  "dashboard", "report",
    "strategy", "partner",  "contract",     "legal",      "finance",    "expenses",  "travel",
    "event",    "webinar",  "blog",         "post",       "release",    "plan",      "goals",
    "réunion",  "équipe",   "présentation", "Übersicht",  "café",       "(draft)",   "—",
    "&",        "ideas",    "brainstorm",   "support",    "tickets",    "FAQ",       "handbook",
    "policy",   "benefits"};

// `classes` has entries for the threads only, so classes[i] belongs to titles[i] while i is below
// the thread count; the users' names start at titles[threads].
struct Corpus {
  std::vector<std::string> titles;  // Threads first, then the users' names.
  std::vector<proto::threads::ThreadEnum_Class> classes;
};

// Draws from a fixed seed, so that runs of one build search the same titles.
Corpus MakeCorpus(int threads, int users) {
  std::mt19937 random(20240607);
  auto pick = [&](const auto& list) {
    return std::string(list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(random)]);
  };
  Corpus corpus;
  for (int i = 0; i < threads; ++i) {
    // Ten equally likely kinds set the mix: 0-5 make about 60% documents, 6 and 7 about 10% each
    // of group and two-person chats, 8 and 9 about 20% channels.
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    std::string title;
    if (kind < 6) {  // Documents: two to six words.
      corpus.classes.push_back(proto::threads::ThreadEnum_Class_DOCUMENT);
      const int words = std::uniform_int_distribution<int>(2, 6)(random);
      for (int w = 0; w < words; ++w) title += (w ? " " : "") + pick(kTitleWords);
    } else if (kind < 8) {  // Chats with a few people.
      corpus.classes.push_back(kind == 6 ? proto::threads::ThreadEnum_Class_GROUP_CHAT
                                         : proto::threads::ThreadEnum_Class_TWO_PERSON_CHAT);
      title = pick(kFirstNames) + ", " + pick(kFirstNames) +
              (kind == 6 ? " and " + pick(kFirstNames) : "");
    } else {  // Channels.
      corpus.classes.push_back(proto::threads::ThreadEnum_Class_CHANNEL);
      title = "#" + pick(kTitleWords) + "-" + pick(kTitleWords);
    }
    corpus.titles.push_back(title);
  }
  for (int i = 0; i < users; ++i)
    corpus.titles.push_back(pick(kFirstNames) + " " + pick(kLastNames));
  return corpus;
}

// Holds both sides of the comparison, filled from one corpus: the autocomplete index first, then
// an in-memory FTS5 table with its prepared query. `ok` turns false at the first SQLite step it
// tracks that fails, and BM_Search must check it before using `query`.
struct Fixture {
  explicit Fixture(int scale)
      : threads(kThreads * scale),
        users(kUsers * scale),
        index(proto::rollouts::RolloutState(), "UsrA9Self001") {
    const Corpus corpus = MakeCorpus(threads, users);
    // A generator of its own, so that drawing affinities leaves the titles as they are.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> affinity(0, 5);
    for (int i = 0; i < threads; ++i) {
      Thread thread;
      thread.set_id("ThrA9" + std::to_string(1000000 + i));
      thread.mutable_inbox_record()->set_effective_title(corpus.titles[i]);
      thread.set_thread_class(corpus.classes[i]);
      thread.set_affinity(affinity(random));
      // Threads lie one second apart, later ones newer. The `ll` keeps the product in 64 bits: at
      // scale 4, i reaches 199,999 and the product about 2 * 10^11, too large for an int.
      thread.set_updated_usec(1'700'000'000'000'000 + i * 1'000'000ll);
      // Wraps round the users, so every author id is one added below: with 10,000 users, thread
      // 12,345 gets user 2,345, "UsrA91002345".
      thread.set_author_id("UsrA9" + std::to_string(1000000 + i % users));
      index.AddThread(thread);
    }
    for (int i = 0; i < users; ++i) {
      User user;
      user.set_id("UsrA9" + std::to_string(1000000 + i));
      user.set_name(corpus.titles[threads + i]);
      Contact contact;
      contact.set_id("CntA9" + std::to_string(1000000 + i));
      contact.set_user_id(user.id());
      // Every fourth contact gets a drawn affinity; the others stay at 0.
      contact.set_affinity(i % 4 == 0 ? affinity(random) : 0.0);
      index.AddContact(user, contact);
    }

    // The tokenizer folds case and accents and splits at punctuation, so "Zoë" is found by "zo"
    // and "#roadmap-planning" by "p". The prefix lengths must follow the lengths in kQueries, or
    // FTS5 answers the others by scanning a range of its main index.
    ok = sqlite3_open(":memory:", &db) == SQLITE_OK &&
         sqlite3_exec(db,
                      "CREATE VIRTUAL TABLE titles USING fts5(title, prefix='1 2 4', "
                      "tokenize='unicode61 remove_diacritics 1')",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO titles(rowid, title) VALUES (?, ?)", -1, &insert,
                                  nullptr) == SQLITE_OK;
    // One transaction for all the rows; otherwise each insert would commit by itself.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; ok && i < corpus.titles.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i) + 1);
      // SQLITE_STATIC makes SQLite read the title in place. That holds because `corpus` outlives
      // `insert`, which is finalized before the constructor returns.
      sqlite3_bind_text(insert, 2, corpus.titles[i].data(),
                        static_cast<int>(corpus.titles[i].size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      // A statement that has been stepped must be reset before it takes new bindings.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    // Prepared once here, so the timed loop doesn't pay for parsing the SQL. bm25 gives better
    // matches lower numbers, hence the ascending order.
    ok = ok &&
         sqlite3_prepare_v2(
             db, "SELECT rowid FROM titles WHERE titles MATCH ? ORDER BY bm25(titles) LIMIT 10", -1,
             &query, nullptr) == SQLITE_OK;
  }

  const int threads;
  const int users;
  Autocomplete index;
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  bool ok = false;
};

// Built once a scale: the index of the larger one takes seconds.
Fixture& FixtureOf(int scale) {
  // The map is never destroyed, so no teardown runs at exit. try_emplace builds a Fixture in
  // place, from the second `scale`, only when the key is new, and references handed out earlier
  // stay valid when another scale is added.
  static auto* const fixtures = new std::map<int, Fixture>();
  return fixtures->try_emplace(scale, scale).first->second;
}

// Prefixes as typed: the first letter, then two, then four.
const char* const kQueries[] = {"p",  "s",  "m",    "j",    "pl",   "re",
                                "ma", "ch", "plan", "revi", "mari", "sync"};

// Covers the kinds that the fixture adds, users included, since the FTS5 table holds all of their
// titles.
constexpr uint32_t kTypeMask = autocomplete::USER | autocomplete::DOCUMENT |
                               autocomplete::GROUP_CHAT | autocomplete::CHANNEL |
                               autocomplete::TWO_PERSON_CHAT;
// Must equal the LIMIT in the fixture's SQL, or the two sides would return lists of different
// lengths.
constexpr int32_t kTopTen = 10;

void BM_Search(benchmark::State& state) {
  Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
  if (!fixture.ok) {
    state.SkipWithError("the FTS5 table cannot be built");
    return;
  }
  bench::RatioTimer timer;
  int64_t found = 0, their_found = 0;
  for (auto _ : state) {
    // All twelve queries make up one round, so the reported milliseconds are for the twelve
    // together.
    for (const char* query : kQueries) {
      autocomplete::Results results;
      timer.Ours([&] {
        fixture.index.Search(query, &results, kTypeMask, kTopTen, nullptr, nullptr);
        return 0;
      });
      timer.Theirs([&] {
        // Quoted, the text is a plain string to FTS5, and the star after it asks for a prefix: pl
        // becomes "pl"*.
        const std::string match = std::string("\"") + query + "\"*";
        // SQLITE_TRANSIENT has SQLite copy the text, because `match` goes at the end of this
        // lambda while the binding stays.
        sqlite3_bind_text(fixture.query, 1, match.data(), static_cast<int>(match.size()),
                          SQLITE_TRANSIENT);
        // FTS5 does its work as rows are stepped, so the rows are fetched within the timed part.
        while (sqlite3_step(fixture.query) == SQLITE_ROW) {
          benchmark::DoNotOptimize(sqlite3_column_int64(fixture.query, 0));
          ++their_found;
        }
        return sqlite3_reset(fixture.query);
      });
      // Counts the entries of the first result group only, outside both timings.
      if (results.results_size() > 0) found += results.results(0).entries_size();
    }
    timer.EndRound();
  }
  timer.Report(state);
  // Averages over rounds times twelve queries: 120 entries found in one round give 10.
  state.counters["found_per_query"] =
      static_cast<double>(found) / static_cast<double>(state.iterations() * std::size(kQueries));
  state.counters["fts_found_per_query"] =
      static_cast<double>(their_found) /
      static_cast<double>(state.iterations() * std::size(kQueries));
}
BENCHMARK(BM_Search)->Name("search")->Unit(benchmark::kMillisecond)->Arg(1)->Arg(4)->MinTime(1.0);

}  // namespace
}  // namespace syncer
