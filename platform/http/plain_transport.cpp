// The transport of a plain HTTP connection: the socket's own non-blocking calls.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/error.hpp>

#include "platform/http/transport.hpp"
#include "platform/os/os.hpp"

namespace http::detail {
namespace {

// Asio's asynchronous writes hand at most this many buffers at once; the session two.
constexpr std::size_t kMaxBuffers = 64;

// Calls recv and sendmsg on the descriptor directly; it has no handshake, buffers nothing (Pending
// is always false) and its Close leaves the descriptor alone.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  bool Handshakes() const override { return false; }
  IO Handshake() override { return {}; }

  IO Read(boost::asio::mutable_buffer buf) override {
    // A zero-length read returns before recv, whose 0 would otherwise read as end of stream.
    if (buf.size() == 0) return {};
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<std::size_t>(n)};
      if (n == 0) return {0, Want::kNothing, boost::asio::error::eof};
      if (errno == EINTR) continue;
      return failed(errno, Want::kRead);
    }
  }

  IO Write(std::span<const boost::asio::const_buffer> bufs) override {
    // Empty buffers are skipped and at most 64 go into one call; the byte count returned tells the
    // caller how much was taken.
    std::array<iovec, kMaxBuffers> iov{};
    std::size_t count = 0;
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      if (count == iov.size()) break;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return {};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an errno instead of raising SIGPIPE;
      // a short count is returned as is.
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return {static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      return failed(errno, Want::kWrite);
    }
  }

  Peer PeekPeer() override {
    char c;
    // Peeks one byte without waiting or consuming it: data means the peer is sending, would-block
    // means unknown, and a closed stream or any other error means gone.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peer::kSending;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::kUnknown;
    return Peer::kGone;
  }

  bool Pending() const override { return false; }
  void Close() override {}
  std::size_t CoalesceBytes() const override { return 0; }
  std::string Failure() const override { return failure_; }

 private:
  // A call that would block waits for want; any other errno is the connection's failure.
  IO failed(int err, Want want) {
    if (err == EAGAIN || err == EWOULDBLOCK) return {0, want, {}};
    // Kept for Failure(); a would-block above leaves the earlier text untouched.
    failure_ = os::ErrnoText(err);
    return {0, Want::kNothing, {err, boost::asio::error::get_system_category()}};
  }

  int fd_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(int fd) {
  return std::make_unique<PlainTransport>(fd);
}

}  // namespace http::detail
