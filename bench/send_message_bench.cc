// send_message_growth: sending a chat message through the handler call of the interface into a
// thread of 50,000 messages, divided by the same into a thread of 50. The threads are stored as
// the server sent them, in a user's store on disk with its in-memory indexes built.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/id.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/database/database.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

constexpr int kSmallThreadMessages = 50;
constexpr int kLargeThreadMessages = 50'000;
// Messages stored per write while the thread is built: a page as the server sends it.
constexpr int kPageMessages = 1'000;
// Sends timed per thread in one round; one alone is too short to time well.
constexpr int kSends = 100;

constexpr const char* kTexts[] = {
    "Can we move the design review to Thursday afternoon?",
    "Sure, 3pm works for me.",
    "I've updated the budget spreadsheet with the Q3 numbers 📊",
    "ok",
    "Who's taking notes today? I can do it if nobody else wants to.",
    "Link to the draft: see the doc pinned in this thread",
    "Thanks! Looks good, just two small comments on section 4.",
};
constexpr const char* kAuthors[] = {"user-ana", "user-bo", "user-chen", "user-dara"};

// A chat thread of `messages` messages as the server sent them, in a store of its own on disk.
class ChatThread {
 public:
  explicit ChatThread(int messages)
      : directory_(std::filesystem::temp_directory_path() / ("orva-send-" + ID::RandomHex128())) {
    std::filesystem::create_directories(directory_);
    ok_ = database_.Open("bench-user", directory_.string(), settings::kProductionApiBaseUrl, false,
                         true, nullptr, nullptr);
    Payload loaded;
    Changes indexed(Source_Type_PARTIAL);
    ok_ = ok_ && database_.InitializeObjects(&loaded) &&
          database_.InitializeIndexes(loaded, &indexed);

    // A fixed shard, so that the figure does not depend on where the thread's message list falls
    // among the store's other lists; like most ids, this one sorts before "Message/reference/".
    const std::string shard = "Jx7A";
    Payload page;
    Thread* thread = page.add_threads();
    thread->set_id(ID::NewId(proto::id::THREAD, shard));
    thread->set_title("Design review");
    thread->set_sequence(1);
    thread_id_ = thread->id();
    int64_t sequence = 1;
    for (int i = 0; i < messages; ++i) {
      Message* message = page.add_messages();
      message->set_id(ID::NewId(proto::id::MESSAGE, shard));
      message->set_thread_id(thread_id_);
      message->set_root_id(thread_id_);
      message->set_author_id(kAuthors[i % std::size(kAuthors)]);
      message->set_text(kTexts[i % std::size(kTexts)]);
      message->set_created_usec(int64_t{1'700'000'000'000'000} + int64_t{i} * 60'000'000);
      message->set_sequence(++sequence);
      message->set_part_checksum(static_cast<uint64_t>(sequence) * 0x9e3779b97f4a7c15);
      if (page.messages_size() == kPageMessages || i + 1 == messages) {
        thread->set_inbox_position(message->created_usec());
        Changes changes(Source_Type_PARTIAL);
        ok_ = ok_ && database_.storage()->WritePayload(page, &changes);
        page.clear_messages();
      }
    }
    handlers_ = std::make_unique<Handlers>(&database_, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ChatThread(const ChatThread&) = delete;
  ChatThread& operator=(const ChatThread&) = delete;
  ~ChatThread() {
    handlers_.reset();
    std::filesystem::remove_all(directory_);
  }

  bool ok() const { return ok_; }

  // The new message's id, empty when the send failed.
  std::string Send(int n) {
    proto::handlers::SendMessage_Request request;
    request.mutable_message()->set_thread_id(thread_id_);
    request.mutable_message()->set_text(kTexts[n % std::size(kTexts)]);
    std::string text;
    if (!request.SerializePartialToPbLiteString(&text)) return "";
    Changes changes(Source_Type_LOCAL);
    std::string response;
    if (!handlers_->Call(proto::handlers::SEND_MESSAGE, text, &response, &changes, true)) return "";
    proto::handlers::SendMessage_Response sent;
    return sent.ParsePartialFromPbLiteString(response) ? sent.message_id() : "";
  }

  // Takes a sent message out of the thread, as its upload would have dated it among the others:
  // a thread holds a few unsent messages at most, not every one sent in the run.
  bool TakeBack(const std::string& message_id) {
    proto::handlers::DeleteMessage_Request request;
    request.set_message_id(message_id);
    std::string text;
    if (!request.SerializePartialToPbLiteString(&text)) return false;
    Changes changes(Source_Type_LOCAL);
    std::string response;
    return handlers_->Call(proto::handlers::DELETE_MESSAGE, text, &response, &changes, true);
  }

 private:
  const std::filesystem::path directory_;
  Database database_;
  std::unique_ptr<Handlers> handlers_;
  std::string thread_id_;
  bool ok_ = false;
};

void BM_SendMessageGrowth(benchmark::State& state) {
  ChatThread large(kLargeThreadMessages);
  ChatThread small(kSmallThreadMessages);
  if (!large.ok() || !small.ok()) {
    state.SkipWithError("could not build the threads");
    return;
  }
  bench::RatioTimer timer;
  int sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i, ++sent) {
      const std::string ours = timer.Ours([&] { return large.Send(sent); });
      const std::string theirs = timer.Theirs([&] { return small.Send(sent); });
      if (ours.empty() || theirs.empty() || !large.TakeBack(ours) || !small.TakeBack(theirs)) {
        state.SkipWithError("send");
      }
    }
  }
  timer.Report(state);
}

BENCHMARK(BM_SendMessageGrowth)->Name("send_message_growth")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace syncer
