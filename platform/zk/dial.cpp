// Dialers: plain TCP and TLS over TCP (OpenSSL), both returning non-blocking streams for the
// client's poll loop. Failures name the operation and the peer: "dial tcp ADDR: connect:
// connection refused", "read tcp PEER: ...", "EOF", "tls: ..." (the words of Go's net and
// crypto/tls, as the suite's other daemons log them).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net/net.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/keypair.hpp"
#include "platform/ossl/socketbio.hpp"
#include "platform/zk/zk.hpp"

namespace zk {
namespace {

using Clock = std::chrono::steady_clock;

// Opens TCP connections and TLS sessions over them, and wraps each in a Stream whose non-blocking
// Read and Write report bytes moved, which readiness to wait for, or an error. dialFd resolves the
// address and tries each result in turn until the deadline, and DialTCP wraps the socket in a
// TcpStream. TLSDialer builds one OpenSSL context from the config, using only the configured
// roots, an optional client key pair, version bounds and peer verification. It returns a Dialer
// closure that shares that context, dials TCP, sets the expected server name and drives the
// handshake with poll until the same deadline. Every OpenSSL failure is turned into a text error
// by tlsFailure, which first clears the error queue.
Stream::IO moved(std::size_t n) {
  Stream::IO io;
  io.n = n;
  return io;
}
// Sets exactly one of wantRead or wantWrite, chosen by onRead, so the caller's poll loop knows
// which readiness to wait for before calling again.
Stream::IO wouldBlock(bool onRead) {
  Stream::IO io;
  (onRead ? io.wantRead : io.wantWrite) = true;
  return io;
}
Stream::IO broken(errors::error err) {
  Stream::IO io;
  io.err = std::move(err);
  return io;
}

// Built once on first use and shared: a peer's TCP close, a TLS close_notify and a TLS unexpected
// EOF all report this same error.
errors::error eofError() {
  static const errors::error e = errors::New("EOF");
  return e;
}

// The numeric flags stop getnameinfo from doing a reverse DNS lookup, so building error text never
// blocks; a formatting failure yields "?".
std::string numericAddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return net::JoinHostPort(host, port);
}

// Clamps the remaining time to the range 0 to 2^30 ms so it fits poll's int timeout; with 1500 ms
// left it returns 1500, and once the deadline has passed it returns 0, which makes poll return at
// once.
int millisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// On success fd is the connected socket and err is empty; on failure fd stays -1 and err holds the
// reason.
struct Fd {
  int fd = -1;
  std::string peer;  // "ip:port"
  errors::error err;
};

// A non-blocking TCP connection to address, trying each of its addresses until deadline.
Fd dialFd(std::string_view address, Clock::time_point deadline) {
  Fd out;
  // A malformed address fails here, before any name lookup.
  auto hp = net::SplitHostPort(address);
  if (hp.err) {
    out.err = errors::New("dial tcp: " + hp.err->Error());
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // With AF_UNSPEC the list may hold both IPv4 and IPv6 entries; lookup failures are mapped to
  // text such as "dial tcp: lookup HOST: no such host".
  if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "lookup " + hp.host + ": no such host"
                      : rc == EAI_SERVICE ? "lookup tcp/" + hp.port + ": unknown port"
                                          : "lookup " + hp.host + ": " + gai_strerror(rc);
    out.err = errors::New("dial tcp: " + why);
    return out;
  }
  // Frees the address list on every return path below, including the success path inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const std::string peer = numericAddr(ai->ai_addr, ai->ai_addrlen);
    // Only the first failure is kept, so when several addresses fail the error names the first one
    // tried.
    const auto fail = [&](std::string why) {
      if (!out.err) out.err = errors::New("dial tcp " + peer + ": " + why);
    };
    // The deadline is checked before each address, so a slow first address can leave later ones
    // untried.
    if (millisLeft(deadline) == 0) {
      fail("i/o timeout");
      break;
    }
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("socket: " + os::ErrnoText(errno));
      continue;
    }
    // On a non-blocking socket connect usually returns EINPROGRESS; a result of 0 means it
    // connected at once, and soErr is then 0.
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int soErr = rc == 0 ? 0 : errno;
    if (soErr == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        // EINTR retries recompute the remaining time; n of 0 (timeout) and a poll error are both
        // reported as an i/o timeout.
        n = poll(&p, 1, millisLeft(deadline));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        close(fd);
        fail("i/o timeout");
        continue;
      }
      socklen_t len = sizeof soErr;
      // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 means connected,
      // otherwise the errno it failed with.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    }
    if (soErr != 0) {
      close(fd);
      fail("connect: " + os::ErrnoText(soErr));
      continue;
    }
    const int one = 1;
    // Turns off Nagle batching so small requests leave at once; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.fd = fd;
    out.peer = peer;
    // Drops any error recorded for earlier addresses so the caller sees success.
    out.err = nullptr;
    return out;
  }
  // Every failure inside the loop already sets err, so this text appears only when the lookup
  // returned no entries.
  if (!out.err) out.err = errors::New("dial tcp " + std::string(address) + ": no address");
  return out;
}

