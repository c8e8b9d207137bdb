#ifndef SYNCER_CORE_SEARCH_UNICODE_TABLES_H_
#define SYNCER_CORE_SEARCH_UNICODE_TABLES_H_

#include <cstdint>

// The code point maps of the text normaliser, generated from the Unicode Character Database 8.0.0
// by make_unicode_tables.pl into unicode_tables.cc. Each table is sorted by `from`; a code point
// without a row maps to itself. Constant data, safe to read from any thread.

namespace syncer::unicode {

struct CodePointPair {
  uint32_t from;
  uint32_t to;
};

// Uppercase letters (category Lu) to their simple lowercase mapping.
extern const CodePointPair kLowercase[1160];
// Code points with a canonical decomposition to the first code point of their full decomposition.
extern const CodePointPair kBase[2060];

}  // namespace syncer::unicode

#endif  // SYNCER_CORE_SEARCH_UNICODE_TABLES_H_
