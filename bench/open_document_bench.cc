// open_document: a window opening a thread whose document has 5,000 sections. Ours is the whole
// path through the window bridge: the load message, the pool, the loader, the PbLite answer in
// its base64 call text, up to the host's callback. The reference reads the same records straight
// from leveldb, parses them and prints them with protobuf's JSON printer.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "desktop/native_bridge.h"
#include "leveldb/db.h"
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

constexpr int kSections = 5000;

class NoDelegate final : public syncer::Delegate {
 public:
  void ApplyChanges(const syncer::Changes& changes) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}
};

// A thread with its document and sections as the service sends them: mixed styles, text of
// varied length, a handful of authors.
struct Corpus {
  syncer::Thread thread;
  syncer::Document document;
  std::vector<syncer::Section> sections;

  Corpus() {
    std::mt19937 random(7);
    const auto uniform = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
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
    for (int i = 0; i < 12; ++i) authors.push_back(syncer::ID::NewId(proto::id::USER, "usrA"));
    thread.set_id(syncer::ID::NewId(proto::id::THREAD, "docA"));
    document.set_id(syncer::ID::NewId(proto::id::DOCUMENT, "docA"));
    thread.set_document_id(document.id());
    thread.set_title("Quarterly planning");
    thread.set_sequence(1);
    document.set_thread_id(thread.id());
    document.set_title("Quarterly planning");
    document.set_sequence(1);
    for (int i = 0; i < kSections; ++i) {
      syncer::Section& section = sections.emplace_back();
      section.set_id(syncer::ID::NewId(proto::id::SECTION, "docA"));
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
    }
  }
};

void BM_OpenDocument(benchmark::State& state) {
  const Corpus corpus;
  auto env = syncer::testing::FaultInjectingEnv::InMemory();
  syncer::Database database;
  database.set_env(env.get());
  if (!database.Open("user1", "/mem", syncer::settings::kProductionApiBaseUrl, false, true, nullptr,
                     nullptr)) {
    state.SkipWithError("the store did not open");
    return;
  }
  {
    syncer::Changes changes(syncer::Source_Type_PARTIAL);
    std::vector<const google::protobuf::Message*> records = {&corpus.thread, &corpus.document};
    for (const syncer::Section& section : corpus.sections) records.push_back(&section);
    database.Write(records, &changes);
    database.MarkRootIdChecksummed(corpus.thread.id());
  }
  syncer::testing::StandInService service;
  NoDelegate delegate;
  std::unique_ptr<syncer::API> api = service.NewClient(&delegate);
  syncer::Application application(api.get(), &database, &delegate, "", false);
  syncer::Host host;
  syncer::NativeBridge bridge(&database, &application, "session/1", "Linux", 1, &host);

  syncer::Mutex mutex;
  syncer::CondVar answered(&mutex);
  size_t answers = 0;
  size_t answer_bytes = 0;
  bridge.callbacks().ToJsMessage = [&](const std::string& text, bool) {
    syncer::Lock lock(&mutex);
    ++answers;
    answer_bytes = text.size();
    answered.SignalAll();
  };
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::LOAD_DATA);
  message.set_request_id(1);
  auto* load = message.mutable_load_data()->add_bulk_loads();
  load->set_type(syncer::LoadData_Request_BulkLoad::THREAD);
  load->set_arg0(corpus.thread.id());
  std::string text;
  message.SerializePartialToPbLiteString(&text);

  std::vector<std::string> keys;
  keys.push_back(syncer::ObjectKey(corpus.thread.id()));
  keys.push_back(syncer::ObjectKey(corpus.document.id()));
  for (const syncer::Section& section : corpus.sections) {
    keys.push_back(syncer::ObjectKey(section.id()));
  }

  bench::RatioTimer timer;
  size_t printed = 0;
  for (auto _ : state) {
    timer.Ours([&] {
      size_t before;
      {
        syncer::Lock lock(&mutex);
        before = answers;
      }
      bridge.handleMessagePbLiteWithCode(text, proto::bridge::FromJs::LOAD_DATA);
      syncer::Lock lock(&mutex);
      while (answers == before) answered.Wait();
    });
    timer.Theirs([&] {
      syncer::Payload payload;
      std::string value;
      for (size_t i = 0; i < keys.size(); ++i) {
        database.db()->Get(syncer::db::ReadOptions(), keys[i], &value);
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
      printed = json.size();
    });
  }
  timer.Report(state);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["json_bytes"] = static_cast<double>(printed);
}
BENCHMARK(BM_OpenDocument)->Name("open_document")->Unit(benchmark::kMillisecond);

}  // namespace
