#ifndef DESKTOP_GUID_H_
#define DESKTOP_GUID_H_

#include <string>

namespace syncer {

// A new random identifier in its 36-character text form: 32 lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by "-", with the version and variant bits of a random one.
// Thread-safe.
std::string NewGuid();

}  // namespace syncer

#endif  // DESKTOP_GUID_H_
