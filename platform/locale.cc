#include "platform/locale.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace syncer {
namespace {

constexpr char kFallbackLanguage[] = "en";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string LanguageCode() {
  std::string_view setting;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      setting = value;
      break;
    }
  }
  // "de_CH.UTF-8@euro": the language is what comes before the territory, codeset and modifier.
  const std::string_view language = setting.substr(0, setting.find_first_of("_.@"));
  // ISO 639 codes have two letters, or three where no two-letter code exists.
  if (language.size() < 2 || language.size() > 3) return kFallbackLanguage;
  std::string code;
  for (const char c : language) {
    if (!IsAsciiLetter(c)) return kFallbackLanguage;
    code += static_cast<char>(c | 0x20);  // ASCII lower case.
  }
  return code;
}

int UtcOffsetMinutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace syncer
