#pragma once
// Internal to the http package: what a session reads from and writes to, the socket itself
// (plain_transport.cpp) or TLS over it (tls_transport.cpp). Every call does what the
// non-blocking socket allows now and says what it waits for; the session decides how to wait
// (its event loop through stream.hpp, or a worker's poll). Asio's error codes, no Beast.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

struct ssl_ctx_st;

namespace http::detail {

class Transport {
 public:
  enum class Want : std::uint8_t { kNothing, kRead, kWrite };

  struct IO {
    std::size_t n = 0;  // bytes moved, also those a write moved before it waited or failed
    Want want = Want::kNothing;  // no more now: call again once the socket allows it
    // An errno value as the socket's own, the end of the peer's stream as Asio's eof (Beast's
    // end_of_stream or partial_message then), a TLS failure as an aborted connection.
    boost::system::error_code ec{};
  };

  // What the peer did, for a socket that became readable while no read is pending: sent data
  // (the next request), closed or broke the connection, or nothing that tells yet (a partial
  // TLS record, a message of TLS itself).
  enum class Peer : std::uint8_t { kSending, kGone, kUnknown };

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  // Whether the connection starts with a handshake (Handshake) before its first request.
  [[nodiscard]] virtual bool Handshakes() const = 0;
  // One step of the handshake, called once the client has sent its first bytes; an error of
  // kPlainHTTP means the client spoke plain HTTP to this port.
  [[nodiscard]] virtual IO Handshake() = 0;
  [[nodiscard]] virtual IO Read(boost::asio::mutable_buffer buf) = 0;
  // Writes what the connection takes now from the buffers, in order. A short write leaves the
  // rest to the next call, which must start where this one ended.
  [[nodiscard]] virtual IO Write(std::span<const boost::asio::const_buffer> bufs) = 0;
  [[nodiscard]] virtual Peer PeekPeer() = 0;
  // Whether bytes read from the socket wait in the transport: a wait on the socket would miss
  // them.
  [[nodiscard]] virtual bool Pending() const = 0;
  // Ends the transport's own protocol (TLS's close_notify) if it has one; never waits.
  virtual void Close() = 0;
  // A reply of up to this many bytes is better written in one piece (head and body copied
  // together): one TLS record instead of two. 0 when copying gains nothing.
  [[nodiscard]] virtual std::size_t CoalesceBytes() const = 0;
  // Why the last call failed, in words for a log line.
  [[nodiscard]] virtual std::string Failure() const = 0;
};

// The error of a Handshake that found plain HTTP where a TLS record should be.
[[nodiscard]] const boost::system::error_code& PlainHTTPError();

// The socket fd itself; fd stays the caller's (it may move in and out of an event loop, its
// number unchanged).
[[nodiscard]] std::unique_ptr<Transport> NewPlainTransport(int fd);
// A server side TLS connection over fd, which stays the caller's. Null when OpenSSL cannot
// make one.
[[nodiscard]] std::unique_ptr<Transport> NewTLSTransport(ssl_ctx_st* ctx, int fd);

}  // namespace http::detail
