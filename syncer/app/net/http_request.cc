#include "syncer/app/net/http_request.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gzip.h"
#include "syncer/core/base/log.h"

namespace syncer {
namespace {

// Enough idle caches for the loops and handler threads that talk to the server at the same
// time; a burst beyond that opens connections that are closed again afterwards.
constexpr size_t kMaxIdleConnectionCaches = 8;

// A fresh connection gets this long before the request fails.
constexpr long kConnectTimeoutMillis = 30000;
// A transfer fails when fewer than this many bytes a second move for kStallSeconds: the limits
// are on inactivity, so a large body on a slow line still completes.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 60;

// The longest a transfer sleeps between two looks at its sockets and timers when nothing
// happens; libcurl shortens it to its own next timer, and Cancel wakes it at once.
constexpr int kPollMillis = 1000;

// A redirect chain longer than this is taken for a loop.
constexpr long kMaxRedirects = 5;

void InitializeCurlOnce() {
  [[maybe_unused]] static const bool initialized = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Whether `coding` (lower case) is one that the gzip decoder undoes: gzip, its old name x-gzip,
// and deflate, which names a zlib stream.
bool IsUndone(const std::string& coding) {
  return coding == "gzip" || coding == "x-gzip" || coding == "deflate";
}

// A coding that the answer names, for the log: its name when it is a plain token of a sensible
// length, so that what the server put in the field cannot shape the log line.
std::string LoggedCoding(const std::string& coding) {
  constexpr size_t kMostLoggedChars = 32;
  const bool plain = !coding.empty() && coding.size() <= kMostLoggedChars &&
                     std::all_of(coding.begin(), coding.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '_' || c == '.' || c == '+';
                     });
  return plain ? "\"" + coding + "\"" : "a coding with an unreadable name";
}

}  // namespace

struct HttpRequest::Answer {
  std::string* body;
  size_t max_bytes;
  bool too_large = false;
  // Every coding that the Content-Encoding fields of the answer that the body belongs to name,
  // over all its fields, in the order given (the order the sender applied them), lower case.
  std::vector<std::string> codings;
};

size_t HttpRequest::AppendBody(char* data, size_t size, size_t count, void* out) {
  Answer* answer = static_cast<Answer*>(out);
  const size_t bytes = size * count;
  if (bytes > answer->max_bytes - answer->body->size()) {
    answer->too_large = true;
    return 0;  // Ends the transfer with a write error.
  }
  answer->body->append(data, bytes);
  return bytes;
}

size_t HttpRequest::ReadHeader(char* data, size_t size, size_t count, void* out) {
  Answer* answer = static_cast<Answer*>(out);
  const std::string_view line(data, size * count);
  // A status line begins the headers of another answer: an interim one, or a redirect's.
  if (StartsWithIgnoringCase(line, "HTTP/")) answer->codings.clear();
  constexpr std::string_view kEncoding = "content-encoding:";
  if (StartsWithIgnoringCase(line, kEncoding)) {
    // A list, whose empty elements count for nothing; names are case-insensitive.
    std::string_view rest = line.substr(kEncoding.size());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view element = Trim(rest.substr(0, comma));
      if (!element.empty()) answer->codings.push_back(Lowercase(element));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return size * count;
}

HttpConnections::HttpConnections(size_t max_answer_bytes) : max_answer_bytes_(max_answer_bytes) {
  InitializeCurlOnce();
}

HttpConnections::~HttpConnections() {
  for (CURLM* multi : idle_) curl_multi_cleanup(multi);
}

CURLM* HttpConnections::Acquire() {
  {
    Lock lock(&mutex_);
    if (!idle_.empty()) {
      CURLM* multi = idle_.back();
      idle_.pop_back();
      return multi;
    }
  }
  return curl_multi_init();
}

void HttpConnections::Release(CURLM* multi) {
  {
    Lock lock(&mutex_);
    if (idle_.size() < kMaxIdleConnectionCaches) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

std::shared_ptr<HttpRequest> HttpRequest::Create(std::shared_ptr<HttpConnections> connections,
                                                 std::string method, std::string url,
                                                 std::string user_agent, std::string headers,
                                                 std::string request_data) {
  return std::shared_ptr<HttpRequest>(new HttpRequest(std::move(connections), std::move(method),
                                                      std::move(url), std::move(user_agent),
                                                      std::move(headers), std::move(request_data)));
}

HttpRequest::HttpRequest(std::shared_ptr<HttpConnections> connections, std::string method,
                         std::string url, std::string user_agent, std::string headers,
                         std::string request_data)
    : connections_(std::move(connections)),
      method_(std::move(method)),
      url_(std::move(url)),
      user_agent_(std::move(user_agent)),
      headers_(std::move(headers)),
      request_data_(std::move(request_data)) {
  CHECK(connections_ != nullptr);
}

void HttpRequest::Cancel() {
  Lock lock(&mutex_);
  cancelled_ = true;
  // Safe from any thread; the transfer's thread leaves its wait and sees the flag.
  if (running_ != nullptr) curl_multi_wakeup(running_);
}

std::string HttpRequest::final_url() {
  Lock lock(&mutex_);
  return final_url_.empty() ? url_ : final_url_;
}

bool HttpRequest::Configure(CURL* easy, curl_slist** header_list, Answer* answer) {
  const bool https = url_.starts_with("https://");
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()) == CURLE_OK;
  // Nothing but the web's two schemes, also after a redirect; https never falls back to http.
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") ==
                 CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMillis) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK;
  // Asks for gzip (the header block carries the Accept-Encoding line itself) but takes the body
  // as sent: libcurl's decoder takes a compressed stream cut short for a whole one.
  ok = ok && curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpRequest::AppendBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpRequest::ReadHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, answer) == CURLE_OK;

  bool has_content_type = false;
  std::string_view rest = headers_;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    has_content_type = has_content_type || StartsWithIgnoringCase(line, "content-type:");
    *header_list = curl_slist_append(*header_list, line.c_str());
  }
  // An empty value removes a header that libcurl would add on its own: "Expect: 100-continue"
  // costs a round trip, and a body is not a form.
  *header_list = curl_slist_append(*header_list, "Expect:");
  if (method_ == "GET") {
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    // A redirect repeats only a request that changes nothing on the server.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  } else {
    if (!has_content_type) *header_list = curl_slist_append(*header_list, "Content-Type:");
    ok = ok && curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_data_.data()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request_data_.size())) == CURLE_OK;
  }
  ok = ok && *header_list != nullptr;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *header_list) == CURLE_OK;
  return ok;
}

