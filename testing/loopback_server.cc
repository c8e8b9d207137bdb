#include "testing/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace syncer::testing {
namespace {

// A fresh P-256 key and a certificate for 127.0.0.1 that it signs itself, valid for a day.
// Ends the process when OpenSSL fails: no test can run without them.
void MakeSelfSignedCertificate(X509** certificate, EVP_PKEY** key) {
  *key = EVP_EC_gen("P-256");
  *certificate = X509_new();
  if (*key == nullptr || *certificate == nullptr) std::abort();
  X509_set_version(*certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(*certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(*certificate), 0);
  constexpr long kOneDaySeconds = 24L * 60 * 60;
  X509_gmtime_adj(X509_getm_notAfter(*certificate), kOneDaySeconds);
  X509_set_pubkey(*certificate, *key);
  X509_NAME* name = X509_get_subject_name(*certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(*certificate, name);
  if (X509_sign(*certificate, *key, EVP_sha256()) == 0) std::abort();
}

}  // namespace

LoopbackServer::LoopbackServer(Security security) : security_(security) {
  if (security_ == Security::kPlain) {
    server_ = std::make_unique<httplib::Server>();
    return;
  }
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  MakeSelfSignedCertificate(&certificate, &key);
  server_ = std::make_unique<httplib::SSLServer>(certificate, key);  // Takes its own references.
  X509_free(certificate);
  EVP_PKEY_free(key);
}

LoopbackServer::~LoopbackServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void LoopbackServer::Start() {
  // A worker waiting on an idle kept-alive connection notices a stop only at this interval.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already queues connections; this only makes sure that stop() finds it running.
  while (!server_->is_running()) std::this_thread::yield();
}

std::string LoopbackServer::url() const {
  return (security_ == Security::kPlain ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_);
}

}  // namespace syncer::testing
