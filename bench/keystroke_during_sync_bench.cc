// keystroke_during_sync: a user typing into a document while the first download is written. The
// typist presses a key every half millisecond; the editor sends the typed section to the window
// bridge as a one-section update, one call at a time, from one thread. A key pressed while a call
// is still unanswered goes out with the next call, which starts as soon as the answer comes and
// carries every key pressed since, as the editor sends the section's whole text. An edit's latency
// runs from when the oldest key it carries was pressed (was due) to the window's answer: so a key
// held up behind a slow call counts the time it waited too, as the typist sees it, and a backlog
// that the editor never builds is not counted. A call that goes out on time counts from when it
// went out, so that the typist thread's own wake-up delay is left out. Ours is the p99 of those
// latencies while the first_sync corpus is written page by page on another thread; the reference is
// their median with nothing else running, on a store that already holds the corpus. Each side gets
// a fresh store on disk with the same document and corpus in every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/first_sync_corpus.h"
#include "desktop/native_bridge.h"
#include "platform/mutex.h"
#include "proto/bridge.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/stand_in_service.h"

namespace syncer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A fast typist: one keystroke every half millisecond.
constexpr SteadyClock::duration kKeystrokeInterval = std::chrono::microseconds(500);
// Keystrokes timed with nothing else running: a second of typing, enough for a steady median.
constexpr int kQuietKeystrokes = 2'000;
// The typed document: a few pages of notes, long enough that a keystroke is not a trivial write.
constexpr int kDocumentSections = 200;

class NoDelegate final : public Delegate {
 public:
  void ApplyChanges(const Changes& changes) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}
};

// The document the user types into, as the service sent it: the thread, its document and
// sections of mixed text.
struct TypedDocument {
  TypedDocument() {
    static const char* const kSentences[] = {
        "Agenda for the quarterly review: budget, hiring and the launch plan.",
        "Naïve estimates missed the déjà-vu of last year's delays.",
        "Follow up with the Tōkyō team about the für-Kunden translation.",
        "Risks: the vendor contract, the owner of the data migration, holidays.",
        "Draft the customer letter in the next week and send it for review."};
    const std::string shard = "docA";
    thread.set_id(ID::NewId(proto::id::THREAD, shard));
    document.set_id(ID::NewId(proto::id::DOCUMENT, shard));
    thread.set_document_id(document.id());
    thread.set_title("Planning notes");
    thread.set_sequence(1);
    thread.set_part_checksum(0x51ed270b27d3a8f1);
    document.set_thread_id(thread.id());
    document.set_title("Planning notes");
    document.set_sequence(1);
    document.set_part_checksum(0x2545f4914f6cdd1d);
    for (int i = 0; i < kDocumentSections; ++i) {
      Section& section = sections.emplace_back();
      section.set_id(ID::NewId(proto::id::SECTION, shard));
      section.set_thread_id(thread.id());
      section.set_document_id(document.id());
      section.set_position("a" + std::to_string(100000 + i));
      section.set_sequence(1 + i);
      section.set_part_checksum(static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15);
      section.set_merged_state(MergedState::NETWORK);
      section.mutable_parents()->add_ids(thread.id());
      section.mutable_content()->mutable_text()->set_text(kSentences[i % std::size(kSentences)]);
    }
  }

  Payload AsPayload() const {
    Payload payload;
    *payload.add_threads() = thread;
    *payload.add_documents() = document;
    for (const Section& section : sections) *payload.add_sections() = section;
    return payload;
  }
  const Section& typed_section() const { return sections[sections.size() / 2]; }

  Thread thread;
  Document document;
  std::vector<Section> sections;
};

// The bridge call `request_id` of the editor after `keys` key presses into the document's middle
// section: the section's text with what was typed so far, starting over each sentence.
std::string EditorCall(const TypedDocument& typed, int64_t keys, int32_t request_id) {
  static const std::string kTyped = "and the minutes of the planning call go here, typed live";
  proto::handlers::UpdateFromEditor_Request request;
  request.set_thread_id(typed.thread.id());
  request.set_document_id(typed.document.id());
  Section* section = request.mutable_document_data()->add_sections();
  section->set_id(typed.typed_section().id());
  section->set_sequence(typed.typed_section().sequence());  // The version the editor shows.
  section->mutable_content()->mutable_text()->set_text(
      typed.typed_section().content().text().text() + " " +
      kTyped.substr(0, static_cast<size_t>(keys) % (kTyped.size() + 1)));
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::CALL_HANDLER);
  message.set_request_id(request_id);
  message.mutable_call_handler()->set_handler(proto::handlers::UPDATE_FROM_EDITOR);
  std::string text;
  if (!request.SerializePartialToPbLiteString(
          message.mutable_call_handler()->mutable_request_pblite()) ||
      !message.SerializePartialToPbLiteString(&text)) {
    return "";
  }
  return text;
}

