#include "syncer/app/net/device_version.h"

#include "platform/base64.h"
#include "platform/locale.h"
#include "proto/api.pb.h"
#include "syncer/core/base/log.h"

namespace syncer {

std::atomic<DeviceVersion*> DeviceVersion::instance_{nullptr};

DeviceVersion::DeviceVersion() : device_template_(std::make_unique<proto::api::DeviceVersion>()) {}

DeviceVersion::~DeviceVersion() = default;

void DeviceVersion::Init(const std::string& version, int32_t build,
                         const std::string& system_version, const std::string& make_and_model) {
  auto* device = new DeviceVersion();  // Lives for the process.
  proto::api::DeviceVersion* fixed = device->device_template_.get();
  // The server tells desktop clients apart by this type and expects it of this one.
  fixed->set_device_type(proto::http::Device::WINDOWS);
  fixed->set_version(version);
  fixed->set_build_autoincrement(build);
  fixed->set_system_version(system_version);
  if (!make_and_model.empty()) fixed->set_device_hardware(make_and_model);
  DeviceVersion* expected = nullptr;
  const bool first = instance_.compare_exchange_strong(expected, device);
  CHECK(first);
}

DeviceVersion& DeviceVersion::Instance() {
  DeviceVersion* device = instance_.load();
  CHECK(device != nullptr);
  return *device;
}

void DeviceVersion::GetDeviceVersion(proto::api::DeviceVersion* device_version) const {
  CHECK(device_version != nullptr);
  *device_version = *device_template_;
  device_version->set_utc_offset(UtcOffsetMinutes());
  device_version->set_locale(LanguageCode());
}

std::string DeviceVersion::GetDeviceVersion() const {
  proto::api::DeviceVersion device_version;
  GetDeviceVersion(&device_version);
  std::string text = device_version.SerializePartialAsString();
  modp_b64_encode(text);
  return text;
}

}  // namespace syncer
