#include "platform/base64.h"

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
  text.resize(modp_b64_encode(text.data(), s.data(), s.size()));
  s = std::move(text);
}

}  // namespace syncer
