// A user typing into a document through a window while a first download is written: the
// document, the window over a fresh store, and the typist. keystroke_during_sync times the
// keystrokes; first_sync_while_typing times the download.
//
// The typist presses a key every half millisecond; the editor sends the typed section to the
// window bridge as a one-section update, one call at a time, from one thread. A key pressed while
// a call is still unanswered goes out with the next call, which starts as soon as the answer
// comes and carries every key pressed since, as the editor sends the section's whole text.
//
// Thread safety: a Window takes one typist thread and one writer thread at a time; the rest is
// for one thread.
#ifndef BENCH_TYPIST_H_
#define BENCH_TYPIST_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/first_sync_corpus.h"
#include "desktop/native_bridge.h"
#include "platform/mutex.h"
#include "proto/syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/net/api.h"
#include "syncer/app/net/delegate.h"
#include "syncer/core/database/database.h"
#include "testing/stand_in_service.h"

namespace bench {

using SteadyClock = std::chrono::steady_clock;

// A fast typist: one keystroke every half millisecond.
constexpr SteadyClock::duration kKeystrokeInterval = std::chrono::microseconds(500);

// The document the user types into, as the service sent it: the thread, its document and
// sections of mixed text, the same in every run.
struct TypedDocument {
  TypedDocument();

  syncer::Payload AsPayload() const;
  const syncer::Section& typed_section() const { return sections[sections.size() / 2]; }

  syncer::Thread thread;
  syncer::Document document;
  std::vector<syncer::Section> sections;
};

// One user's store in a directory of its own, with the application and one window over it, and
// the typed document stored. Removed with it.
class Window {
 public:
  Window(const std::string& user_id, const TypedDocument& typed);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  bool ok() const { return ok_; }
  const syncer::Database& database() const { return *database_; }

  // Writes the corpus page by page, as the first download does.
  bool WriteCorpus(const syncer::Corpus& corpus);

  // Hands `message` to the window as its script would and waits for the answer; when it came.
  SteadyClock::time_point Call(const std::string& message);

  // Whether the typed section holds `text` now.
  bool Holds(const std::string& section_id, const std::string& text);

 private:
  class NoDelegate final : public syncer::Delegate {
   public:
    void ApplyChanges(const syncer::Changes& changes) override {}
    void ClientShouldSignOut(proto::api::SignOutReason_Code reason) override {}
  };

  const std::filesystem::path directory_;
  std::unique_ptr<syncer::Database> database_ = std::make_unique<syncer::Database>();
  syncer::testing::StandInService service_;
  NoDelegate delegate_;
  std::unique_ptr<syncer::API> api_;
  std::unique_ptr<syncer::Application> application_;
  syncer::Host host_;
  std::unique_ptr<syncer::NativeBridge> bridge_;
  bool ok_ = false;

  syncer::Mutex mutex_;
  syncer::CondVar answered_{&mutex_};    // Signalled on every answer.
  int64_t answers_ = 0;                  // Guarded by mutex_.
  SteadyClock::time_point answered_at_;  // Of the last answer. Guarded by mutex_.
};

// The latencies of a typist's calls, in microseconds.
struct Latencies {
  // From when the oldest key a call carries was pressed (was due) to the window's answer: a key
  // held up behind a slow call counts the time it waited too, as the typist sees it, and a
  // backlog that the editor never builds is not counted. A call that goes out on time counts
  // from when it went out, so that the typist thread's own wake-up delay is left out.
  std::vector<double> typist;
  std::vector<double> call;  // From when each call went out: the bridge and the store alone.
};

// Types into `window` at the typist's pace while `more(keys)` wants more after `keys` key presses
// sent, and adds each call's latencies. False when the last call's text is not what the store
// holds.
bool TypeWhile(const TypedDocument& typed, Window* window, const std::function<bool(int64_t)>& more,
               Latencies* latencies);

// The nearest-rank percentile `p` (0..100) of `values`.
double Percentile(std::vector<double> values, double p);

}  // namespace bench

#endif  // BENCH_TYPIST_H_
