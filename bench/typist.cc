/*
 * Builds a document, opens a window over a temporary store that holds it, and sends timed edits
 * through the window's bridge. Each edit is a serialized handler request with the section's whole
 * text, so one late call can stand for several key presses and the last call alone tells what the
 * store must hold at the end. TypeWhile sets the pace and blocks in Window::Call until the
 * bridge's callback raises a counter under the window's mutex.
 */
#include "bench/typist.h"

#include <algorithm>
#include <string>
#include <thread>

#include "proto/bridge.pb.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers_enum.pb.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"

namespace bench {

using syncer::Application;
using syncer::Changes;
using syncer::Corpus;
namespace ID = syncer::ID;
using syncer::Lock;
using syncer::MergedState;
using syncer::NativeBridge;
using syncer::Payload;
using syncer::Section;
using syncer::Source;
namespace settings = syncer::settings;

namespace {

// The typed document: a few pages of notes, long enough that a keystroke is not a trivial write.
constexpr int kDocumentSections = 200;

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
  // The modulus is one more than the sentence's 56 characters, so the full sentence appears before
  // the text starts over: 3 keys add "and", 56 add all of it, 57 add nothing and 58 add "a".
  section->mutable_content()->mutable_text()->set_text(
      typed.typed_section().content().text().text() + " " +
      kTyped.substr(0, static_cast<size_t>(keys) % (kTyped.size() + 1)));
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::CALL_HANDLER);
  message.set_request_id(request_id);
  message.mutable_call_handler()->set_handler(proto::handlers::UPDATE_FROM_EDITOR);
  std::string text;
  // The request travels as a string inside the bridge message, so it has to be serialized first;
  // if that fails, the outer message is not written.
  if (!request.SerializePartialToPbLiteString(
          message.mutable_call_handler()->mutable_request_pblite()) ||
      !message.SerializePartialToPbLiteString(&text)) {
    return "";
  }
  return text;
}

}  // namespace

TypedDocument::TypedDocument() {
  static const char* const kSentences[] = {
      "Agenda for the quarterly review: budget, hiring and the launch plan.",
      "Naïve estimates missed the déjà-vu of last year's delays.",
      "Follow up with the Tōkyō team about the für-Kunden translation.",
      "Risks: the vendor contract, the owner of the data migration, holidays.",
      "Draft the customer letter in the next week and send it for review."};
  const std::string shard = "docA";
  // Thread and document refer to each other, so both ids are made before either link is set.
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
    // Six digits at every index keep string order equal to section order, from a100000 to a100199.
    section.set_position("a" + std::to_string(100000 + i));
    section.set_sequence(1 + i);
    // The unsigned product wraps instead of overflowing, and the odd factor keeps the values
    // distinct between sections.
    section.set_part_checksum(static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15);
    section.set_merged_state(MergedState::NETWORK);
    section.mutable_parents()->add_ids(thread.id());
    section.mutable_content()->mutable_text()->set_text(kSentences[i % std::size(kSentences)]);
  }
}

Payload TypedDocument::AsPayload() const {
  Payload payload;
  *payload.add_threads() = thread;
  *payload.add_documents() = document;
  for (const Section& section : sections) *payload.add_sections() = section;
  return payload;
}

Window::Window(const std::string& user_id, const TypedDocument& typed)
    : directory_(std::filesystem::temp_directory_path() /
                 ("orva-bench-window-" + ID::RandomHex128())) {
  std::filesystem::create_directories(directory_);
  ok_ = database_->Open(user_id, directory_.string(), settings::kProductionApiBaseUrl, false, true,
                        nullptr, nullptr);
  // The application and the bridge do not exist after this return, so callers check ok() before
  // Call, and the destructor tests bridge_ for null.
  if (!ok_) return;
  Payload loaded;
  Changes indexed(Source::PARTIAL);
  ok_ = database_->InitializeObjects(&loaded) && database_->InitializeIndexes(loaded, &indexed);
  api_ = service_.NewClient(&delegate_);
  application_ = std::make_unique<Application>(api_.get(), database_.get(), &delegate_, "", false);
  bridge_ = std::make_unique<NativeBridge>(database_.get(), application_.get(), "session/1",
                                           "Linux", 1, &host_);
  // Each message from the bridge counts as an answer, whatever it says. Count and time change
  // under one lock, so a waiter that sees the new count reads the time that belongs to it.
  bridge_->callbacks().ToJsMessage = [this](const std::string&, bool) {
    Lock lock(&mutex_);
    ++answers_;
    answered_at_ = SteadyClock::now();
    answered_.SignalAll();
  };
  Changes changes(Source::PARTIAL);
  ok_ = ok_ && database_->storage()->WritePayload(typed.AsPayload(), &changes);
}

