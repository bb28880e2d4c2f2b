#pragma once
// The client's side of TLS: its certificate and key, the one trust store, the version
// bounds, set on each new connection's TLS context, and the handshakes counted there.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>

#include "platform/httpclient/client.hpp"
#include "platform/ossl/ossl.hpp"

namespace httpclient {

class TLS {
 public:
  explicit TLS(TLSSettings settings);
  TLS(const TLS&) = delete;
  TLS& operator=(const TLS&) = delete;

  // The TLS options of a transfer: peer and host verified against our roots only, the
  // version bounds, our certificate, and never a proxy whatever the environment says.
  void Apply(CURL* e);

  [[nodiscard]] std::uint64_t Handshakes() const { return handshakes_.load(); }
  [[nodiscard]] std::uint64_t Resumed() const { return resumed_.load(); }

 private:
  static CURLcode onContext(CURL*, void* sslctx, void* user);
  static void onInfo(const SSL* ssl, int where, int);

  TLSSettings settings_;
  ossl::Ptr<X509_STORE, X509_STORE_free> roots_;
  std::atomic<std::uint64_t> handshakes_{0};  // connections' first completed handshakes
  std::atomic<std::uint64_t> resumed_{0};     // of those, the ones that resumed a session
};

}  // namespace httpclient
