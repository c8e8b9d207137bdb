/*
 * Checks the compressor against zlib's own inflate rather than the decompressor beside it, so that
 * an error shared by both cannot hide. The decompressor is then tried on whole, joined, damaged
 * and oversized input.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <string>

#include "gtest/gtest.h"

namespace syncer {
namespace {

// Takes all input at once and drains it in pieces of 1000 bytes. Input that is cut short ends the
// loop with Z_BUF_ERROR and so gives "<corrupt>".
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);  // gzip only.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[1000];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<corrupt>";
}

TEST(GzipTest, CompressesIntoOneGzipStream) {
  // Empty, less than a chunk, and several chunks of text that does not compress well.
  std::string mixed;
  // 30000 bytes need eight input chunks of 4096, so the compressor's outer loop runs more than
  // once.
  for (int i = 0; i < 30000; ++i) mixed += static_cast<char>((i * 7919) % 251);
  for (const std::string& data : {std::string(), std::string("hello, hello, hello"), mixed}) {
    std::string compressed = "stale";
    ASSERT_TRUE(GzipCompress(data, &compressed));
    EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(Gunzip(compressed), data) << data.size();
  }
}

TEST(GzipTest, DecompressesOnlyWholeStreamsWithinTheBound) {
  std::string mixed;
  for (int i = 0; i < 30000; ++i) mixed += static_cast<char>((i * 7919) % 251);
  std::string whole;
  ASSERT_TRUE(GzipCompress(mixed, &whole));
  const struct {
    const char* what;
    std::string data;
    size_t max_bytes;
    std::string expected;  // What it decodes to; "<fails>" when it fails.
  } kCases[] = {{"empty", "", 10, ""},
                {"whole", whole, mixed.size(), mixed},
                {"two members", whole + whole, 2 * mixed.size(), mixed + mixed},
                {"cut short", whole.substr(0, whole.size() - 1), mixed.size(), "<fails>"},
                {"trailing garbage", whole + "x", mixed.size(), "<fails>"},
                {"over the bound", whole, mixed.size() - 1, "<fails>"},
                {"not compressed", "plain text", 100, "<fails>"}};
  // Trailing garbage fails because the "x" after the first member is taken for the start of
  // another, which never ends.
  for (const auto& c : kCases) {
    std::string out = "stale";
    const bool ok = GzipDecompress(c.data, c.max_bytes, &out);
    EXPECT_EQ(ok, c.expected != "<fails>") << c.what;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 30000 bytes of data.
    if (ok) EXPECT_TRUE(out == c.expected) << c.what << ": " << out.size() << " bytes";
    // Holds on failure too, since a piece that would pass the bound is never appended.
    EXPECT_LE(out.size(), c.max_bytes) << c.what;
  }
}

}  // namespace
}  // namespace syncer
