// send_message_growth: sending a chat message through the handler call of the interface into a
// thread of 50,000 messages, divided by the same into a thread of 50, both threads in one user's
// store: two stores of different sizes differ by more than their threads do. The threads are
// stored as the server sent them, the store is settled, and its in-memory indexes are built.
// Argument: the scale of both threads.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/chat_lines.h"
#include "bench/fixed_ids.h"
#include "bench/host_store.h"
#include "bench/ratio.h"
#include "bench/scratch.h"
#include "proto/handlers/messages.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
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

constexpr const char* kAuthors[] = {"user-ana", "user-bo", "user-chen", "user-dara"};

// One user's store on disk holding two chat threads as the server sent them, a small one and a
// large one, settled and opened again as at a start, with its indexes built.
class ChatStore {
 public:
  enum Which { kSmall, kLarge };

  ChatStore(int small_messages, int large_messages) : store_("send-message") {
    bench::FixedIds ids(20240612);
    // One fixed shard for both, so that the figure does not depend on where each thread's
    // message list falls among the store's other lists; like most ids, these sort before
    // "Message/reference/".
    const std::string shard = "Jx7A";
    ok_ = store_.ok();
    int64_t sequence = 0;
    for (Which which : {kSmall, kLarge}) {
      const int messages = which == kSmall ? small_messages : large_messages;
      Payload page;
      Thread* thread = page.add_threads();
      thread->set_id(ids.Next(proto::id::THREAD, shard));
      thread->set_title(which == kSmall ? "Lunch plans" : "Design review");
      thread->set_thread_class(proto::threads::ThreadEnum_Class_GROUP_CHAT);
      thread->set_sequence(++sequence);
      thread_ids_[which] = thread->id();
      for (int i = 0; i < messages; ++i) {
        Message* message = page.add_messages();
        message->set_id(ids.Next(proto::id::MESSAGE, shard));
        message->set_thread_id(thread->id());
        message->set_root_id(thread->id());
        message->set_author_id(kAuthors[i % std::size(kAuthors)]);
        message->set_text(bench::kChatLines[i % std::size(bench::kChatLines)]);
        message->set_created_usec(int64_t{1'700'000'000'000'000} + int64_t{i} * 60'000'000);
        message->set_sequence(++sequence);
        message->set_part_checksum(static_cast<uint64_t>(sequence) * 0x9e3779b97f4a7c15);
        if (page.messages_size() == kPageMessages || i + 1 == messages) {
          thread->set_inbox_position(message->created_usec());
          Changes changes(Source_Type_PARTIAL);
          ok_ = ok_ && store_.database()->storage()->WritePayload(page, &changes);
          page.clear_messages();
        }
      }
    }
    ok_ = ok_ && store_.SettleAndReopen();
  }
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  bool ok() const { return ok_; }

  // The new message's id, empty when the send failed.
  std::string Send(Which which, int n) {
    proto::handlers::SendMessage_Request request;
    request.mutable_message()->set_thread_id(thread_ids_[which]);
    request.mutable_message()->set_text(bench::kChatLines[n % std::size(bench::kChatLines)]);
    proto::handlers::SendMessage_Response sent;
    return store_.Call(proto::handlers::SEND_MESSAGE, request, &sent) ? sent.message_id() : "";
  }

  // Takes a sent message out of its thread, as its upload would have dated it among the others:
  // a thread holds a few unsent messages at most, not every one sent in the run.
  bool TakeBack(const std::string& message_id) {
    proto::handlers::DeleteMessage_Request request;
    request.set_message_id(message_id);
    return store_.Call(proto::handlers::DELETE_MESSAGE, request);
  }

 private:
  bench::HostStore store_;
  std::string thread_ids_[2];
  bool ok_ = false;
};

void BM_SendMessageGrowth(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  ChatStore store(scale * kSmallThreadMessages, scale * kLargeThreadMessages);
  if (!store.ok()) {
    state.SkipWithError("could not build the threads");
    return;
  }
  bench::RatioTimer timer;
  int sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i, ++sent) {
      // The two take turns at going first.
      std::string ours, theirs;
      for (bool large : {sent % 2 == 0, sent % 2 != 0}) {
        if (large) {
          ours = timer.Ours([&] { return store.Send(ChatStore::kLarge, sent); });
        } else {
          theirs = timer.Theirs([&] { return store.Send(ChatStore::kSmall, sent); });
        }
      }
      if (ours.empty() || theirs.empty() || !store.TakeBack(ours) || !store.TakeBack(theirs)) {
        state.SkipWithError("send");
      }
    }
    timer.EndRound();
  }
  timer.Report(state);
}

// Building the large thread takes seconds: it is built once, for a fixed number of rounds.
BENCHMARK(BM_SendMessageGrowth)
    ->Name("send_message_growth")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10);

}  // namespace
}  // namespace syncer
