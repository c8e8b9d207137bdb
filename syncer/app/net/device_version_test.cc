#include "syncer/app/net/device_version.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/base64.h"
#include "proto/api.pb.h"

namespace syncer {
namespace {

// The instance is one per process; the first test to need it makes it.
DeviceVersion& Device() {
  static DeviceVersion& device = []() -> DeviceVersion& {
    DeviceVersion::Init("4.2.0", 4711, "Linux 6.1", "");
    return DeviceVersion::Instance();
  }();
  return device;
}

TEST(DeviceVersionTest, DescribesThisClientAsTheDesktopClient) {
  proto::api::DeviceVersion device;
  device.set_running_in_background(true);
  device.set_device_hardware("stale");
  Device().GetDeviceVersion(&device);
  EXPECT_EQ(device.device_type(), proto::http::Device::WINDOWS);
  EXPECT_EQ(device.version(), "4.2.0");
  EXPECT_EQ(device.build_autoincrement(), 4711);
  EXPECT_EQ(device.system_version(), "Linux 6.1");
  EXPECT_FALSE(device.has_device_hardware());        // An empty make and model is left out.
  EXPECT_FALSE(device.has_running_in_background());  // The whole message is replaced.
  EXPECT_TRUE(device.has_utc_offset());
  EXPECT_FALSE(device.locale().empty());
}

TEST(DeviceVersionTest, TextFormIsTheBase64OfTheMessage) {
  const std::string text = Device().GetDeviceVersion();
  proto::api::DeviceVersion device;
  Device().GetDeviceVersion(&device);
  std::string expected = device.SerializeAsString();
  modp_b64_encode(expected);
  EXPECT_EQ(text, expected);
}

TEST(DeviceVersionDeathTest, IsInitializedOnlyOnce) {
  Device();
  EXPECT_DEATH(DeviceVersion::Init("5", 1, "x", "y"), "CHECK failed: first");
}

}  // namespace
}  // namespace syncer
