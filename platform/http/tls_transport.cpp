// The transport of a TLS connection: OpenSSL over the session's non-blocking socket, through
// a socket BIO on the descriptor (which stays the session's as it moves in and out of its
// event loop).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>

#include "platform/http/transport.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/ossl.hpp"
#include "platform/ossl/socketbio.hpp"

namespace http::detail {
namespace {

class PlainHTTPCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.transport"; }
  std::string message(int) const override {
    return "client sent an HTTP request to an HTTPS server";
  }
};

// Go's test for a client that speaks plain HTTP to a TLS port: the first five bytes, which
// would be a TLS record's header, read as the start of a common request line.
bool sentPlainHTTP(int fd) {
  char head[5];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  const std::string_view h(head, sizeof head);
  return h == "GET /" || h == "HEAD " || h == "POST " || h == "PUT /" || h == "OPTIO";
}

class TLSTransport final : public Transport {
 public:
  TLSTransport(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TLSTransport() override { SSL_free(ssl_); }

  bool Handshakes() const override { return true; }

  IO Handshake() override {
    if (!checked_) {
      checked_ = true;  // the first bytes, before OpenSSL reads them away
      if (sentPlainHTTP(fd_)) return {0, Want::kNothing, PlainHTTPError()};
    }
    clear();
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? IO{} : result(r);
  }

  IO Read(boost::asio::mutable_buffer buf) override {
    if (buf.size() == 0) return {};
    clear();
    return result(SSL_read(ssl_, buf.data(), clamp(buf.size())));
  }

  // Writes each buffer in turn until OpenSSL waits or fails: n counts what went before.
  IO Write(std::span<const boost::asio::const_buffer> bufs) override {
    std::size_t sent = 0;
    for (const auto& b : bufs) {
      const auto* data = static_cast<const char*>(b.data());
      for (std::size_t off = 0; off < b.size();) {
        clear();
        const IO io = result(SSL_write(ssl_, data + off, clamp(b.size() - off)));
        if (io.want != Want::kNothing || io.ec) return {sent, io.want, io.ec};
        off += io.n;
        sent += io.n;
      }
    }
    return {sent};
  }

  Peer PeekPeer() override {
    char c;
    clear();
    const IO io = result(SSL_peek(ssl_, &c, 1));
    if (io.n > 0) return Peer::kSending;
    return io.want != Want::kNothing ? Peer::kUnknown : Peer::kGone;
  }

  bool Pending() const override { return SSL_has_pending(ssl_) == 1; }

  // Sends close_notify if the connection got that far and has not failed; one try, as what
  // the socket does not take now is not waited for.
  void Close() override {
    if (closed_ || failed_ || SSL_is_init_finished(ssl_) != 1) return;
    closed_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // One TLS record.
  std::size_t CoalesceBytes() const override { return 16384; }
  std::string Failure() const override { return failure_; }

 private:
  static int clamp(std::size_t len) {
    return static_cast<int>(std::min<std::size_t>(len, 1 << 30));
  }

  // OpenSSL's error queue is per thread and SSL_get_error reads it, so every call starts with
  // it empty and leaves it so; errno is cleared too, as a failed call may not set it.
  static void clear() {
    ERR_clear_error();
    errno = 0;
  }

  // The outcome of an SSL call that returned r.
  IO result(int r) {
    IO io;
    if (r > 0) {
      io.n = static_cast<std::size_t>(r);
      return io;
    }
    const int sysErr = errno;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        io.want = Want::kRead;
        return io;
      case SSL_ERROR_WANT_WRITE:
        io.want = Want::kWrite;
        return io;
      case SSL_ERROR_ZERO_RETURN:
        io.ec = boost::asio::error::eof;
        failure_ = "EOF";
        return io;
      case SSL_ERROR_SYSCALL:
        failed_ = true;
        io.ec = sysErr != 0
                    ? boost::system::error_code(sysErr, boost::asio::error::get_system_category())
                    : boost::system::error_code(boost::asio::error::eof);
        failure_ = sysErr != 0 ? os::ErrnoText(sysErr) : "EOF";
        ERR_clear_error();
        return io;
      default: {
        failed_ = true;
        io.ec = boost::asio::error::connection_aborted;
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        failure_ = reason != nullptr ? reason : "TLS failure";
        ERR_clear_error();
        return io;
      }
    }
  }

  SSL* ssl_;
  int fd_;
  bool checked_ = false;  // for plain HTTP (see Handshake)
  bool failed_ = false;
  bool closed_ = false;
  std::string failure_;
};

}  // namespace

const boost::system::error_code& PlainHTTPError() {
  static const PlainHTTPCategory category;
  static const boost::system::error_code ec(1, category);
  return ec;
}

std::unique_ptr<Transport> NewTLSTransport(ssl_ctx_st* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  ossl::BioPtr bio = ssl != nullptr ? ossl::NewSocketBio(fd) : nullptr;
  if (!bio) {
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO* b = bio.release();
  SSL_set_bio(ssl, b, b);
  SSL_set_accept_state(ssl);
  return std::make_unique<TLSTransport>(ssl, fd);
}

}  // namespace http::detail
