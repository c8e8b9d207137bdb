#include "syncer/app/net/windows_api.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/gzip.h"
#include "proto/api.pb.h"
#include "proto/syncer.pb.h"
#include "syncer/app/net/delegate.h"
#include "syncer/app/net/device_version.h"
#include "syncer/app/net/http_request.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

// Smaller bodies gain too little from compression to pay for it; a body of exactly this size is
// still sent as it is.
constexpr size_t kCompressAboveBytes = 1024;

constexpr char kAcceptGzip[] = "Accept-Encoding: gzip\r\n";

// The scheme, host and port of an absolute URL, lower case, the port filled in from the scheme.
// False when the text is no URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

bool GetUrlPart(CURLU* url, CURLUPart part, std::string* out) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  out->assign(text);
  curl_free(text);
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return true;
}

bool ParseOrigin(const std::string& text, Origin* origin) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  const bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  GetUrlPart(url, CURLUPART_SCHEME, &origin->scheme) &&
                  GetUrlPart(url, CURLUPART_HOST, &origin->host) &&
                  GetUrlPart(url, CURLUPART_PORT, &origin->port);
  curl_url_cleanup(url);
  return ok;
}

// Moves `from` to `to` unless `to` exists. Where the file system cannot refuse to replace in
// one step, a hard link does the same.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

}  // namespace

WindowsAPI::WindowsAPI(Delegate* delegate, std::string base_url, std::string oauth_token,
                       std::string cdn_base_url, std::string user_agent)
    : API(delegate, std::move(base_url), std::move(oauth_token), std::move(cdn_base_url)),
      user_agent_(std::move(user_agent)),
      cdn_headers_(kAcceptGzip),
      api_headers_("Authorization: Bearer " + this->oauth_token() + "\r\n" + kAcceptGzip),
      gzip_headers_(api_headers_ + "Content-Encoding: gzip\r\n"),
      connections_(std::make_shared<HttpConnections>()) {}

WindowsAPI::~WindowsAPI() = default;

std::unique_ptr<API> WindowsAPI::Copy() const {
  return std::make_unique<WindowsAPI>(delegate(), base_url(), oauth_token(), cdn_base_url(),
                                      user_agent_);
}

void WindowsAPI::StopAcceptingRequests() {
  Lock lock(&mutex_);
  accepting_ = false;
  // A cancelled request fails with an empty body, so no sign-out follows from it.
  for (const auto& request : in_flight_) request->Cancel();
  in_flight_.clear();
}

void WindowsAPI::ResumeAcceptingRequests() {
  Lock lock(&mutex_);
  accepting_ = true;
}

void WindowsAPI::FillDeviceVersion(proto::api::DeviceVersion* device_version) {
  DeviceVersion::Instance().GetDeviceVersion(device_version);
}

bool WindowsAPI::ApiCall(const std::string& name, const std::string& body,
                         google::protobuf::Message* response, bool compress, int* status_code) {
  return ExecuteRequest("PUT", base_url() + "/2/" + name, body, response, compress,
                        /*authorized=*/true, status_code);
}

bool WindowsAPI::DownloadBulkPayload(const std::string& url, Payload* payload) {
  // Only the web's schemes are taken as given; anything else is a bare host and path, which
  // the service means to be fetched over https.
  const std::string full_url =
      url.starts_with("http://") || url.starts_with("https://") ? url : "https://" + url;
  return ExecuteRequest("GET", full_url, /*request_data=*/"", payload, /*compress_body=*/false,
                        /*authorized=*/IsApiAddress(full_url), /*status_code=*/nullptr);
}

bool WindowsAPI::CdnDownloadHashToPath(const std::string& hash, const std::string& path) {
  std::string body;
  if (!DoFetch("GET", cdn_base_url() + "/" + hash, cdn_headers_, /*request_data=*/"", &body,
               /*status_code=*/nullptr)) {
    return false;
  }
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    LOG(ERROR) << "Failed to open file: " << temporary;
    std::remove(temporary.c_str());
    return false;
  }
  // A full disk may show only when the buffer is flushed or the file closed.
  const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
  const bool flushed = written && std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !closed) {
    LOG(ERROR) << "Failed to write file: " << temporary;
    std::remove(temporary.c_str());
    return false;
  }
  if (!RenameNoReplace(temporary, path)) {
    LOG(ERROR) << "Couldn't rename '" << temporary << "' to '" << path << "'.";
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool WindowsAPI::IsApiAddress(const std::string& url) const {
  Origin api, other;
  return ParseOrigin(base_url(), &api) && ParseOrigin(url, &other) && api == other;
}

bool WindowsAPI::ExecuteRequest(const std::string& method, const std::string& url,
                                const std::string& request_data,
                                google::protobuf::Message* response, bool compress_body,
                                bool authorized, int* status_code) {
  const std::string* headers = authorized ? &api_headers_ : &cdn_headers_;
  const std::string* body = &request_data;
  std::string compressed;
  if (compress_body && request_data.size() > kCompressAboveBytes) {
    if (GzipCompress(request_data, &compressed)) {
      headers = &gzip_headers_;
      body = &compressed;
    } else {
      LOG(ERROR) << "Compressing the request failed; sending it uncompressed";
    }
  }
  std::string response_data;
  std::string final_url;
  if (!DoFetch(method, url, *headers, *body, &response_data, status_code, &final_url)) {
    // Only our own server's word can end the session; another host, also one that a redirect
    // led to, could say anything.
    if (authorized && delegate() != nullptr && IsApiAddress(final_url)) {
      const proto::api::SignOutReason_Code reason = GetSignOutReason(response_data);
      if (reason != proto::api::SignOutReason::VALID_TOKEN) delegate()->ClientShouldSignOut(reason);
    }
    return false;
  }
  if (!response->ParsePartialFromString(response_data)) {
    LOG(ERROR) << "Parsing response failed: " << response_data.size();
    return false;
  }
  return true;
}

bool WindowsAPI::DoFetch(const std::string& method, const std::string& url,
                         const std::string& headers, const std::string& request_data,
                         std::string* response_data, int* status_code, std::string* final_url) {
  std::shared_ptr<HttpRequest> request;
  {
    Lock lock(&mutex_);
    if (!accepting_) return false;
    request = HttpRequest::Create(connections_, method, url, user_agent_, headers, request_data);
    in_flight_.insert(request);
  }
  const bool ok = request->Execute(response_data, status_code);
  if (final_url != nullptr) *final_url = request->final_url();
  {
    Lock lock(&mutex_);
    in_flight_.erase(request);
  }
  return ok;
}

}  // namespace syncer
