// open_document: a window opening a thread whose document has 5,000 sections (and, beside it,
// 20,000: four times the size). Ours is the whole path through the window bridge: the load
// message, the pool, the loader, the PbLite answer in its base64 call text, up to the host's
// callback. The reference reads the same records straight from a bare leveldb, parses them and
// prints them with protobuf's JSON printer.
// open_document_growth: ours for the 20,000-section thread divided by ours for the 5,000-section
// one.
//
// Every store is fresh and belongs to one side of one ratio; the corpus, ids included, is drawn
// from a fixed seed, so that every run reads the same keys in the same order.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "bench/scratch.h"
#include "desktop/native_bridge.h"
#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "platform/mutex.h"
#include "proto/bridge.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/db/db.h"
#include "syncer/core/db/keys.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/records/payload.h"
#include "testing/fault_env.h"
#include "testing/stand_in_service.h"

namespace {

// The budget's document, and four times its size for the growth benchmark and the large run.
constexpr int kSections = 5000;
constexpr int kGrowthFactor = 4;
constexpr int kLargeSections = kGrowthFactor * kSections;
// Any fixed value: it only has to be the same in every run.
constexpr unsigned kCorpusSeed = 7;
// The shard of every id of the corpus, as a server names it.
constexpr char kShard[] = "docA";
// Spreads the records' part checksums over all 64 bits (the golden ratio's fraction).
constexpr uint64_t kChecksumSpread = 0x9e3779b97f4a7c15;

class NoDelegate final : public syncer::Delegate {
 public:
  void ApplyChanges(const syncer::Changes& changes) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}
};

// A thread with its document and sections as the service sends them: mixed styles, text of
// varied length, a handful of authors. Ids have the server's form and look random, so that the
// list order is not the key order, as in a real store; they come from the seed, so each size
// is the same corpus in every run.
struct Corpus {
  syncer::Thread thread;
  syncer::Document document;
  std::vector<syncer::Section> sections;

  explicit Corpus(int section_count) {
    std::mt19937 random(kCorpusSeed);
    const auto uniform = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::set<std::string> drawn;
    // Characters 0-3 are the shard, 4 the kind, 5 'A', and 6-10 letters, as ID::NewId makes them.
    const auto id = [&](proto::id::Type kind) {
      static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
      for (;;) {
        std::string text = std::string(kShard) + syncer::ID::CharFromType(kind) + 'A';
        for (int i = 0; i < 5; ++i) text += kLetters[uniform(0, std::size(kLetters) - 2)];
        if (drawn.insert(text).second) return text;
      }
    };
    static const char* const kWords[] = {
        "quarterly", "review", "the",    "plan",  "naïve", "budget", "für",  "launch",
        "team",      "a",      "of",     "notes", "déjà",  "and",    "risk", "owner",
        "customer",  "東京",   "follow", "up",    "draft", "in",     "next", "week"};
    const auto sentence = [&] {
      std::string text;
      for (int n = uniform(3, 40); n > 0; --n) {
        if (!text.empty()) text += ' ';
        text += kWords[uniform(0, std::size(kWords) - 1)];
      }
      return text;
    };
    std::vector<std::string> authors;
    for (int i = 0; i < 12; ++i) authors.push_back(id(proto::id::USER));
    thread.set_id(id(proto::id::THREAD));
    document.set_id(id(proto::id::DOCUMENT));
    thread.set_document_id(document.id());
    thread.set_title("Quarterly planning");
    thread.set_sequence(1);
    thread.set_part_checksum(kChecksumSpread);
    document.set_thread_id(thread.id());
    document.set_title("Quarterly planning");
    document.set_sequence(1);
    document.set_part_checksum(2 * kChecksumSpread);
    sections.reserve(section_count);
    for (int i = 0; i < section_count; ++i) {
      syncer::Section& section = sections.emplace_back();
      section.set_id(id(proto::id::SECTION));
      section.set_sequence(1 + i);
      section.set_thread_id(thread.id());
      section.set_document_id(document.id());
      char position[16];
      std::snprintf(position, sizeof(position), "p%06d", i);
      section.set_position(position);
      section.set_created_usec(1690000000000000 + int64_t{i} * 1234567);
      section.set_updated_usec(section.created_usec() + uniform(0, 100000000));
      section.set_author_id(authors[uniform(0, authors.size() - 1)]);
      section.mutable_content()->mutable_text()->set_text(sentence());
      section.mutable_parents()->add_ids(thread.id());
      // The service sends every record's share of its thread's checksum.
      section.set_part_checksum(static_cast<uint64_t>(i + 3) * kChecksumSpread);
    }
  }

