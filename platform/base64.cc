/*
 * Turns bytes into padded base64 text and back. The string overload of the encoder sizes a buffer
 * and lets the pointer overload fill it; the decoder shares only the alphabet with them, where a
 * character's position is its six-bit value.
 */
#include "platform/base64.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace syncer {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

size_t modp_b64_encode(char* dest, const char* src, size_t len) {
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  char* out = dest;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[group >> 12 & 0x3f];
    *out++ = kAlphabet[group >> 6 & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  if (const size_t rest = len - i; rest > 0) {
    // The missing bytes count as zero bits: "f" (0x66) gives the group 0x660000, whose first two
    // sextets, 25 and 32, write "Zg" before "==".
    const unsigned group = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[group >> 12 & 0x3f];
    *out++ = rest == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return static_cast<size_t>(out - dest);
}

void modp_b64_encode(std::string& s) {
  std::string text(Base64EncodedBufferSize(s.size()), '\0');
  // Cuts off the closing zero, which the buffer had to have room for.
  text.resize(modp_b64_encode(text.data(), s.data(), s.size()));
  s = std::move(text);
}

bool Base64Decode(const std::string& text, std::string* out) {
  constexpr std::string_view alphabet(kAlphabet);
  out->clear();
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const size_t value = alphabet.find(text[i]);
    if (value == std::string_view::npos) return false;
    // At most six bits are pending here, so older ones may fall off the top.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  return true;
}

}  // namespace syncer
