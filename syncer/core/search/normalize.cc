/*
 * Normalizes text and cuts the result into words. Normalize takes a byte-wise path for pure ASCII
 * and otherwise decodes to code points, maps each one and encodes again; ForEachWord then splits
 * the normal form and strips leading punctuation. Output is appended only once the whole text has
 * been converted, so a failure leaves the caller's string as it was. Calls share nothing but
 * constant tables and one compiled pattern.
 */
#include "syncer/core/search/normalize.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "re2/re2.h"
#include "syncer/core/base/log.h"
#include "syncer/core/search/unicode_tables.h"

namespace syncer {
namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Binary search, so each table must be sorted by `from` in ascending order; in an unsorted one,
// entries would be missed silently and c returned unchanged.
template <size_t N>
uint32_t Lookup(const unicode::CodePointPair (&table)[N], uint32_t c) {
  const auto* end = table + N;
  const auto* it = std::lower_bound(
      table, end, c, [](const unicode::CodePointPair& p, uint32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Strict: overlong forms, surrogates, stray continuation bytes, truncated sequences and values
// above U+10FFFF are refused. A byte-order mark is an ordinary code point.
bool DecodeUtf8(std::string_view text, std::u32string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p++;
    uint32_t c;
    int more;
    uint32_t min;
    if (lead < 0x80) {
      out->push_back(lead);
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F, more = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F, more = 2, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07, more = 3, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte is already consumed, so end - p counts what follows it; checking here keeps
    // p[i] inside the text.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    // min refuses a value written in more bytes than it needs: 0xC0 0xAF decodes to 0x2F, below
    // 0x80. 0xF4 0x90 0x80 0x80 has a valid shape but gives 0x110000, past the limit.
    if (c < min || c > kMaxCodePoint || IsSurrogate(c)) return false;
    out->push_back(c);
  }
  return true;
}

// On failure `out` keeps whatever was encoded before the bad value, so the caller passes a scratch
// string.
bool EncodeUtf8(const std::u32string& code_points, std::string* out) {
  for (uint32_t c : code_points) {
    if (c > kMaxCodePoint || IsSurrogate(c)) return false;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// "\x" and each value in lowercase hex without leading zeros, for the error lines.
template <typename Values>
std::string HexDump(const Values& values) {
  std::string dump;
  char buffer[16];
  for (auto v : values) {
    std::snprintf(buffer, sizeof(buffer), "\\x%x", static_cast<unsigned>(static_cast<uint32_t>(v)));
    dump += buffer;
  }
  return dump;
}

void NormalizeAscii(std::string_view text, std::string* out) {
  // `out` may already hold text; only the part appended here is rewritten.
  const size_t start = out->size();
  out->append(text);
  for (auto it = out->begin() + start; it != out->end(); ++it) {
    char c = *it;
    if (c == '/' || c == '-') c = ' ';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *it = c;
  }
}

void NormalizeUtf8(std::string_view text, std::string* out) {
  std::u32string code_points;
  code_points.reserve(text.size());
  if (!DecodeUtf8(text, &code_points)) {
    // The bytes go through unsigned char because a signed char 0xFF would widen to 0xFFFFFFFF and
    // print as \xffffffff.
    LOG(ERROR) << "Error converting UTF-8 to UTF-32: "
               << HexDump(std::vector<unsigned char>(text.begin(), text.end()));
    return;
  }
  for (char32_t& c : code_points) {
    if (c == '/' || c == '-' || c == 0xA0) c = ' ';
    // Lowering comes first and the base letter is not lowered again: U+00C5 becomes U+00E5 and
    // then "a", while titlecase U+1F88 is left alone by the lowering and ends as capital U+0391.
    c = BaseCodePoint(LowercaseCodePoint(c));
  }
  std::string encoded;
  encoded.reserve(text.size());
  if (!EncodeUtf8(code_points, &encoded)) {
    LOG(ERROR) << "Error converting UTF-32 to UTF-8: " << HexDump(code_points);
    return;
  }
  out->append(encoded);
}

// Bytes of multi-byte UTF-8 sequences never match, so a cut cannot fall inside a character.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAsciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

const RE2& LeadingPunctuation() {
  // [:punct:] adds ASCII symbols such as "$" that \p{P} leaves out. The pattern is compiled on
  // first use and never deleted, so it stays valid during program exit.
  static const RE2* const pattern = new RE2("^[\\p{P}[:punct:]]+");
  return *pattern;
}

}  // namespace

uint32_t LowercaseCodePoint(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return Lookup(unicode::kLowercase, c);
}

// No code point below U+00C0 has a canonical decomposition, so the table is skipped for them. Case
// is kept: U+00C5 gives capital "A".
uint32_t BaseCodePoint(uint32_t c) { return c < 0xC0 ? c : Lookup(unicode::kBase, c); }

bool IsAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

void Normalize(std::string_view text, std::string* out) {
  if (IsAscii(text)) {
    NormalizeAscii(text, out);
  } else {
    NormalizeUtf8(text, out);
  }
}

std::string Normalize(std::string_view text) {
  std::string out;
  Normalize(text, &out);
  return out;
}

void ForEachNormalizedToken(std::string_view text,
                            const std::function<void(const std::string&)>& callback) {
  std::string normalized;
  Normalize(text, &normalized);
  ForEachWord(normalized, callback);
}

void ForEachWord(std::string_view normalized,
                 const std::function<void(const std::string&)>& callback) {
  std::string word;
  size_t i = 0;
  const size_t n = normalized.size();
  while (i < n) {
    while (i < n && IsSpace(normalized[i])) ++i;
    if (i == n) break;
    size_t end = i;
    while (end < n && !IsSpace(normalized[end])) ++end;
    word.assign(normalized, i, end - i);
    i = end;
    // Most words begin with a letter or digit; only a possible punctuation mark needs the pattern.
    const auto first = static_cast<unsigned char>(word[0]);
    // "$100" becomes "100", and "..." becomes empty and is skipped below. Closing marks stay, so
    // "(hello)" comes out as "hello)".
    if (first >= 0x80 || IsAsciiPunct(first)) RE2::Replace(&word, LeadingPunctuation(), "");
    if (!word.empty()) callback(word);
  }
}

}  // namespace syncer
