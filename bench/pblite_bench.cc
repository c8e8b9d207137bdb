// pblite_write and pblite_read: the PbLite codec against protobuf's JSON printer and parser on a
// payload of 5,000 sections as a large document's load sends them. Each reports `ratio`, the time
// of the codec divided by the time of protobuf's JSON, both timed in the same iterations.
// Argument: the scale of the payload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "bench/ratio.h"
#include "proto/syncer.pb.h"

namespace {

constexpr int kSections = 5000;

class PayloadMaker {
 public:
  syncer::Payload Make(int sections) {
    const std::string thread_id = Id();
    const std::string document_id = Id();
    constexpr int kAuthors = 12;
    std::vector<std::string> authors;
    authors.reserve(kAuthors);
    for (int i = 0; i < kAuthors; ++i) authors.push_back(Id());
    syncer::Payload payload;
    for (int i = 0; i < sections; ++i) {
      syncer::Section* section = payload.add_sections();
      section->set_id(Id());
      section->set_sequence(1700000000000 + int64_t{i} * 7);
      section->set_deleted(Uniform(0, 50) == 0);
      section->set_thread_id(thread_id);
      section->set_document_id(document_id);
      section->set_root_id(thread_id);
      section->set_part_checksum(random_());
      section->set_position(OrderKey());
      section->set_type(
          Pick<proto::section::Section_Type>(proto::section::Section_Type_descriptor(), 3));
      section->set_style(
          Pick<proto::section::Section_Style>(proto::section::Section_Style_descriptor(), 6));
      section->set_created_usec(1690000000000000 + static_cast<int64_t>(i) * 1234567);
      section->set_updated_usec(section->created_usec() + Uniform(0, 100000000));
      section->set_author_id(authors[Uniform(0, authors.size() - 1)]);
      for (int k = Uniform(1, 2); k > 0; --k) {
        section->add_edited_by_user_ids(authors[Uniform(0, authors.size() - 1)]);
      }
      section->mutable_content()->mutable_text()->set_text(Sentence());
      section->mutable_parents()->add_ids(thread_id);
      if (Uniform(0, 3) == 0) section->mutable_attributes()->set_indentation(Uniform(1, 3));
      section->set_source(syncer::Source::CHECKSUM);
    }
    return payload;
  }

 private:
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // The service's ids: three letters, a digit, seven letters and digits ("AbcA2xyz123").
  std::string Id() {
    static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string id;
    for (int i = 0; i < 11; ++i) id += kAlnum[Uniform(0, sizeof(kAlnum) - 2)];
    return id;
  }

  std::string OrderKey() {
    std::string key;
    for (int i = Uniform(3, 9); i > 0; --i) key += static_cast<char>('a' + Uniform(0, 25));
    return key;
  }

  // One of the first values of an enum, the common ones.
  template <typename Enum>
  Enum Pick(const google::protobuf::EnumDescriptor* descriptor, int first_values) {
    const int count = std::min(descriptor->value_count(), first_values);
    return static_cast<Enum>(descriptor->value(Uniform(0, count - 1))->number());
  }

  // Prose with some accents, other scripts, an emoji, quotes, numbers and the odd tab.
  std::string Sentence() {
    static const char* const kWords[] = {
        "the",    "quarterly", "plan",   "review",  "café", "déjà",      "vu",
        "naïve",  "Zürich",    "budget", "2024",    "42",   "team",      "launch",
        "notes",  "東京",      "会議",   "Привет",  "😀",    "\"draft\"", "owner:",
        "follow", "up",        "with",   "design",  "and",  "a",         "to-do",
        "list",   "for",       "Q3",     "metrics", "—",    "3.5%",      "https://x.io/a"};
    std::string text;
    for (int i = Uniform(4, 40); i > 0; --i) {
      if (!text.empty()) text += Uniform(0, 30) == 0 ? "\t" : " ";
      text += kWords[Uniform(0, std::size(kWords) - 1)];
    }
    return text;
  }

  std::mt19937_64 random_{7};
};

// The payload of 5,000 sections a scale and its two texts, built once for both benchmarks.
struct Fixture {
  explicit Fixture(int scale) : payload(PayloadMaker().Make(kSections * scale)) {
    ok = payload.SerializePartialToPbLiteString(&pblite) &&
         google::protobuf::util::MessageToJsonString(payload, &json).ok();
  }
  bool ok = false;
  syncer::Payload payload;
  std::string pblite;
  std::string json;
};

const Fixture& FixtureOf(int scale) {
  static auto* const fixtures = new std::map<int, Fixture>();
  return fixtures->try_emplace(scale, scale).first->second;
}

// Times `ours` against `theirs` in each iteration, each writing into a fresh `Out`, and reports
// their ratio. A step that fails ends the run with its `failure` text, and false.
template <typename Out, typename Ours, typename Theirs>
bool RunAgainstJson(benchmark::State& state, const Fixture& fixture, Ours ours,
                    const char* ours_failure, Theirs theirs, const char* theirs_failure) {
  if (!fixture.ok) {
    state.SkipWithError("the payload cannot be written");
    return false;
  }
  bench::RatioTimer timer;
  for (auto _ : state) {
    Out from_ours, from_theirs;
    if (!timer.Ours([&] { return ours(&from_ours); })) {
      state.SkipWithError(ours_failure);
      return false;
    }
    if (!timer.Theirs([&] { return theirs(&from_theirs); })) {
      state.SkipWithError(theirs_failure);
      return false;
    }
    benchmark::DoNotOptimize(from_ours);
    benchmark::DoNotOptimize(from_theirs);
    timer.EndRound();
  }
  timer.Report(state);
  return true;
}

void BM_PbLiteWrite(benchmark::State& state) {
  const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
  const bool ran = RunAgainstJson<std::string>(
      state, fixture,
      [&](std::string* pblite) { return fixture.payload.SerializePartialToPbLiteString(pblite); },
      "PbLite write failed",
      [&](std::string* json) {
        return google::protobuf::util::MessageToJsonString(fixture.payload, json).ok();
      },
      "JSON print failed");
  if (!ran) return;
  state.counters["pblite_bytes"] = static_cast<double>(fixture.pblite.size());
  state.counters["json_bytes"] = static_cast<double>(fixture.json.size());
}
BENCHMARK(BM_PbLiteWrite)
    ->Name("pblite_write")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->MinTime(1.0);

void BM_PbLiteRead(benchmark::State& state) {
  const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
  RunAgainstJson<syncer::Payload>(
      state, fixture,
      [&](syncer::Payload* payload) {
        return payload->ParsePartialFromPbLiteString(fixture.pblite);
      },
      "PbLite read failed",
      [&](syncer::Payload* payload) {
        return google::protobuf::util::JsonStringToMessage(fixture.json, payload).ok();
      },
      "JSON parse failed");
}
BENCHMARK(BM_PbLiteRead)
    ->Name("pblite_read")
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->MinTime(1.0);

}  // namespace
