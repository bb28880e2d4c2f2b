// The server over TLS: its own client on real sockets (OpenSSL, blocking), certificates made
// here by a throw-away CA. What TLS changes is checked: keep-alive and pipelining on the
// event loop and on a worker, large bodies both ways, the handshake under the read deadline,
// a hang-up seen through close_notify, graceful shutdown, plain HTTP on the TLS port, a context
// replaced while serving, and the context's start-up errors.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/http.hpp"
#include "tests/platform/http/test_server.hpp"
#include "platform/ossl/ossl.hpp"
#include "tests/support/client.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::Reply;

constexpr auto kPatience = 20s;

// ---- certificates --------------------------------------------------------------------------

ossl::PKeyPtr newKey() {
  return ossl::PKeyPtr(EVP_EC_gen("P-256"));
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by issuer (itself when null).
ossl::X509Ptr newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                      const char* usage) {
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign");
  } else {
    addExt(cert.get(), signer, NID_ext_key_usage, usage);
    addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A CA, a server certificate for 127.0.0.1 and a client certificate, as PEM files.
struct Certs {
  std::string dir, ca, serverCert, serverKey, clientCert, clientKey;
  std::string renewedCert, renewedKey;  // another server certificate of the same CA

  Certs() {
    char tmpl[] = "/tmp/vyr-tls.XXXXXX";
    dir = mkdtemp(tmpl);
    ca = dir + "/ca.pem";
    serverCert = dir + "/server-cert.pem";
    serverKey = dir + "/server-key.pem";
    clientCert = dir + "/client-cert.pem";
    clientKey = dir + "/client-key.pem";
    renewedCert = dir + "/renewed-cert.pem";
    renewedKey = dir + "/renewed-key.pem";
    auto caKey = newKey(), srvKey = newKey(), cliKey = newKey(), renKey = newKey();
    auto caCert = newCert(caKey.get(), "test-ca", nullptr, nullptr, nullptr);
    auto srv = newCert(srvKey.get(), "server", caCert.get(), caKey.get(), "serverAuth");
    auto cli = newCert(cliKey.get(), "client", caCert.get(), caKey.get(), "clientAuth");
    auto ren = newCert(renKey.get(), "renewed", caCert.get(), caKey.get(), "serverAuth");
    writePEM(ca, caCert.get(), nullptr);
    writePEM(serverCert, srv.get(), nullptr);
    writePEM(serverKey, nullptr, srvKey.get());
    writePEM(clientCert, cli.get(), nullptr);
    writePEM(clientKey, nullptr, cliKey.get());
    writePEM(renewedCert, ren.get(), nullptr);
    writePEM(renewedKey, nullptr, renKey.get());
  }
  ~Certs() { std::filesystem::remove_all(dir); }
};

const Certs& certs() {
  static const Certs c;
  return c;
}

// ---- server and client ---------------------------------------------------------------------

// A TestServer that serves TLS with the test CA's server certificate.
class TLSServer : public testsupport::TestServer {
 public:
  explicit TLSServer(http::Handler h, const std::function<void(http::ServerConfig&)>& tweak = {})
      : TestServer(std::move(h), [&tweak](http::ServerConfig& cfg) {
          auto [ctx, err] = http::NewServerTLS({.CertFile = certs().serverCert,
                                                .KeyFile = certs().serverKey,
                                                .MinVersion = TLS1_2_VERSION,
                                                .MaxVersion = TLS1_3_VERSION});
          EXPECT_EQ(err, nullptr) << errors::Text(err);
          cfg.TLS = std::move(ctx);
          if (tweak) tweak(cfg);
        }) {}
};

// One TLS connection that checks the server's certificate against the test CA.
class TLSClient {
 public:
  explicit TLSClient(std::uint16_t port) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx_.get(), certs().ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
    connected_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }
  ~TLSClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  // The common name of the certificate the server presented.
  std::string PeerName() const {
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    char cn[256] = "";
    if (peer != nullptr) {
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    }
    return cn;
  }

  bool Send(std::string_view data) {
    return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // One reply framed by Content-Length.
  Reply ReadResponse() {
    for (;;) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply head = testsupport::ParseReply(pending_.substr(0, end + 4));
        const std::size_t want = end + 4 + std::stoul("0" + head.Header("Content-Length"));
        if (pending_.size() >= want) {
          Reply r = testsupport::ParseReply(pending_.substr(0, want));
          r.complete = true;
          pending_.erase(0, want);
          return r;
        }
      }
      if (!fill()) return testsupport::ParseReply(std::exchange(pending_, ""));
    }
  }
  // Whether the server closed the connection with nothing more to read.
  bool PeerClosed() { return !fill() && pending_.empty(); }
  // close_notify, then the end of the stream: how a TLS client hangs up.
  void HangUp() {
    SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool fill() {
    char buf[16384];
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    ERR_clear_error();
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  ossl::SslCtxPtr ctx_;
  ossl::SslPtr ssl_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string request(std::string_view path, std::string_view body = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// ---- tests ---------------------------------------------------------------------------------

// Requests one after the other and pipelined on one connection, with bodies of a few MiB
// both ways (records split over partial writes), answered in order, whether handlers run on
// the event loop or on a worker that then reads the connection itself.
TEST(ServerTLS, KeepAlivePipeliningAndLargeBodies) {
  for (const bool inlined : {true, false}) {
    SCOPED_TRACE(inlined ? "on the event loop" : "on a worker");
    TLSServer srv(
        [](http::ResponseWriter& w, http::Request& r) {
          if (r.Path == "/big") return w.Write(std::string(4 << 20, 'x'));
          w.Write(r.Path + " " + std::to_string(r.Body.size()));
        },
        [&](http::ServerConfig& cfg) { cfg.Inline = [&](const http::Request&) { return inlined; }; });
    TLSClient c(srv.port());
    ASSERT_TRUE(c.Connected());
    for (const char* path : {"/a", "/b"}) {
      ASSERT_TRUE(c.Send(request(path)));
      EXPECT_EQ(c.ReadResponse().body, std::string(path) + " 0");
    }
    ASSERT_TRUE(c.Send(request("/c", "hello") + request("/d") + request("/e")));
    EXPECT_EQ(c.ReadResponse().body, "/c 5");
    EXPECT_EQ(c.ReadResponse().body, "/d 0");
    EXPECT_EQ(c.ReadResponse().body, "/e 0");

    ASSERT_TRUE(c.Send(request("/up", std::string(3 << 20, 'y'))));
    EXPECT_EQ(c.ReadResponse().body, "/up " + std::to_string(3 << 20));
    ASSERT_TRUE(c.Send(request("/big")));
    const Reply big = c.ReadResponse();
    EXPECT_TRUE(big.complete);
    EXPECT_EQ(big.body, std::string(4 << 20, 'x'));
    ASSERT_TRUE(c.Send(request("/after")));
    EXPECT_EQ(c.ReadResponse().body, "/after 0");
  }
}

// The header limit holds over TLS as over plain HTTP.
TEST(ServerTLS, HeaderLimit) {
  TLSServer srv([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); },
                [](http::ServerConfig& cfg) { cfg.MaxHeaderBytes = 1024; });
  TLSClient c(srv.port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8192, 'h') + "\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
}

// A client that never finishes its handshake is dropped at the read deadline, as one that
// never sends its request would be.
TEST(ServerTLS, HandshakeRunsUnderTheReadTimeout) {
  TLSServer srv([](http::ResponseWriter&, http::Request&) {},
                [](http::ServerConfig& cfg) { cfg.ReadTimeout = 300ms; });
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00", 5)}) {
    SCOPED_TRACE(sent.size());
    Conn conn(srv.port());
    conn.Send(sent);
    auto [rest, closed] = conn.ReadToClose();
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest, "");
  }
}