Window::~Window() {
  // Teardown runs from the users to what they point at: the bridge holds raw pointers to the
  // application and the database, the application to the API client. Doing it here also keeps
  // mutex_ alive while the bridge goes; left to member order, mutex_ would be destroyed first,
  // though the callback locks it.
  if (bridge_ != nullptr) bridge_->Dispose();
  bridge_.reset();
  application_.reset();
  api_.reset();
  database_.reset();  // Closes the store before its files go.
  std::filesystem::remove_all(directory_);
}

bool Window::WriteCorpus(const Corpus& corpus) {
  bool ok = true;
  for (const Payload& page : corpus.pages) {
    Changes changes(Source::PARTIAL);
    // The write stands before the && so that later pages are still written after one fails.
    ok = database_->storage()->WritePayload(page, &changes) && ok;
  }
  return ok;
}

SteadyClock::time_point Window::Call(const std::string& message) {
  int64_t before;
  {
    Lock lock(&mutex_);
    before = answers_;
  }
  // The mutex is free here because the callback takes it. An answer that comes before the wait
  // below has already changed the count, so the loop ends without needing the signal.
  bridge_->handleMessagePbLiteWithCode(message, proto::bridge::FromJs::CALL_HANDLER);
  Lock lock(&mutex_);
  while (answers_ == before) answered_.Wait();
  return answered_at_;
}

bool Window::Holds(const std::string& section_id, const std::string& text) {
  Section stored;
  return database_->storage()->Read(section_id, &stored, false) &&
         stored.content().text().text() == text;
}

bool TypeWhile(const TypedDocument& typed, Window* window, const std::function<bool(int64_t)>& more,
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
    // Key k, counted from 0, is due k intervals after the start, hence the + 1. With 10 keys sent
    // and the last answer at 7.2 ms, 7.2 / 0.5 truncates to 14, so 15 keys are pressed: this call
    // carries five new ones and its typist latency runs from 5 ms, when the oldest was due.
    const int64_t pressed = (SteadyClock::now() - start) / kKeystrokeInterval + 1;
    // The rebuilt call replaces one that never went out, so it keeps the same request id.
    if (pressed > sent + 1) call = EditorCall(typed, pressed, calls);
    const SteadyClock::time_point out = SteadyClock::now();
    const SteadyClock::time_point answered = window->Call(call);
    latencies->typist.push_back(std::chrono::duration<double, std::micro>(answered - from).count());
    latencies->call.push_back(std::chrono::duration<double, std::micro>(answered - out).count());
    sent = std::max(pressed, sent + 1);
  }
  if (calls == 0) return true;
  // The expected text is decoded from the last call itself, so it matches whatever number of keys
  // that call carried. sections(0) is reached only if both parses succeed.
  proto::bridge::FromJs last;
  proto::handlers::UpdateFromEditor_Request request;
  return last.ParsePartialFromPbLiteString(call) &&
         request.ParsePartialFromPbLiteString(last.call_handler().request_pblite()) &&
         window->Holds(typed.typed_section().id(),
                       request.document_data().sections(0).content().text().text());
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is a zero-based index, rounded down: for 10 values, p = 50 gives index 5, the sixth
  // smallest, and p = 100 gives 10, which the min below brings back to 9.
  const auto rank = static_cast<size_t>(p / 100 * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

}  // namespace bench