// Owns the socket, which is closed on destruction.
class TcpStream final : public Stream {
 public:
  TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~TcpStream() override { Close(); }
  int FD() const override { return fd_; }

  // Makes one recv per call; 0 bytes from recv means the peer closed, reported as EOF.
  IO Read(char* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = recv(fd_, buf, len, 0);
      if (n > 0) return moved(static_cast<std::size_t>(n));
      if (n == 0) return broken(eofError());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(true);
      return broken(errors::New("read tcp " + peer_ + ": " + os::ErrnoText(errno)));
    }
  }

  IO Write(const char* buf, std::size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; a
      // short count is returned as is for the caller to retry the rest.
      const ssize_t n = send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return moved(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(false);
      return broken(errors::New("write tcp " + peer_ + ": " + os::ErrnoText(errno)));
    }
  }

  // Safe to call more than once: fd_ is reset to -1, so the destructor after an explicit Close
  // does not close a reused descriptor.
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string peer_;
};

// --- TLS ---

const char* alertText(int alert) {
  // Maps a TLS alert number to text; unlisted alerts give nullptr, and tlsFailure then falls back
  // to OpenSSL's reason string.
  switch (alert) {
    case SSL_AD_CLOSE_NOTIFY:
      return "close notify";
    case SSL_AD_UNEXPECTED_MESSAGE:
      return "unexpected message";
    case SSL_AD_BAD_RECORD_MAC:
      return "bad record MAC";
    case SSL_AD_HANDSHAKE_FAILURE:
      return "handshake failure";
    case SSL_AD_BAD_CERTIFICATE:
      return "bad certificate";
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
      return "unsupported certificate";
    case SSL_AD_CERTIFICATE_REVOKED:
      return "revoked certificate";
    case SSL_AD_CERTIFICATE_EXPIRED:
      return "expired certificate";
    case SSL_AD_CERTIFICATE_UNKNOWN:
      return "unknown certificate";
    case SSL_AD_ILLEGAL_PARAMETER:
      return "illegal parameter";
    case SSL_AD_UNKNOWN_CA:
      return "unknown certificate authority";
    case SSL_AD_ACCESS_DENIED:
      return "access denied";
    case SSL_AD_DECODE_ERROR:
      return "error decoding message";
    case SSL_AD_DECRYPT_ERROR:
      return "error decrypting message";
    case SSL_AD_PROTOCOL_VERSION:
      return "protocol version not supported";
    case SSL_AD_INSUFFICIENT_SECURITY:
      return "insufficient security level";
    case SSL_AD_INTERNAL_ERROR:
      return "internal error";
    case SSL_AD_MISSING_EXTENSION:
      return "missing extension";
    case SSL_AD_UNRECOGNIZED_NAME:
      return "unrecognized name";
    case SSL_AD_CERTIFICATE_REQUIRED:
      return "certificate required";
    default:
      return nullptr;
  }
}

