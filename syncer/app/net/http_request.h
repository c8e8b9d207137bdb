#ifndef SYNCER_APP_NET_HTTP_REQUEST_H_
#define SYNCER_APP_NET_HTTP_REQUEST_H_

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace syncer {

// Open connections kept for the next request to the same host, so that a sync loop does not pay
// for a TCP and TLS handshake on every call. Each request borrows one connection cache for its
// whole transfer and gives it back afterwards; a cache is never used by two transfers at once,
// as libcurl requires. Thread-safe.
class HttpConnections {
 public:
  // An answer is parsed as one protocol buffer message, which cannot be 2 GiB or larger: a body
  // beyond that, sent or decoded, is refused as it arrives rather than left to fill memory.
  static constexpr size_t kMaxAnswerBytes = (size_t{1} << 31) - 1;

  // `max_answer_bytes` bounds the body of each answer, before and after decoding.
  explicit HttpConnections(size_t max_answer_bytes = kMaxAnswerBytes);
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

 private:
  friend class HttpRequest;

  // A connection cache of its own for the caller until it calls Release.
  CURLM* Acquire();
  void Release(CURLM* multi);

  const size_t max_answer_bytes_;
  Mutex mutex_;
  std::vector<CURLM*> idle_;  // Guarded by mutex_.
};

// One HTTP or HTTPS request. `Execute` runs it on the calling thread and blocks until it ends;
// `Cancel`, from any thread, makes a running `Execute` return failure at once. No thread is
// started. Certificates and host names are always verified, only "http" and "https" URLs are
// fetched, and only a GET follows redirects, never from https to http. Compressed answers arrive
// decoded: every coding that the answer's Content-Encoding fields name, over all of them, is
// undone, the last first (gzip, x-gzip and deflate; identity is none). An answer that names any
// other coding fails, and so does one whose compressed stream is cut short, like any cut answer.
// A transfer that moves no byte for 60 seconds, or cannot connect within 30, fails.
// Header values are never logged, so a token in them stays out of the log.
class HttpRequest {
 public:
  // `headers` holds extra header lines, each ended by CR LF. `connections` is shared by the
  // requests of one client and outlives the request through this pointer.
  static std::shared_ptr<HttpRequest> Create(std::shared_ptr<HttpConnections> connections,
                                             std::string method, std::string url,
                                             std::string user_agent, std::string headers,
                                             std::string request_data);

  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Runs the request; call it once. `response_data` must point to an empty string; it receives
  // the body, also that of a failed request (the server's error text), and stays empty after a
  // cancellation. `status_code`, when given, receives the HTTP status, or 0 when no status line
  // arrived. True only for a complete answer with status 200.
  bool Execute(std::string* response_data, int* status_code);

  // Ends the request with failure: a running `Execute` returns promptly and one that has not
  // started returns at once without sending anything. Any thread, any time.
  void Cancel();

  // The address that gave the answer: the URL, or where its redirects led. Set by Execute.
  std::string final_url();

 private:
  HttpRequest(std::shared_ptr<HttpConnections> connections, std::string method, std::string url,
              std::string user_agent, std::string headers, std::string request_data);

  // The transfer on `multi`; false when it failed or was cancelled. Fills `code` and `status`.
  bool Transfer(CURLM* multi, CURL* easy, CURLcode* code);
  // Where libcurl's callbacks put what arrives.
  struct Answer;
  static size_t AppendBody(char* data, size_t size, size_t count, void* answer);
  static size_t ReadHeader(char* data, size_t size, size_t count, void* answer);
  bool Configure(CURL* easy, curl_slist** header_list, Answer* answer);

  const std::shared_ptr<HttpConnections> connections_;
  const std::string method_;
  const std::string url_;
  const std::string user_agent_;
  const std::string headers_;
  const std::string request_data_;

  Mutex mutex_;
  bool cancelled_ = false;  // Guarded by mutex_.
  std::string final_url_;   // Guarded by mutex_.
  // The connection cache of the transfer under way, for Cancel to wake. Guarded by mutex_.
  CURLM* running_ = nullptr;
};

}  // namespace syncer

#endif  // SYNCER_APP_NET_HTTP_REQUEST_H_