  // The object keys of the thread, the document and the sections, in that order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys = {syncer::ObjectKey(thread.id()),
                                     syncer::ObjectKey(document.id())};
    for (const syncer::Section& section : sections) keys.push_back(syncer::ObjectKey(section.id()));
    return keys;
  }
};

// One user's fresh store holding the corpus, with the application and one window's bridge over
// it; OpenThread loads the thread as the window does and waits for the host's callback. The store
// is written, closed and opened again before it is read, as a client finds it after a restart: its
// records lie in tables, whatever their size, and no flush of the written log runs beside the
// loads.
class OpenedStore {
 public:
  explicit OpenedStore(const Corpus& corpus) {
    ok_ = OpenStore() && Write(corpus);
    database_.reset();
    ok_ = ok_ && OpenStore();
    if (!ok_) return;
    // As a start does: the checksummed roots (a thread is complete once it is one) and the
    // in-memory lists.
    syncer::Payload loaded;
    syncer::Changes indexed(syncer::Source_Type_PARTIAL);
    ok_ = database_->InitializeObjects(&loaded) && database_->InitializeIndexes(loaded, &indexed);
    api_ = service_.NewClient(&delegate_);
    application_ =
        std::make_unique<syncer::Application>(api_.get(), database_.get(), &delegate_, "", false);
    bridge_ = std::make_unique<syncer::NativeBridge>(database_.get(), application_.get(),
                                                     "session/1", "Linux", 1, &host_);
    bridge_->callbacks().ToJsMessage = [this](const std::string& text, bool) {
      syncer::Lock lock(&mutex_);
      ++answers_;
      answer_bytes_ = text.size();
      answered_.SignalAll();
    };
    proto::bridge::FromJs message;
    message.set_op(proto::bridge::FromJs::LOAD_DATA);
    message.set_request_id(1);
    auto* load = message.mutable_load_data()->add_bulk_loads();
    load->set_type(syncer::LoadData_Request_BulkLoad::THREAD);
    load->set_arg0(corpus.thread.id());
    ok_ = message.SerializePartialToPbLiteString(&load_text_) && ok_;
  }
  OpenedStore(const OpenedStore&) = delete;
  OpenedStore& operator=(const OpenedStore&) = delete;
  ~OpenedStore() {
    // The bridge's pool goes before what its loads use.
    bridge_.reset();
    application_.reset();
  }

  bool ok() const { return ok_; }
  syncer::Database* database() { return database_.get(); }
  size_t answer_bytes() {
    syncer::Lock lock(&mutex_);
    return answer_bytes_;
  }

  void OpenThread() {
    size_t before;
    {
      syncer::Lock lock(&mutex_);
      before = answers_;
    }
    bridge_->handleMessagePbLiteWithCode(load_text_, proto::bridge::FromJs::LOAD_DATA);
    syncer::Lock lock(&mutex_);
    while (answers_ == before) answered_.Wait();
  }

 private:
  bool OpenStore() {
    database_ = std::make_unique<syncer::Database>();
    database_->set_env(env_.get());
    return database_->Open("user1", "/mem", syncer::settings::kProductionApiBaseUrl, false, true,
                           nullptr, nullptr);
  }
  bool Write(const Corpus& corpus) {
    syncer::Changes changes(syncer::Source_Type_PARTIAL);
    std::vector<const google::protobuf::Message*> records = {&corpus.thread, &corpus.document};
    for (const syncer::Section& section : corpus.sections) records.push_back(&section);
    return database_->Write(records, &changes) &&
           database_->MarkRootIdChecksummed(corpus.thread.id());
  }

