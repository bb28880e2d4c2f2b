#include "platform/httpclient/tls.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <utility>

namespace httpclient {
namespace {

long curlVersion(std::uint16_t wire) {
  switch (wire) {
    case 0x0301:
      return CURL_SSLVERSION_TLSv1_0;
    case 0x0302:
      return CURL_SSLVERSION_TLSv1_1;
    case 0x0303:
      return CURL_SSLVERSION_TLSv1_2;
    case 0x0304:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_DEFAULT;
  }
}

int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int countedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TLS::TLS(TLSSettings settings) : settings_(std::move(settings)), roots_(X509_STORE_new()) {
  for (const auto& cert : settings_.roots) X509_STORE_add_cert(roots_.get(), cert.get());
}

void TLS::Apply(CURL* e) {
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);  // our roots only, set in onContext
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   curlVersion(settings_.minVersion) | (curlVersion(settings_.maxVersion) << 16));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
}

// Each new connection's TLS context gets the one trust store, the client certificate and the
// handshake counter; libcurl has set the version bounds and peer verification already.
CURLcode TLS::onContext(CURL*, void* sslctx, void* user) {
  auto* tls = static_cast<TLS*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set1_cert_store(ctx, tls->roots_.get());
  const TLSSettings& s = tls->settings_;
  if (SSL_CTX_use_certificate(ctx, s.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
  for (std::size_t i = 1; i < s.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, s.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, s.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_ex_data(ctx, ctxIndex(), tls);
  SSL_CTX_set_info_callback(ctx, onInfo);
  return CURLE_OK;
}

// Counts each connection's first completed handshake (TLS 1.3 reports the session tickets
// that follow as handshakes too).
void TLS::onInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, countedIndex()) != nullptr) return;
  SSL_set_ex_data(s, countedIndex(), s);
  auto* tls = static_cast<TLS*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  if (tls == nullptr) return;
  tls->handshakes_.fetch_add(1, std::memory_order_relaxed);
  if (SSL_session_reused(s)) tls->resumed_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace httpclient
