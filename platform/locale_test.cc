/*
 * Sets the locale and time zone variables of the process for one case at a time and checks what is
 * read from them. Each case restores them at the end of its loop pass, so none sees the settings
 * of another.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace syncer {
namespace {

// Sets an environment variable for the life of the scope, then restores it.
class ScopedEnv {
 public:
  // Null unsets the variable. The name is kept as a pointer, so it must outlive the scope; the old
  // value is copied before it is replaced.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
    // Makes the C library read TZ again, which localtime_r need not do by itself.
    tzset();
  }
  ~ScopedEnv() {
    // An empty old value is still a value, so it is set again and not unset.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* const name_;
  std::optional<std::string> old_;
};

TEST(LocaleTest, LanguageComesFromTheFirstLocaleSettingThatIsSet) {
  const struct {
    const char *all, *messages, *lang, *expected;
  } kCases[] = {
      {nullptr, nullptr, "de_CH.UTF-8", "de"}, {nullptr, "fr_FR@euro", "de_CH.UTF-8", "fr"},
      {"pt_BR", "fr_FR", "de_CH", "pt"},       {"", "", "fil_PH", "fil"},
      {nullptr, nullptr, "C.UTF-8", "en"},     {nullptr, nullptr, "POSIX", "en"},
      {nullptr, nullptr, nullptr, "en"},       {nullptr, nullptr, "x1_YY", "en"},
  };
  for (const auto& c : kCases) {
    ScopedEnv all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
    EXPECT_EQ(LanguageCode(), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

TEST(LocaleTest, UtcOffsetCarriesTheSignInHoursAndMinutes) {
  // POSIX zone strings give the offset west of UTC.
  const struct {
    const char* zone;
    int expected;
  } kCases[] = {{"UTC0", 0}, {"IST-5:30", 330}, {"NST3:30", -210}, {"EST5", -300}};
  for (const auto& c : kCases) {
    ScopedEnv zone("TZ", c.zone);
    // "NST3:30" lies 12600 seconds west of UTC, hence -12600 / 60 = -210.
    EXPECT_EQ(UtcOffsetMinutes(), c.expected) << c.zone;
  }
}

}  // namespace
}  // namespace syncer
