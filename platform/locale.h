#ifndef PLATFORM_LOCALE_H_
#define PLATFORM_LOCALE_H_

#include <string>

namespace syncer {

// The user's language as a lower-case ISO 639 code ("de", "fr"), taken from the locale settings
// of the environment in their usual order of precedence (LC_ALL, LC_MESSAGES, LANG). The C and
// POSIX locales, and settings that name no language, give "en", the language of their messages.
// Thread-safe as long as nobody changes the environment meanwhile.
std::string LanguageCode();

// The local time zone's current offset from UTC in minutes; both hours and minutes carry the
// sign, so UTC-03:30 gives -210. Thread-safe.
int UtcOffsetMinutes();

}  // namespace syncer

#endif  // PLATFORM_LOCALE_H_
