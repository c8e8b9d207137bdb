#ifndef PLATFORM_GZIP_H_
#define PLATFORM_GZIP_H_

#include <string>
#include <string_view>

namespace syncer {

// Compresses `data` into one gzip stream (RFC 1952) in `out`, replacing what it held. False,
// with `out` cleared, only when zlib fails. Thread-safe.
bool GzipCompress(std::string_view data, std::string* out);

}  // namespace syncer

#endif  // PLATFORM_GZIP_H_
