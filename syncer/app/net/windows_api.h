#ifndef SYNCER_APP_NET_WINDOWS_API_H_
#define SYNCER_APP_NET_WINDOWS_API_H_

#include <memory>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "syncer/app/net/api.h"

namespace syncer {

class HttpConnections;
class HttpRequest;

// The transport of the server client over HTTP. A server call is a PUT of its binary request to
// the API base address + "/2/" + its name, with the session token as a bearer token; bodies
// above 1024 bytes are gzipped when the call asks for it. An error answer that calls the token
// invalid or expired asks the delegate to sign the user out. Bulk payloads and content-delivery
// files are fetched with GET; the token goes only to the API's own scheme, host and port, and
// only that host's answers can end the session.
// Thread-safe: calls may run on many threads at once; the lock guards only the bookkeeping of
// requests in flight and is never held while one runs, so that a stop can cancel them.
class WindowsAPI final : public API {
 public:
  WindowsAPI(Delegate* delegate, std::string base_url, std::string oauth_token,
             std::string cdn_base_url, std::string user_agent);
  // Requests still in flight are not cancelled: the engine stops them first.
  ~WindowsAPI() override;

  std::unique_ptr<API> Copy() const override;
  void StopAcceptingRequests() override;
  void ResumeAcceptingRequests() override;
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override;
  bool ApiCall(const std::string& name, const std::string& body,
               google::protobuf::Message* response, bool compress, int* status_code) override;
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override;
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override;

 private:
  // Whether `url` has the scheme, host and port of the API base address.
  bool IsApiAddress(const std::string& url) const;

  // Fetches `url` and parses the answer into `response`. With `authorized`, the request carries
  // the token and an error answer may sign the user out.
  bool ExecuteRequest(const std::string& method, const std::string& url,
                      const std::string& request_data, google::protobuf::Message* response,
                      bool compress_body, bool authorized, int* status_code);

  // One request, refused at once while not accepting; otherwise tracked so that a stop can
  // cancel it. `final_url`, when given, receives the address that answered.
  bool DoFetch(const std::string& method, const std::string& url, const std::string& headers,
               const std::string& request_data, std::string* response_data, int* status_code,
               std::string* final_url = nullptr);

  const std::string user_agent_;
  const std::string cdn_headers_;   // No token: the content-delivery service is not ours.
  const std::string api_headers_;   // Carries the token; never logged.
  const std::string gzip_headers_;  // The API headers for a compressed body.
  const std::shared_ptr<HttpConnections> connections_;

  Mutex mutex_;
  bool accepting_ = true;                             // Guarded by mutex_.
  std::set<std::shared_ptr<HttpRequest>> in_flight_;  // Guarded by mutex_.
};

}  // namespace syncer

#endif  // SYNCER_APP_NET_WINDOWS_API_H_
