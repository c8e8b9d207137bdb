#include "desktop/host_text.h"

#include <cstddef>
#include <cstdint>

namespace syncer {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `i`, or 0 when none starts there. `bad` receives the
// length of the maximal ill-formed prefix to replace by one U+FFFD (at least 1).
size_t SequenceLength(std::string_view text, size_t i, size_t* bad) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  *bad = 1;
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // Overlong below.
    if (lead == 0xED) high = 0x9F;  // Surrogates above.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // Overlong below.
    if (lead == 0xF4) high = 0x8F;  // Beyond U+10FFFF above.
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const uint8_t next = byte(i + k);
    const uint8_t min = k == 1 ? low : 0x80;
    const uint8_t max = k == 1 ? high : 0xBF;
    if (next < min || next > max) return 0;
    *bad = k + 1;
  }
  return length;
}

}  // namespace

std::string FromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    size_t bad;
    const size_t length = SequenceLength(utf8, i, &bad);
    if (length > 0) {
      out.append(utf8.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> FromUtf8OrNull(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  return FromUtf8(utf8);
}

}  // namespace syncer
