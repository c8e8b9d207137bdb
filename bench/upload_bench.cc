// save_answer_growth: merging the server's answer to an upload of 4,000 sections created on this
// device (each answered with its server id) divided by the same for 2,000, each in a fresh store
// settled after the claim.
// keystroke_growth: one edit of one section from the editor, through the handler call of the
// interface with position paths on, in a document of 5,000 sections divided by in a document
// of 50, each in a user's store of its own, settled and opened again as at a start.
// Argument: the scale of both sizes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/fixed_ids.h"
#include "bench/host_store.h"
#include "bench/ratio.h"
#include "bench/scratch.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/log.h"
#include "syncer/core/base/settings.h"
#include "syncer/core/checksum/checksum.h"
#include "syncer/core/database/database.h"
#include "syncer/core/database/preferences.h"
#include "syncer/core/db/db.h"
#include "syncer/core/records/changes.h"
#include "syncer/core/store/storage.h"

namespace syncer {
namespace {

constexpr int kAnswerSections = 2'000;
constexpr int kDocumentSections = 50;
// Keystrokes timed per store in one round; one alone is too short to time well.
constexpr int kKeystrokes = 200;

// A store over a leveldb database in a fresh folder, opened with the user's store's options.
class Store {
 public:
  Store() : folder_("save-answer") { Open(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() { Close(); }

  Storage& storage() { return *storage_; }

  // Closes the store, settles it and opens it again: what its writes so far left in leveldb's
  // memory and level 0 is not compacted while it is timed.
  bool Settle() {
    Close();
    const bool settled = bench::SettleStore(folder_.path());
    return Open() && settled;
  }

 private:
  bool Open() {
    const leveldb::Status status = db::DB::Open(bench::StoreOptions(), folder_.path(), &db_);
    if (!status.ok()) {
      LOG(ERROR) << "Cannot open " << folder_.path() << ": " << status.ToString();
      return false;
    }
    checksum_ = std::make_unique<Checksum>(db_.get());
    Storage::Parts parts;
    parts.db = db_.get();
    parts.checksum = checksum_.get();
    parts.user_id = "bench-user";
    storage_ = std::make_unique<Storage>(parts);
    return true;
  }
  void Close() {
    storage_.reset();
    checksum_.reset();
    db_.reset();
  }

  // Declared first, so that the store is closed before its folder goes.
  bench::ScratchDir folder_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Storage> storage_;
};

// A document's ids, fixed by `ids`.
struct Document {
  explicit Document(bench::FixedIds* ids)
      : shard(ids->Shard()),
        thread_id(ids->Next(proto::id::THREAD, shard)),
        document_id(ids->Next(proto::id::DOCUMENT, shard)) {}
  std::string shard;
  std::string thread_id;
  std::string document_id;
};

Section TextSection(const Document& document, const std::string& id, int index) {
  Section section;
  section.set_id(id);
  section.set_thread_id(document.thread_id);
  section.set_document_id(document.document_id);
  section.set_position("a" + std::to_string(100000 + index));
  section.mutable_content()->mutable_text()->set_text("Paragraph " + std::to_string(index) +
                                                      " of the quarterly planning notes");
  return section;
}

// A store holding `count` sections written on this device and claimed for upload, with the
// request and the server's answer to it.
struct ClaimedUpload {
  explicit ClaimedUpload(int count) {
    bench::FixedIds ids(20240613);
    Document document(&ids);
    Changes changes(Source::LOCAL);
    std::vector<Section> sections;
    for (int i = 0; i < count; ++i) {
      sections.push_back(TextSection(document, ids.NextTemp(proto::id::SECTION), i));
      sections.back().add_dirty(Section::kContentFieldNumber);
      sections.back().add_dirty(Section::kPositionFieldNumber);
    }
    std::vector<const google::protobuf::Message*> messages;
    for (const Section& section : sections) messages.push_back(&section);
    if (!store.storage().Write(messages, &changes)) LOG(ERROR) << "Cannot write the sections";
    std::string client_id;
    int64_t sequence = 0;
    if (!store.storage().ClaimDirtyObjects(&request, &client_id, &sequence, &changes)) {
      LOG(ERROR) << "Nothing claimed";
    }
    int64_t server_sequence = 0;
    for (const Section& sent : request.sections()) {
      Section* answer = response.add_sections();
      *answer = sent;
      answer->clear_dirty();
      answer->clear_pending();
      answer->set_id(ids.Next(proto::id::SECTION, document.shard));
      answer->set_temp_id(sent.id());
      answer->set_sequence(++server_sequence);
      answer->set_part_checksum(static_cast<uint64_t>(server_sequence) * 0x9e3779b97f4a7c15);
    }
    // The claim is stored, so the answer merges as well into the store opened again.
    ok = request.sections_size() == count && store.Settle();
  }
  bool Merge() {
    Changes changes(Source::SAVE_PAYLOADS);
    return store.storage().SavePayloads(request, response, &changes);
  }
  Store store;
  Payload request;
  Payload response;
  bool ok = false;
};

void BM_SaveAnswerGrowth(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0)) * kAnswerSections;
  bench::RatioTimer timer;
  for (auto _ : state) {
    // One store at a time, each fresh: ours, theirs, ours, theirs...
    for (bool large : {true, false}) {
      ClaimedUpload upload(large ? 2 * sections : sections);
      const auto merge = [&] { return upload.Merge(); };
      if (!upload.ok) state.SkipWithError("claiming the upload");
      if (!(large ? timer.Ours(merge) : timer.Theirs(merge))) state.SkipWithError("merge");
    }
    timer.EndRound();
  }
  timer.Report(state);
}

// A document of `count` sections as the server sent it, in a user's store on disk, and the
// editor typing into one of them through the handler call of the interface.
class TypedDocument {
 public:
  explicit TypedDocument(int count) : store_("keystroke"), ids_(20240614), document_(&ids_) {
    ok_ = store_.ok();
    proto::rollouts::RolloutState rollouts;
    rollouts.set_syncer_position_path_update(true);
    Changes rollout_changes(Source::PARTIAL);
    store_.database()->preferences()->SetRolloutState(rollouts, &rollout_changes);

    Payload payload;
    std::vector<std::string> section_ids;
    for (int i = 0; i < count; ++i) {
      Section* section = payload.add_sections();
      *section = TextSection(document_, ids_.Next(proto::id::SECTION, document_.shard), i);
      section->set_sequence(i + 1);
      section->set_part_checksum(static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15);
      section->set_merged_state(MergedState::NETWORK);
      section_ids.push_back(section->id());
    }
    Changes changes(Source::PARTIAL);
    ok_ = ok_ && store_.database()->storage()->WritePayload(payload, &changes);
    edited_id_ = section_ids[section_ids.size() / 2];
    // Settled and opened again: no compaction left over from the build runs while it is timed.
    ok_ = ok_ && store_.SettleAndReopen();
  }
  TypedDocument(const TypedDocument&) = delete;
  TypedDocument& operator=(const TypedDocument&) = delete;

