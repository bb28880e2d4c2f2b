// The server's TLS context: what a listener serves with, built from PEM files and the settings
// file's bounds. A connection's TLS is its transport (tls_transport.cpp).

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/keypair.hpp"
#include "platform/ossl/ossl.hpp"

namespace http {
namespace {

using Result = std::pair<std::shared_ptr<SSL_CTX>, errors::error>;

Result failed(std::string text) {
  ERR_clear_error();
  return {nullptr, errors::New(std::move(text))};
}

int noPassphrase(char*, int, int, void*) {
  return 0;
}

errors::error useKeyPair(SSL_CTX* ctx, const ServerTLSOptions& o) {
  ossl::KeyPair pair = ossl::LoadKeyPair(o.CertFile, o.KeyFile);
  if (pair.err) return pair.err;
  bool ok = SSL_CTX_use_certificate(ctx, pair.certs.front().get()) == 1;
  for (std::size_t i = 1; ok && i < pair.certs.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, pair.certs[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  return ok ? nullptr : errors::New("tls: cannot use the key pair of " + o.CertFile);
}

// Client certificates must chain to the file's CAs only (not the system's), and the
// handshake names those CAs, so that a client with several certificates picks the right one.
errors::error requireClientCerts(SSL_CTX* ctx, const std::string& caFile) {
  auto [pem, err] = os::ReadFile(caFile);
  if (err) return err;
  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  ossl::BioPtr bio = ossl::MemBio(pem);
  int found = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    const ossl::X509Ptr owned(cert);
    if (X509_STORE_add_cert(store, cert) != 1) continue;
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
      sk_X509_NAME_push(names, name);
    }
    ++found;
  }
  ERR_clear_error();
  SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them
  if (found == 0) return errors::New("tls: no certificate in client CA file " + caFile);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return nullptr;
}

}  // namespace

std::pair<std::shared_ptr<ssl_ctx_st>, errors::error> NewServerTLS(const ServerTLSOptions& o) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), ossl::Deleter<SSL_CTX_free>());
  if (!ctx) return failed("tls: cannot create a TLS context");
  if (errors::error err = useKeyPair(ctx.get(), o)) return {nullptr, err};
  if (!o.ClientCAFile.empty()) {
    if (errors::error err = requireClientCerts(ctx.get(), o.ClientCAFile)) return {nullptr, err};
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), o.MinVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), o.MaxVersion) != 1) {
    return failed("tls: unsupported protocol version bounds");
  }
  if (!o.Groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), o.Groups.c_str()) != 1) {
    return failed("tls: unsupported key-exchange groups " + o.Groups);
  }
  // Partial writes: a session sends what the socket takes and waits for the rest. Released
  // buffers: an idle kept-alive connection holds no record buffers (about 34 KiB each).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead takes a whole record (often a whole request) in one read(2) instead of two.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // A client that ends its stream without close_notify has ended it all the same: HTTP's own
  // framing tells a cut request. Renegotiation is never wanted from a client.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Resumed sessions (tickets, or the cache for TLS 1.2) need a context id once client
  // certificates are verified; without one OpenSSL refuses every resumption.
  static constexpr unsigned char kSessionContext[] = "vyr-http";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  return {std::move(ctx), nullptr};
}

}  // namespace http