TEST(ServerTLS, PlainHTTPGetsAPlainRefusal) {
  TLSServer srv([](http::ResponseWriter&, http::Request&) {});
  Conn conn(srv.port());
  conn.Send("POST /api HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  auto [reply, closed] = conn.ReadToClose();
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

// A TLS client hangs up with close_notify before its end of stream: that still ends the
// request's context while its handler runs on a worker.
TEST(ServerTLS, HangUpEndsTheRequestContext) {
  std::promise<void> entered;
  std::promise<std::string> ended;
  TLSServer srv([&](http::ResponseWriter& w, http::Request& r) {
    entered.set_value();
    const bool done = r.Context()->WaitFor(kPatience);
    ended.set_value(done ? errors::Text(r.Context()->Err()) : "still running");
    w.Write("late");
  });
  TLSClient c(srv.port());
  ASSERT_TRUE(c.Send(request("/wait")));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  c.HangUp();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "context canceled");
}

TEST(ServerTLS, GracefulShutdown) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto srv = std::make_unique<TLSServer>([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/slow") {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  TLSClient idle(srv->port());
  ASSERT_TRUE(idle.Send(request("/fast")));
  ASSERT_EQ(idle.ReadResponse().body, "done");
  TLSClient busy(srv->port());
  ASSERT_TRUE(busy.Send(request("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] { srv->server().Shutdown(); });
  EXPECT_TRUE(idle.PeerClosed()) << "an idle connection stays open during shutdown";
  release.set_value();
  ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
  const Reply r = busy.ReadResponse();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
}

// A context replaced while serving (a renewed certificate): connections accepted afterwards
// present the new certificate, one already open goes on with the old. A plain server has no
// context to replace.
TEST(ServerTLS, SetTLSServesNewConnectionsWithTheNewContext) {
  TLSServer srv([](http::ResponseWriter& w, http::Request& r) { w.Write(r.Path); });
  TLSClient before(srv.port());
  ASSERT_TRUE(before.Connected());
  EXPECT_EQ(before.PeerName(), "server");

  auto [renewed, err] =
      http::NewServerTLS({.CertFile = certs().renewedCert, .KeyFile = certs().renewedKey});
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(srv.server().SetTLS(renewed), nullptr);
  EXPECT_EQ(errors::Text(srv.server().SetTLS(nullptr)), "http: no TLS context");

  TLSClient after(srv.port());
  ASSERT_TRUE(after.Connected());
  EXPECT_EQ(after.PeerName(), "renewed");
  ASSERT_TRUE(after.Send(request("/after")));
  EXPECT_EQ(after.ReadResponse().body, "/after");
  ASSERT_TRUE(before.Send(request("/before")));
  EXPECT_EQ(before.ReadResponse().body, "/before");

  http::ServerConfig plainCfg;
  plainCfg.Addr = "127.0.0.1:0";
  http::Server plain(std::move(plainCfg));
  EXPECT_EQ(errors::Text(plain.SetTLS(renewed)), "http: the server serves plain HTTP");
}

TEST(ServerTLS, ContextErrorsNameTheFault) {
  const Certs& c = certs();
  const std::string missing = c.dir + "/missing.pem";
  struct Case {
    http::ServerTLSOptions opts;
    std::string err;
  } cases[] = {
      {{.CertFile = missing, .KeyFile = c.serverKey},
       "open " + missing + ": no such file or directory"},
      {{.CertFile = c.serverCert, .KeyFile = c.clientKey},
       "tls: private key does not match public key"},
      {{.CertFile = c.serverCert, .KeyFile = c.serverKey, .ClientCAFile = c.serverKey},
       "tls: no certificate in client CA file " + c.serverKey},
      {{.CertFile = c.serverCert, .KeyFile = c.serverKey, .MinVersion = 0x0399},
       "tls: unsupported protocol version bounds"},
      {{.CertFile = c.serverCert, .KeyFile = c.serverKey, .Groups = "P-256:nope"},
       "tls: unsupported key-exchange groups P-256:nope"},
  };
  for (const auto& k : cases) {
    auto [ctx, err] = http::NewServerTLS(k.opts);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(errors::Text(err), k.err);
  }
  auto [ctx, err] = http::NewServerTLS(
      {.CertFile = c.serverCert, .KeyFile = c.serverKey, .ClientCAFile = c.ca, .Groups = "X25519"});
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(err, nullptr);
}

}  // namespace
