/*
 * Checks both encoders against fixed vectors, then encoder and decoder against each other over all
 * byte values, and last what the decoder accepts, refuses and leaves in its output.
 */
#include "platform/base64.h"

#include <string>

#include "gtest/gtest.h"

namespace syncer {
namespace {

TEST(Base64Test, EncodesTheStandardVectors) {
  const struct {
    std::string bytes, text;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : kCases) {
    std::string s = c.bytes;
    modp_b64_encode(s);
    EXPECT_EQ(s, c.text) << c.bytes;

    // Filled with 'x' so that a closing zero the encoder did not write would show.
    std::string buffer(Base64EncodedBufferSize(c.bytes.size()), 'x');
    ASSERT_EQ(modp_b64_encode(buffer.data(), c.bytes.data(), c.bytes.size()), c.text.size());
    EXPECT_EQ(buffer.back(), '\0');  // The text exactly fills the buffer with its closing zero.
    EXPECT_EQ(buffer.substr(0, c.text.size()), c.text);
  }
}

TEST(Base64Test, EncodesEveryByteValue) {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Sizes 254, 255 and 256 leave two, zero and one bytes after the last full group.
  for (size_t size = bytes.size() - 2; size <= bytes.size(); ++size) {  // All three tail shapes.
    std::string text = bytes.substr(0, size);
    modp_b64_encode(text);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    std::string decoded;
    EXPECT_TRUE(Base64Decode(text, &decoded));
    EXPECT_EQ(decoded, bytes.substr(0, size));
  }
}

TEST(Base64Test, DecodesTheStandardVectorsAndRefusesWhatIsNotBase64) {
  const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } kCases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm9vYmFy", true, "foobar"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9v!", false, "foo"},
      {"Zg=a", false, "f"},
      {"Zm-v", false, "f"},
  };
  for (const auto& c : kCases) {
    std::string bytes;
    EXPECT_EQ(Base64Decode(c.text, &bytes), c.ok) << c.text;
    // Output is compared for refused text too: in "Zm-v" the first two characters carry twelve
    // bits, enough for "f", before "-" stops the reading.
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace syncer
