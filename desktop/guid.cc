/*
 * Fills sixteen bytes from four random 32-bit words, stamps the version and variant bits, and
 * prints them as dashed hexadecimal.
 */
#include "desktop/guid.h"

#include <cstdint>
#include <vector>

#include "syncer/core/base/random.h"

namespace syncer {

std::string NewGuid() {
  std::vector<uint32_t> words(4);
  RandomUint32s(&words);
  uint8_t bytes[16];
  // Low byte first: the word 0x11223344 gives bytes 44, 33, 22, 11 whatever the machine's byte
  // order.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // Version 4: random.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // The standard variant.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace syncer