std::string verifyText(long result, std::string_view host) {
  // Groups related verify codes into one message; for example, a self-signed leaf and a missing
  // issuer both read "signed by unknown authority". Other codes use OpenSSL's own string with an
  // "x509: " prefix.
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for " + std::string(host);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

// The failure of an SSL call that returned r; sysErr is errno right after it.
errors::error tlsFailure(SSL* ssl, int r, int sysErr, std::string_view host) {
  // Classifies the call and takes the last queued error before clearing the queue, so stale
  // entries cannot leak into the next SSL call.
  const int e = SSL_get_error(ssl, r);
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return eofError();
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(code);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      return errors::New(verifyText(SSL_get_verify_result(ssl), host));
    }
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return eofError();
    // Alerts received from the peer appear as reasons offset by SSL_AD_REASON_OFFSET; a peer's
    // handshake_failure alert becomes "remote error: tls: handshake failure".
    if (reason >= SSL_AD_REASON_OFFSET) {
      if (const char* a = alertText(reason - SSL_AD_REASON_OFFSET)) {
        return errors::New(std::string("remote error: tls: ") + a);
      }
    }
  }
  if (code != 0) {
    const char* why = ERR_reason_error_string(code);
    return errors::New(std::string("tls: ") + (why != nullptr ? why : "handshake failure"));
  }
  // A syscall failure with nothing queued is the socket's errno, or EOF when errno is 0, that is,
  // the peer dropped TCP without close_notify.
  if (e == SSL_ERROR_SYSCALL) return sysErr != 0 ? errors::New(os::ErrnoText(sysErr)) : eofError();
  return errors::New("tls: handshake failure");
}

// Owns both the SSL object and the socket; Close frees the SSL before closing the descriptor it
// reads from.
class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SSL* ssl, std::string host) : fd_(fd), ssl_(ssl), host_(std::move(host)) {}
  ~TlsStream() override { Close(); }
  int FD() const override { return fd_; }

  IO Read(char* buf, std::size_t len) override {
    // Clearing first means a failure's peeked error code comes only from this call.
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf, len, &n);
    if (r == 1) return moved(n);
    // errno is captured right after the SSL call, before anything else can change it.
    return Failed(r, errno);
  }

  IO Write(const char* buf, std::size_t len) override {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, buf, len, &n);
    if (r == 1) return moved(n);
    return Failed(r, errno);
  }

  void Close() override {
    if (ssl_ != nullptr) {
      // Best effort close_notify after a clean handshake; never waits for the peer's.
      if (!broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Want-read and want-write are not failures, and either can come from Read or Write. Any other
  // result marks the stream broken, so Close then skips SSL_shutdown.
  IO Failed(int r, int sysErr) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return wouldBlock(true);
      case SSL_ERROR_WANT_WRITE:
        return wouldBlock(false);
      default:
        broken_ = true;
        return broken(tlsFailure(ssl_, r, sysErr, host_));
    }
  }

  int fd_;
  SSL* ssl_;
  std::string host_;
  bool broken_ = false;
};

// PEM reading never prompts on a terminal for a pass phrase.
int noPassword(char*, int, int, void*) {
  return 0;
}

errors::error loadRoots(SSL_CTX* ctx, const std::string& caFile) {
  auto [pem, err] = os::ReadFile(caFile);
  if (err) return err;
  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it; the default roots are gone
  ossl::BioPtr bio = ossl::MemBio(pem);
  // Reads certificates until the end or the first block that does not parse; the error left by the
  // last attempt is cleared below. With no certificates the store is empty and every peer check
  // fails.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  return nullptr;
}

// The first certificate becomes the leaf; the rest are sent as its chain, and one that cannot be
// added is dropped silently.
errors::error loadKeyPair(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  ossl::KeyPair pair = ossl::LoadKeyPair(certFile, keyFile);
  if (pair.err) return pair.err;
  if (SSL_CTX_use_certificate(ctx, pair.certs.front().get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: failed to parse certificate from " + certFile);
  }
  for (std::size_t i = 1; i < pair.certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair.certs[i].get()) != 1) ERR_clear_error();
  }
  const bool ok =
      SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!ok) return errors::New("tls: private key does not match public key");
  return nullptr;
}

}  // namespace

