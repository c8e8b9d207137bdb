#ifndef PLATFORM_BASE64_H_
#define PLATFORM_BASE64_H_

#include <cstddef>
#include <string>

namespace syncer {

// Base64 of RFC 4648: the standard alphabet, "=" padding, no line breaks.

// The size of the buffer that modp_b64_encode needs for `len` bytes, the closing zero included.
constexpr size_t Base64EncodedBufferSize(size_t len) { return (len + 2) / 3 * 4 + 1; }

// Writes the base64 text of `len` bytes of `src` and a closing zero to `dest`, which holds
// Base64EncodedBufferSize(len) bytes. Returns the length of the text.
size_t modp_b64_encode(char* dest, const char* src, size_t len);

// Replaces the bytes of `s` by their base64 text.
void modp_b64_encode(std::string& s);

// Reads base64 text back into bytes. False, with `out` holding what was read so far, when the
// text holds a character outside the alphabet or anything but "=" after the first "=". The
// engine only writes base64; the hosts that read what it hands over use this.
bool Base64Decode(const std::string& text, std::string* out);

}  // namespace syncer

#endif  // PLATFORM_BASE64_H_
