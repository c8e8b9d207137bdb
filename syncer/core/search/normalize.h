#ifndef SYNCER_CORE_SEARCH_NORMALIZE_H_
#define SYNCER_CORE_SEARCH_NORMALIZE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The one text form of everything the autocomplete index holds and of every query it answers:
// uppercase letters lowered, precomposed letters reduced to their base letter, and "/", "-" and
// the no-break space turned into blanks. Each input code point gives exactly one output code
// point. The maps are those of Unicode 8.0.0, fixed into the program (unicode_tables.h).
//
// Pure functions without state of their own, safe to call from any thread. Text that is not
// well-formed UTF-8 normalises to nothing and logs one error line.

namespace syncer {

// Lowercase mapping of an uppercase letter (Lu); every other code point maps to itself.
uint32_t LowercaseCodePoint(uint32_t c);
// First code point of a canonical decomposition; every other code point maps to itself.
uint32_t BaseCodePoint(uint32_t c);

// True when no byte has its top bit set.
bool IsAscii(std::string_view text);

// Appends the normal form of `text` to `out`. ASCII text takes a byte path that gives the same
// result without decoding. Ill-formed UTF-8 appends nothing.
void Normalize(std::string_view text, std::string* out);
std::string Normalize(std::string_view text);

// Calls `callback` once per word of the normal form, in text order, repeats included. Words are
// separated by ASCII white space (and so by "/", "-" and U+00A0); a leading run of punctuation is
// cut off each word, and a word that is left empty is skipped. The argument is one working string
// that the next word overwrites.
void ForEachNormalizedToken(std::string_view text,
                            const std::function<void(const std::string&)>& callback);
// The same for text that is in normal form already: ForEachNormalizedToken(text, callback) is
// ForEachWord(Normalize(text), callback). Spares a second normalisation to a caller that keeps
// the normal form anyway.
void ForEachWord(std::string_view normalized,
                 const std::function<void(const std::string&)>& callback);

// True when `text` begins with `prefix`, compared byte by byte.
inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace syncer

#endif  // SYNCER_CORE_SEARCH_NORMALIZE_H_