  std::unique_ptr<syncer::testing::FaultInjectingEnv> env_ =
      syncer::testing::FaultInjectingEnv::InMemory();
  std::unique_ptr<syncer::Database> database_;
  syncer::testing::StandInService service_;
  NoDelegate delegate_;
  std::unique_ptr<syncer::API> api_;
  std::unique_ptr<syncer::Application> application_;
  syncer::Host host_;
  std::unique_ptr<syncer::NativeBridge> bridge_;
  std::string load_text_;
  bool ok_ = false;

  syncer::Mutex mutex_;
  syncer::CondVar answered_{&mutex_};
  size_t answers_ = 0;       // Guarded by mutex_.
  size_t answer_bytes_ = 0;  // Guarded by mutex_.
};

// The reference's store: a fresh bare leveldb holding the corpus's object records with the bytes
// that our store keeps for them, also closed and opened again before it is read.
class BareRecords {
 public:
  BareRecords(const Corpus& corpus, syncer::Database* source) : keys_(corpus.Keys()) {
    ok_ = Open();
    if (!ok_) return;
    leveldb::WriteBatch batch;
    std::string value;
    for (const std::string& key : keys_) {
      ok_ = source->db()->Get(syncer::db::ReadOptions(), key, &value).ok() && ok_;
      batch.Put(key, value);
    }
    ok_ = db_->Write(syncer::db::WriteOptions(), &batch).ok() && ok_;
    db_.reset();
    ok_ = Open() && ok_;
  }

  bool ok() const { return ok_; }

  // Reads, parses and prints the records; the size of the JSON text.
  size_t ReadAndPrint() const {
    syncer::Payload payload;
    std::string value;
    for (size_t i = 0; i < keys_.size(); ++i) {
      db_->Get(syncer::db::ReadOptions(), keys_[i], &value);
      if (i == 0) {
        payload.add_threads()->ParseFromString(value);
      } else if (i == 1) {
        payload.add_documents()->ParseFromString(value);
      } else {
        payload.add_sections()->ParseFromString(value);
      }
    }
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(payload, &json);
    return json.size();
  }

 private:
  bool Open() {
    // As the user's store is opened: its Bloom filter and its bound on open files.
    syncer::db::Options options = bench::StoreOptions();
    options.set_env(env_.get());
    return syncer::db::DB::Open(options, "/bare", &db_).ok();
  }

  const std::vector<std::string> keys_;
  std::unique_ptr<syncer::testing::FaultInjectingEnv> env_ =
      syncer::testing::FaultInjectingEnv::InMemory();
  std::unique_ptr<syncer::db::DB> db_;
  bool ok_ = false;
};

void BM_OpenDocument(benchmark::State& state) {
  const Corpus corpus(static_cast<int>(state.range(0)));
  OpenedStore ours(corpus);
  if (!ours.ok()) {
    state.SkipWithError("the store was not built");
    return;
  }
  const BareRecords theirs(corpus, ours.database());
  if (!theirs.ok()) {
    state.SkipWithError("the bare store was not built");
    return;
  }
  bench::RatioTimer timer;
  size_t printed = 0;
  for (auto _ : state) {
    timer.Ours([&] { ours.OpenThread(); });
    timer.Theirs([&] { printed = theirs.ReadAndPrint(); });
    timer.EndRound();
  }
  timer.Report(state);
  state.counters["answer_bytes"] = static_cast<double>(ours.answer_bytes());
  state.counters["json_bytes"] = static_cast<double>(printed);
}

void BM_OpenDocumentGrowth(benchmark::State& state) {
  const Corpus large_corpus(kLargeSections);
  const Corpus small_corpus(kSections);
  OpenedStore large(large_corpus);
  OpenedStore small(small_corpus);
  if (!large.ok() || !small.ok()) {
    state.SkipWithError("the stores were not built");
    return;
  }
  bench::RatioTimer timer;
  for (auto _ : state) {
    timer.Ours([&] { large.OpenThread(); });
    timer.Theirs([&] { small.OpenThread(); });
    timer.EndRound();
  }
  timer.Report(state);
}

BENCHMARK(BM_OpenDocument)
    ->Name("open_document")
    ->Arg(kSections)
    ->Arg(kLargeSections)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDocumentGrowth)->Name("open_document_growth")->Unit(benchmark::kMillisecond);

}  // namespace
