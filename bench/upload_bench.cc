// save_answer_growth: merging the server's answer to an upload of 4,000 sections created on this
// device (each answered with its server id) divided by the same for 2,000.
// keystroke_growth: one edit of one section from the editor, through the handler call of the
// interface with position paths on, in a document of 5,000 sections divided by in a document
// of 50.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "proto/handlers/documents.pb.h"
#include "proto/handlers_enum.pb.h"
#include "proto/rollouts.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/base/id.h"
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

// A store over a leveldb database in a directory of its own, removed with it.
class Store {
 public:
  Store() : path_(std::filesystem::temp_directory_path() / ("orva-upload-" + ID::RandomHex128())) {
    db::Options options;
    options.set_create_if_missing(true);
    const leveldb::Status status = db::DB::Open(options, path_.string(), &db_);
    if (!status.ok()) LOG(ERROR) << "Cannot open " << path_.string() << ": " << status.ToString();
    checksum_ = std::make_unique<Checksum>(db_.get());
    Storage::Parts parts;
    parts.db = db_.get();
    parts.checksum = checksum_.get();
    parts.user_id = "bench-user";
    storage_ = std::make_unique<Storage>(parts);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    storage_.reset();
    checksum_.reset();
    db_.reset();
    std::filesystem::remove_all(path_);
  }
  Storage& storage() { return *storage_; }

 private:
  const std::filesystem::path path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Storage> storage_;
};

struct Document {
  std::string shard = ID::EncodeShard(ID::RandomShardValue()) + "A";
  std::string thread_id = ID::NewId(proto::id::THREAD, shard);
  std::string document_id = ID::NewId(proto::id::DOCUMENT, shard);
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
    Document document;
    Changes changes(Source::LOCAL);
    std::vector<Section> sections;
    for (int i = 0; i < count; ++i) {
      sections.push_back(TextSection(document, ID::NewTempId(proto::id::SECTION), i));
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
      answer->set_id(ID::NewId(proto::id::SECTION, document.shard));
      answer->set_temp_id(sent.id());
      answer->set_sequence(++server_sequence);
      answer->set_part_checksum(static_cast<uint64_t>(server_sequence) * 0x9e3779b97f4a7c15);
    }
  }
  bool Merge() {
    Changes changes(Source::SAVE_PAYLOADS);
    return store.storage().SavePayloads(request, response, &changes);
  }
  Store store;
  Payload request;
  Payload response;
};

void BM_SaveAnswerGrowth(benchmark::State& state) {
  bench::RatioTimer timer;
  for (auto _ : state) {
    ClaimedUpload large(2 * kAnswerSections);
    ClaimedUpload small(kAnswerSections);
    if (!timer.Ours([&] { return large.Merge(); })) state.SkipWithError("merge");
    if (!timer.Theirs([&] { return small.Merge(); })) state.SkipWithError("merge");
  }
  timer.Report(state);
}

// A document of `count` sections as the server sent it, in a user's store on disk, and the
// editor typing into one of them through the handler call of the interface.
class TypedDocument {
 public:
  explicit TypedDocument(int count)
      : directory_(std::filesystem::temp_directory_path() / ("orva-type-" + ID::RandomHex128())) {
    std::filesystem::create_directories(directory_);
    ok_ = database_.Open("bench-user", directory_.string(), settings::kProductionApiBaseUrl, false,
                         true, nullptr, nullptr);
    Payload loaded;
    Changes indexed(Source::PARTIAL);
    ok_ = ok_ && database_.InitializeObjects(&loaded) &&
          database_.InitializeIndexes(loaded, &indexed);
    proto::rollouts::RolloutState rollouts;
    rollouts.set_syncer_position_path_update(true);
    Changes rollout_changes(Source::PARTIAL);
    database_.preferences()->SetRolloutState(rollouts, &rollout_changes);

    Payload payload;
    std::vector<std::string> section_ids;
    for (int i = 0; i < count; ++i) {
      Section* section = payload.add_sections();
      *section = TextSection(document_, ID::NewId(proto::id::SECTION, document_.shard), i);
      section->set_sequence(i + 1);
      section->set_part_checksum(static_cast<uint64_t>(i + 1) * 0x9e3779b97f4a7c15);
      section->set_merged_state(MergedState::NETWORK);
      section_ids.push_back(section->id());
    }
    Changes changes(Source::PARTIAL);
    ok_ = ok_ && database_.storage()->WritePayload(payload, &changes);
    edited_id_ = section_ids[section_ids.size() / 2];
    handlers_ = std::make_unique<Handlers>(&database_, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  TypedDocument(const TypedDocument&) = delete;
  TypedDocument& operator=(const TypedDocument&) = delete;
  ~TypedDocument() {
    handlers_.reset();
    std::filesystem::remove_all(directory_);
  }

  bool ok() const { return ok_; }

  bool Type(int keystroke) {
    proto::handlers::UpdateFromEditor_Request request;
    request.set_thread_id(document_.thread_id);
    request.set_document_id(document_.document_id);
    Section* section = request.mutable_document_data()->add_sections();
    section->set_id(edited_id_);
    section->mutable_content()->mutable_text()->set_text("Typed " + std::to_string(keystroke));
    std::string text;
    if (!request.SerializePartialToPbLiteString(&text)) return false;
    Changes changes(Source::LOCAL);
    std::string response;
    return handlers_->Call(proto::handlers::UPDATE_FROM_EDITOR, text, &response, &changes, true);
  }

 private:
  const std::filesystem::path directory_;
  Database database_;
  std::unique_ptr<Handlers> handlers_;
  Document document_;
  std::string edited_id_;
  bool ok_ = false;
};

void BM_KeystrokeGrowth(benchmark::State& state) {
  TypedDocument large(100 * kDocumentSections);
  TypedDocument small(kDocumentSections);
  if (!large.ok() || !small.ok()) {
    state.SkipWithError("could not build the documents");
    return;
  }
  bench::RatioTimer timer;
  int keystroke = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKeystrokes; ++i, ++keystroke) {
      if (!timer.Ours([&] { return large.Type(keystroke); })) state.SkipWithError("edit");
      if (!timer.Theirs([&] { return small.Type(keystroke); })) state.SkipWithError("edit");
    }
  }
  timer.Report(state);
}

BENCHMARK(BM_SaveAnswerGrowth)
    ->Name("save_answer_growth")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_KeystrokeGrowth)->Name("keystroke_growth")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace syncer