bool HttpRequest::Transfer(CURLM* multi, CURL* easy, CURLcode* code) {
  {
    Lock lock(&mutex_);
    if (cancelled_) return false;
    running_ = multi;
  }
  bool ok = curl_multi_add_handle(multi, easy) == CURLM_OK;
  bool cancelled = false;
  while (ok) {
    int running = 0;
    ok = curl_multi_perform(multi, &running) == CURLM_OK;
    if (!ok || running == 0) break;
    ok = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr) == CURLM_OK;
    Lock lock(&mutex_);
    cancelled = cancelled_;
    if (cancelled) break;
  }
  {
    Lock lock(&mutex_);
    running_ = nullptr;
    cancelled = cancelled || cancelled_;
  }
  *code = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) *code = message->data.result;
  }
  // Removing a transfer that has not ended closes its connection, so a cancelled request leaves
  // nothing half-read in the cache.
  curl_multi_remove_handle(multi, easy);
  return ok && !cancelled;
}

bool HttpRequest::Execute(std::string* response_data, int* status_code) {
  CHECK(response_data);
  CHECK(response_data->empty());
  if (status_code != nullptr) *status_code = 0;

  if (request_data_.empty()) {
    LOG(INFO) << method_ << " " << url_;
  } else {
    LOG(INFO) << method_ << " " << url_ << " (" << request_data_.size() << " bytes)";
  }

  CURL* easy = curl_easy_init();
  curl_slist* header_list = nullptr;
  Answer answer{response_data, connections_->max_answer_bytes_, false, {}};
  if (easy == nullptr || !Configure(easy, &header_list, &answer)) {
    LOG(ERROR) << method_ << " " << url_ << " failed: the request could not be set up";
    curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
    return false;
  }
  CURLM* multi = connections_->Acquire();
  CURLcode code = CURLE_FAILED_INIT;
  const bool transferred = multi != nullptr && Transfer(multi, easy, &code);
  long status = 0;
  if (transferred) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
      Lock lock(&mutex_);
      final_url_ = final_url;
    }
  }
  if (multi != nullptr) connections_->Release(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);

  if (!transferred) {
    // Cancelled (or libcurl could not run it): nothing of the answer counts.
    response_data->clear();
    return false;
  }
  if (status_code != nullptr) *status_code = static_cast<int>(status);
  if (answer.too_large) {
    LOG(ERROR) << method_ << " " << url_ << " failed: the answer is larger than "
               << answer.max_bytes << " bytes";
    return false;
  }
  // The last coding applied is undone first. Each layer is bounded on its own, so the decoded
  // body stays within the bound however many layers there are.
  const std::string* failed = nullptr;
  bool undone = true;
  for (auto coding = answer.codings.rbegin(); coding != answer.codings.rend(); ++coding) {
    if (*coding == "identity") continue;
    failed = &*coding;
    undone = IsUndone(*coding);
    if (!undone) break;
    std::string body;
    const bool decoded = GzipDecompress(*response_data, answer.max_bytes, &body);
    response_data->swap(body);
    if (!decoded) break;
    failed = nullptr;
  }
  if (code != CURLE_OK) {
    LOG(ERROR) << method_ << " " << url_ << " failed: " << curl_easy_strerror(code);
    return false;
  }
  if (failed != nullptr && !undone) {
    LOG(ERROR) << method_ << " " << url_ << " failed: its body is encoded with "
               << LoggedCoding(*failed) << ", which cannot be undone here";
    return false;
  }
  if (failed != nullptr) {
    LOG(ERROR) << method_ << " " << url_ << " failed: its " << *failed
               << " body is corrupt, cut short or larger than " << answer.max_bytes
               << " bytes decoded";
    return false;
  }
  if (status != 200) {
    LOG(ERROR) << method_ << " " << url_ << " failed with HTTP status: " << status;
    return false;
  }
  return true;
}

}  // namespace syncer
