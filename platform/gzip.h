#ifndef PLATFORM_GZIP_H_
#define PLATFORM_GZIP_H_

#include <string>
#include <string_view>

namespace syncer {

// Compresses `data` into one gzip stream (RFC 1952) in `out`, replacing what it held. False,
// with `out` cleared, only when zlib fails. Thread-safe.
bool GzipCompress(std::string_view data, std::string* out);

// Decodes `data`, one or more whole gzip members (or zlib streams), into `out`, replacing what it
// held. False when the data is corrupt, ends before a stream does, or would decode to more than
// `max_bytes`; `out` then holds what was decoded before that. Thread-safe.
bool GzipDecompress(std::string_view data, size_t max_bytes, std::string* out);

}  // namespace syncer

#endif  // PLATFORM_GZIP_H_
