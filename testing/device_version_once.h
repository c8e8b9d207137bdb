#ifndef TESTING_DEVICE_VERSION_ONCE_H_
#define TESTING_DEVICE_VERSION_ONCE_H_

#include <mutex>

#include "syncer/app/net/device_version.h"

namespace syncer::testing {

// The device description may be set only once a process; every test that sends over HTTP
// shares this one.
inline void InitDeviceVersionOnce() {
  static std::once_flag once;
  std::call_once(once, [] { DeviceVersion::Init("4.2.0", 4711, "Linux", "Test machine"); });
}

}  // namespace syncer::testing

#endif  // TESTING_DEVICE_VERSION_ONCE_H_
