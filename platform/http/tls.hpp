#pragma once
// Internal to the http package: one connection's TLS over the session's non-blocking socket.
// Each call does what the socket allows now and says what it waits for; the session decides
// how to wait (its event loop, or a worker's poll). OpenSSL stays in tls.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace http::wire {

class TLSConn {
 public:
  enum class Want : std::uint8_t { kNothing, kRead, kWrite };
  static constexpr int kEOF = -1;     // the peer closed its side (close_notify or end of stream)
  static constexpr int kFailed = -2;  // a TLS failure; Failure() tells it

  struct IO {
    std::size_t n = 0;
    Want want = Want::kNothing;  // nothing done yet: call again once the socket allows it
    int err = 0;                 // 0, an errno value, kEOF or kFailed
  };

  // A server side connection on fd, which stays the caller's (it may move in and out of an
  // event loop, its number unchanged). Null when OpenSSL cannot make one.
  static std::unique_ptr<TLSConn> New(ssl_ctx_st* ctx, int fd);
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  [[nodiscard]] IO Handshake();
  [[nodiscard]] IO Read(void* buf, std::size_t len);
  // A partial write leaves the rest to the next call, which must start where this one ended.
  [[nodiscard]] IO Write(const void* buf, std::size_t len);
  // What the peer did, for a socket that became readable while no read is pending: sent data
  // (the next request), closed or broke the connection, or nothing that tells yet (a partial
  // record, a message of TLS itself).
  enum class Peer : std::uint8_t { kSending, kGone, kUnknown };
  [[nodiscard]] Peer PeekPeer();
  // Whether bytes read from the socket wait in the connection: a wait on the socket would
  // miss them.
  [[nodiscard]] bool Pending() const;
  // Sends close_notify if the connection got that far and has not failed; never waits.
  void Close();
  // Why the last call failed, in words for a log line.
  [[nodiscard]] const std::string& Failure() const { return failure_; }

 private:
  explicit TLSConn(ssl_st* ssl) : ssl_(ssl) {}
  IO result(int r);

  ssl_st* ssl_;
  bool failed_ = false;
  bool closed_ = false;
  std::string failure_;
};

}  // namespace http::wire