// One user's store in a directory of its own, with the application and one window over it, and
// the typed document stored. Removed with it.
class Window {
 public:
  Window(const std::string& user_id, const TypedDocument& typed)
      : directory_(std::filesystem::temp_directory_path() /
                   ("orva-keystroke-sync-" + ID::RandomHex128())) {
    std::filesystem::create_directories(directory_);
    ok_ = database_->Open(user_id, directory_.string(), settings::kProductionApiBaseUrl, false,
                          true, nullptr, nullptr);
    if (!ok_) return;
    Payload loaded;
    Changes indexed(Source::PARTIAL);
    ok_ = database_->InitializeObjects(&loaded) && database_->InitializeIndexes(loaded, &indexed);
    api_ = service_.NewClient(&delegate_);
    application_ =
        std::make_unique<Application>(api_.get(), database_.get(), &delegate_, "", false);
    bridge_ = std::make_unique<NativeBridge>(database_.get(), application_.get(), "session/1",
                                             "Linux", 1, &host_);
    bridge_->callbacks().ToJsMessage = [this](const std::string&, bool) {
      Lock lock(&mutex_);
      ++answers_;
      answered_at_ = SteadyClock::now();
      answered_.SignalAll();
    };
    Changes changes(Source::PARTIAL);
    ok_ = ok_ && database_->storage()->WritePayload(typed.AsPayload(), &changes);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (bridge_ != nullptr) bridge_->Dispose();
    bridge_.reset();
    application_.reset();
    api_.reset();
    database_.reset();  // Closes the store before its files go.
    std::filesystem::remove_all(directory_);
  }

  bool ok() const { return ok_; }

  // Writes the corpus page by page, as the first download does.
  bool WriteCorpus(const Corpus& corpus) {
    bool ok = true;
    for (const Payload& page : corpus.pages) {
      Changes changes(Source::PARTIAL);
      ok = database_->storage()->WritePayload(page, &changes) && ok;
    }
    return ok;
  }

  // Hands `message` to the window as its script would and waits for the answer; when it came.
  SteadyClock::time_point Call(const std::string& message) {
    int64_t before;
    {
      Lock lock(&mutex_);
      before = answers_;
    }
    bridge_->handleMessagePbLiteWithCode(message, proto::bridge::FromJs::CALL_HANDLER);
    Lock lock(&mutex_);
    while (answers_ == before) answered_.Wait();
    return answered_at_;
  }

  // Whether the typed section holds `text` now.
  bool Holds(const std::string& section_id, const std::string& text) {
    Section stored;
    return database_->storage()->Read(section_id, &stored, false) &&
           stored.content().text().text() == text;
  }

 private:
  const std::filesystem::path directory_;
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  testing::StandInService service_;
  NoDelegate delegate_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Application> application_;
  Host host_;
  std::unique_ptr<NativeBridge> bridge_;
  bool ok_ = false;

  Mutex mutex_;
  CondVar answered_{&mutex_};            // Signalled on every answer.
  int64_t answers_ = 0;                  // Guarded by mutex_.
  SteadyClock::time_point answered_at_;  // Of the last answer. Guarded by mutex_.
};

// The latencies of one side's calls, in microseconds.
struct Latencies {
  std::vector<double> typist;  // As the typist sees them (see the top of the file).
  std::vector<double> call;    // From when each call went out: the bridge and the store alone.
};