  bool ok() const { return ok_; }

  bool Type(int keystroke) {
    proto::handlers::UpdateFromEditor_Request request;
    request.set_thread_id(document_.thread_id);
    request.set_document_id(document_.document_id);
    Section* section = request.mutable_document_data()->add_sections();
    section->set_id(edited_id_);
    section->mutable_content()->mutable_text()->set_text("Typed " + std::to_string(keystroke));
    return store_.Call(proto::handlers::UPDATE_FROM_EDITOR, request);
  }

 private:
  // Declared before the document, whose ids it hands out.
  bench::HostStore store_;
  bench::FixedIds ids_;
  Document document_;
  std::string edited_id_;
  bool ok_ = false;
};

void BM_KeystrokeGrowth(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0)) * kDocumentSections;
  TypedDocument large(100 * sections);
  TypedDocument small(sections);
  if (!large.ok() || !small.ok()) {
    state.SkipWithError("could not build the documents");
    return;
  }
  bench::RatioTimer timer;
  int keystroke = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKeystrokes; ++i, ++keystroke) {
      // The two take turns at going first.
      for (bool in_large : {keystroke % 2 == 0, keystroke % 2 != 0}) {
        const auto type = [&] { return (in_large ? large : small).Type(keystroke); };
        if (!(in_large ? timer.Ours(type) : timer.Theirs(type))) state.SkipWithError("edit");
      }
    }
    timer.EndRound();
  }
  timer.Report(state);
}

// A merge at scale 1 takes a tenth of a second: six rounds, each on fresh stores.
BENCHMARK(BM_SaveAnswerGrowth)
    ->Name("save_answer_growth")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(6);
// The documents take seconds to build: they are built once, for a fixed number of rounds.
BENCHMARK(BM_KeystrokeGrowth)
    ->Name("keystroke_growth")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(20);

}  // namespace
}  // namespace syncer
