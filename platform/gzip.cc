#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace syncer {
namespace {

// The stream is fed and drained through buffers of this size, so a large body never needs a
// second copy of its own size beside the output.
constexpr size_t kChunkBytes = 4096;

// Window bits of 15 with 16 added: the largest window, wrapped in a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;  // zlib's default.
// With 32 added instead, inflate takes a gzip or a zlib header, whichever the stream has.
constexpr int kAnyHeaderWindowBits = 15 + 32;

}  // namespace

bool GzipCompress(std::string_view data, std::string* out) {
  out->clear();
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  unsigned char buffer[kChunkBytes];
  size_t offset = 0;
  int status = Z_OK;
  do {
    const size_t take = std::min(kChunkBytes, data.size() - offset);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    stream.avail_in = static_cast<uInt>(take);
    offset += take;
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof(buffer);
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) break;
      out->append(reinterpret_cast<char*>(buffer), sizeof(buffer) - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (status != Z_STREAM_END && status != Z_STREAM_ERROR);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    out->clear();
    return false;
  }
  return true;
}

bool GzipDecompress(std::string_view data, size_t max_bytes, std::string* out) {
  out->clear();
  z_stream stream{};
  if (inflateInit2(&stream, kAnyHeaderWindowBits) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  unsigned char buffer[kChunkBytes];
  size_t offset = 0;
  bool ok = true;
  // Stream ends are seen only here: input that runs out inside a stream is a cut answer.
  bool at_stream_end = false;
  bool output_pending = false;  // The last call filled the buffer and may hold more.
  while (ok && (offset < data.size() || stream.avail_in > 0 || output_pending)) {
    if (stream.avail_in == 0) {
      const size_t take = std::min(kChunkBytes, data.size() - offset);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      stream.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof(buffer) - stream.avail_out;
    if (out->size() + produced > max_bytes) {
      ok = false;
      break;
    }
    out->append(reinterpret_cast<char*>(buffer), produced);
    at_stream_end = status == Z_STREAM_END;
    output_pending = status == Z_OK && stream.avail_out == 0;
    if (status == Z_STREAM_END) {
      // A further member may follow, as RFC 1952 allows.
      ok = inflateReset(&stream) == Z_OK;
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0)) {
      ok = false;
    }
  }
  inflateEnd(&stream);
  return ok && (at_stream_end || data.empty());
}

}  // namespace syncer
