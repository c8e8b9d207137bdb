// An HTTP or HTTPS server on the loopback interface for tests of code that talks to the network,
// and the base for stand-in services.
//
//   syncer::testing::LoopbackServer server;
//   server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.Start();
//   Fetch(server.url() + "/x");
//
// Handlers run on the server's own threads. Register them before Start. The destructor stops the
// server and joins its threads; a handler that blocks must be released first.
#ifndef TESTING_LOOPBACK_SERVER_H_
#define TESTING_LOOPBACK_SERVER_H_

// The Debian library of the server is built with all three; its header must agree.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace syncer::testing {

class LoopbackServer {
 public:
  enum class Security {
    kPlain,
    // TLS with a certificate made for this server alone, signed by itself: no client trusts it.
    kSelfSignedTls,
  };

  explicit LoopbackServer(Security security = Security::kPlain);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }

  // Binds a free port of 127.0.0.1 and serves from a thread of its own; returns once the
  // server accepts connections.
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...", without a final slash.
  std::string url() const;

 private:
  const Security security_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace syncer::testing

#endif  // TESTING_LOOPBACK_SERVER_H_