// Types into `window` at the typist's pace while `more(keys)` wants more after `keys` key presses
// sent, and adds each call's latencies. False when the last call's text is not what the store
// holds.
bool Type(const TypedDocument& typed, Window* window, const std::function<bool(int64_t)>& more,
          Latencies* latencies) {
  const SteadyClock::time_point start = SteadyClock::now();
  int64_t sent = 0;  // Key presses the calls so far carried.
  int32_t calls = 0;
  std::string call;
  while (more(sent)) {
    // The oldest key not yet sent. The call for it alone is built before it is due: the
    // script's work, not ours.
    const SteadyClock::time_point due = start + sent * kKeystrokeInterval;
    call = EditorCall(typed, sent + 1, ++calls);
    // A call on time counts from when it went out: how late this thread wakes is not the
    // store's doing.
    SteadyClock::time_point from = due;
    if (SteadyClock::now() < due) {
      std::this_thread::sleep_until(due);
      from = SteadyClock::now();
    }
    const int64_t pressed = (SteadyClock::now() - start) / kKeystrokeInterval + 1;
    if (pressed > sent + 1) call = EditorCall(typed, pressed, calls);
    const SteadyClock::time_point out = SteadyClock::now();
    const SteadyClock::time_point answered = window->Call(call);
    latencies->typist.push_back(std::chrono::duration<double, std::micro>(answered - from).count());
    latencies->call.push_back(std::chrono::duration<double, std::micro>(answered - out).count());
    sent = std::max(pressed, sent + 1);
  }
  if (calls == 0) return true;
  proto::bridge::FromJs last;
  proto::handlers::UpdateFromEditor_Request request;
  return last.ParsePartialFromPbLiteString(call) &&
         request.ParsePartialFromPbLiteString(last.call_handler().request_pblite()) &&
         window->Holds(typed.typed_section().id(),
                       request.document_data().sections(0).content().text().text());
}

// The nearest-rank percentile `p` (0..100) of `values`.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(p / 100 * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

// Types on a fresh store that already holds the corpus, with nothing else running. An error,
// or null.
const char* TypeQuietly(const Corpus& corpus, const TypedDocument& typed, Latencies* latencies) {
  Window window(corpus.user_id, typed);
  if (!window.ok() || !window.WriteCorpus(corpus)) return "quiet store";
  if (!Type(
          typed, &window, [](int64_t keys) { return keys < kQuietKeystrokes; }, latencies)) {
    return "quiet keystrokes";
  }
  return nullptr;
}

// Types on a fresh store while another thread writes the corpus into it, until that is done.
// Adds the corpus's writing time to `sync_ms`. An error, or null.
const char* TypeDuringSync(const Corpus& corpus, const TypedDocument& typed, Latencies* latencies,
                           double* sync_ms) {
  Window window(corpus.user_id, typed);
  if (!window.ok()) return "store";
  std::atomic<bool> written{false};
  bool written_ok = false;
  const SteadyClock::time_point start = SteadyClock::now();
  std::thread sync([&] {
    written_ok = window.WriteCorpus(corpus);
    written.store(true);
  });
  const bool typed_ok = Type(
      typed, &window, [&](int64_t) { return !written.load(); }, latencies);
  sync.join();
  *sync_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (!written_ok) return "corpus write";
  if (!typed_ok) return "keystrokes during the sync";
  return nullptr;
}

void BM_KeystrokeDuringSync(benchmark::State& state) {
  const Corpus corpus = MakeCorpus(1);
  const TypedDocument typed;
  Latencies quiet;
  Latencies during;
  double sync_ms = 0;
  for (auto _ : state) {
    const char* error = TypeQuietly(corpus, typed, &quiet);
    if (error == nullptr) error = TypeDuringSync(corpus, typed, &during, &sync_ms);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  const double quiet_p50 = Percentile(quiet.typist, 50);
  const double during_p99 = Percentile(during.typist, 99);
  state.counters["ratio"] = during_p99 / quiet_p50;
  state.counters["quiet_p50_us"] = quiet_p50;
  state.counters["quiet_p99_us"] = Percentile(quiet.typist, 99);
  state.counters["sync_p50_us"] = Percentile(during.typist, 50);
  state.counters["sync_p99_us"] = during_p99;
  state.counters["sync_max_us"] = Percentile(during.typist, 100);
  // For the record: the calls' own time during the sync, without the wait for the call before.
  state.counters["sync_call_p50_us"] = Percentile(during.call, 50);
  state.counters["sync_call_p99_us"] = Percentile(during.call, 99);
  state.counters["sync_calls"] = static_cast<double>(during.call.size());
  state.counters["sync_ms"] = sync_ms / static_cast<double>(state.iterations());
}

// Each round writes the corpus twice and types for a few seconds: a few rounds suffice.
BENCHMARK(BM_KeystrokeDuringSync)
    ->Name("keystroke_during_sync")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace syncer
