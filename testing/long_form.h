#ifndef TESTING_LONG_FORM_H_
#define TESTING_LONG_FORM_H_

#include <cstdlib>
#include <cstring>

namespace syncer::testing {

// The seeded stress tests run a short form by default and their long form when the environment
// has ORVA_LONG=1; `./dev test` runs the short one.
inline int Rounds(int short_form, int long_form) {
  const char* value = std::getenv("ORVA_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0 ? long_form : short_form;
}

}  // namespace syncer::testing

#endif  // TESTING_LONG_FORM_H_
