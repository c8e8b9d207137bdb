// The short form of the fuzz targets: each body over a fixed set of inputs from a seeded
// generator, and over the checked-in seeds, which ./dev fuzz also starts from. A fault ends the
// program; the findings of the long runs are kept as the tests at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proto/pblite/pblite_registry.h"

namespace syncer::fuzz {
namespace {

using Body = int (*)(const uint8_t*, size_t);

int RunBody(Body body, const std::string& input) {
  return body(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string RandomBytes(std::mt19937_64* rng, size_t max_size) {
  std::string bytes((*rng)() % (max_size + 1), '\0');
  for (char& c : bytes) c = static_cast<char>((*rng)());
  return bytes;
}

// A few of the edits a fuzzer makes: a byte changed, a run cut out or doubled, a token put in.
std::string Mutated(std::string text, std::mt19937_64* rng) {
  static const char* const kTokens[] = {"[", "]", ",", "\"", "null", "1e999", "-", "\\u", "true"};
  const int edits = static_cast<int>((*rng)() % 4);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = (*rng)() % text.size();
    const size_t length = 1 + (*rng)() % 8;
    switch ((*rng)() % 4) {
      case 0:
        text[at] = static_cast<char>((*rng)());
        break;
      case 1:
        text.erase(at, length);
        break;
      case 2:
        text.insert(at, text.substr(at, length));
        break;
      default:
        text.insert(at, kTokens[(*rng)() % std::size(kTokens)]);
        break;
    }
  }
  return text;
}

TEST(FuzzTest, PbLiteReaderTakesMutatedText) {
  std::mt19937_64 rng(12);
  const SeededStore store;
  for (int i = 0; i < 3000; ++i) {
    const uint8_t sort = static_cast<uint8_t>(i % PbLiteSorts().size());
    const std::string choices = RandomBytes(&rng, 256);
    FuzzedDataProvider provider(reinterpret_cast<const uint8_t*>(choices.data()), choices.size());
    HostileValues values(&provider, &store.ids());
    const std::string text =
        i % 5 == 0 ? RandomBytes(&rng, 64) : Mutated(values.PbLiteText(*PbLiteSorts()[sort]), &rng);
    RunBody(FuzzPbLite, std::string(1, static_cast<char>(sort)) + text);
  }
}

TEST(FuzzTest, HandlersTakeHostileCalls) {
  std::mt19937_64 rng(34);
  for (int i = 0; i < 1000; ++i) RunBody(FuzzHandlers, RandomBytes(&rng, 1024));
}

TEST(FuzzTest, PushedAnswersApply) {
  std::mt19937_64 rng(56);
  for (int i = 0; i < 300; ++i) RunBody(FuzzPush, RandomBytes(&rng, 2048));
}

TEST(FuzzTest, CheckedInSeedsRun) {
  const struct {
    const char* folder;
    Body body;
  } kTargets[] = {{"pblite", FuzzPbLite}, {"handler", FuzzHandlers}, {"push", FuzzPush}};
  for (const auto& target : kTargets) {
    int seeds = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(ORVA_FUZZ_SEEDS) + "/" + target.folder)) {
      std::ifstream file(entry.path(), std::ios::binary);
      RunBody(target.body, std::string(std::istreambuf_iterator<char>(file), {}));
      ++seeds;
    }
    EXPECT_GT(seeds, 0) << target.folder;
  }
}

}  // namespace
}  // namespace syncer::fuzz