// serverName is ignored, but the signature matches Dialer so callers can use plain TCP and TLS
// interchangeably.
std::pair<std::unique_ptr<Stream>, errors::error> DialTCP(std::string_view address,
                                                          std::string_view /*serverName*/,
                                                          std::chrono::milliseconds timeout) {
  Fd fd = dialFd(address, Clock::now() + timeout);
  if (fd.err) return {nullptr, fd.err};
  return {std::make_unique<TcpStream>(fd.fd, std::move(fd.peer)), nullptr};
}

std::pair<Dialer, errors::error> TLSDialer(const TLSDialConfig& cfg) {
  // The context is shared_ptr-owned so the returned Dialer keeps it alive for every later dial.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), ossl::Deleter<SSL_CTX_free>());
  if (!ctx) {
    ERR_clear_error();
    return {nullptr, errors::New("tls: cannot create a TLS context")};
  }
  if (auto err = loadRoots(ctx.get(), cfg.caFile)) return {nullptr, err};
  // No certificate at all is allowed (the server then refuses the handshake); half of one is not.
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    if (auto err = loadKeyPair(ctx.get(), cfg.certFile, cfg.keyFile)) return {nullptr, err};
  }
  // These are OpenSSL version constants, and 0 means the lowest or highest version the library
  // supports.
  if (SSL_CTX_set_min_proto_version(ctx.get(), cfg.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), cfg.maxVersion) != 1) {
    ERR_clear_error();
    return {nullptr, errors::New("tls: unsupported protocol version bounds")};
  }
  // Partial writes let SSL_write_ex report a short count like send does; the moving-buffer mode
  // lets a retry after want-write pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With SSL_VERIFY_PEER a bad chain or name aborts the handshake, which tlsFailure then reports
  // through verifyText.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A wildcard must be a whole label: "*.domain" may match, but "f*.domain" never does.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx.get()),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  Dialer dial =
      [ctx](
          std::string_view address, std::string_view serverName,
          std::chrono::milliseconds timeout) -> std::pair<std::unique_ptr<Stream>, errors::error> {
    auto hp = net::SplitHostPort(address);
    if (hp.err) return {nullptr, hp.err};
    const std::string name = serverName.empty() ? hp.host : std::string(serverName);
    // One deadline covers both the TCP connect and the TLS handshake.
    const auto deadline = Clock::now() + timeout;
    Fd fd = dialFd(address, deadline);
    if (fd.err) return {nullptr, fd.err};

    SSL* ssl = SSL_new(ctx.get());
    // release hands the BIO to SSL_set_bio below; with the same BIO for read and write, the SSL
    // object owns it.
    BIO* bio = ssl != nullptr ? ossl::NewSocketBio(fd.fd).release() : nullptr;
    if (bio == nullptr) {
      if (ssl != nullptr) SSL_free(ssl);
      close(fd.fd);
      ERR_clear_error();
      return {nullptr, errors::New("tls: cannot create a TLS connection")};
    }
    SSL_set_bio(ssl, bio, bio);
    // Built before any later step can fail, so each early return below frees the SSL and closes
    // the socket through the destructor.
    auto stream = std::make_unique<TlsStream>(fd.fd, ssl, name);

    // The expected server name: an IP address is checked against the IP SANs and sent
    // without SNI; a name against the DNS SANs, and sent as SNI.
    const bool named = net::IsIP(name)
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                           : SSL_set1_host(ssl, name.c_str()) == 1 &&
                                 SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    if (!named) {
      ERR_clear_error();
      return {nullptr, errors::New("tls: invalid server name " + name)};
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl);
      if (r == 1) break;
      // errno is taken before SSL_get_error, which tlsFailure needs to tell a socket error from a
      // clean EOF.
      const int sysErr = errno;
      const int e = SSL_get_error(ssl, r);
      short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (want == 0) return {nullptr, tlsFailure(ssl, r, sysErr, name)};
      pollfd p{fd.fd, want, 0};
      int n;
      do {
        n = poll(&p, 1, millisLeft(deadline));
      } while (n < 0 && errno == EINTR);
      // The timeout message names the resolved peer, not the server name.
      if (n == 0) return {nullptr, errors::New("tls: handshake timed out with " + fd.peer)};
    }
    return {std::move(stream), nullptr};
  };
  return {std::move(dial), nullptr};
}

}  // namespace zk
