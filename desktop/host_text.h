#ifndef DESKTOP_HOST_TEXT_H_
#define DESKTOP_HOST_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace syncer {

// Text handed to the host is always well-formed UTF-8, whatever the script or the store held:
// each ill-formed sequence (a stray byte, a cut-off or overlong sequence, an encoded surrogate,
// a value beyond U+10FFFF) becomes one U+FFFD, as the host's own decoder would make it.
// Text that the host hands in is UTF-8 already and is taken as it is. Thread-safe.
std::string FromUtf8(std::string_view utf8);
// The same, with an empty text handed over as the host's null.
std::optional<std::string> FromUtf8OrNull(std::string_view utf8);

}  // namespace syncer

#endif  // DESKTOP_HOST_TEXT_H_
