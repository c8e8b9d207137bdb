#ifndef SYNCER_APP_NET_DEVICE_VERSION_H_
#define SYNCER_APP_NET_DEVICE_VERSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace proto::api {
class DeviceVersion;
}  // namespace proto::api

namespace syncer {

// The description of this device and client that every server request carries. One per
// process: the host sets it once, before the first server call, and it never changes after.
// Reading it is thread-safe.
class DeviceVersion {
 public:
  // Creates the instance. A second call ends the process.
  static void Init(const std::string& version, int32_t build, const std::string& system_version,
                   const std::string& make_and_model);
  // The instance; calling this before Init ends the process.
  static DeviceVersion& Instance();

  ~DeviceVersion();
  DeviceVersion(const DeviceVersion&) = delete;
  DeviceVersion& operator=(const DeviceVersion&) = delete;

  // Replaces `device_version` by the fixed description plus the current UTC offset and language.
  void GetDeviceVersion(proto::api::DeviceVersion* device_version) const;
  // The same as the base64 text of the binary message, for the host's own requests.
  std::string GetDeviceVersion() const;

 private:
  DeviceVersion();

  static std::atomic<DeviceVersion*> instance_;

  const std::unique_ptr<proto::api::DeviceVersion> device_template_;
};

}  // namespace syncer

#endif  // SYNCER_APP_NET_DEVICE_VERSION_H_
