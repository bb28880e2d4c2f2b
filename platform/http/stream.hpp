#pragma once
// Internal to the http package: what a session reads from and writes to with Beast's reads
// and Asio's writes, the socket itself or TLS over it. Asio is included here, Beast is not.
//
// TLS calls are made on the session's event loop only, as the socket's own reads are; a
// cancelled wait (the socket leaving the loop for a worker) completes without one.

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/tls.hpp"

namespace http::detail {

// The error a TLS call's failure reads as: an errno value as the socket's own, the end of
// the peer's stream as Asio's eof (Beast's end_of_stream or partial_message then), a TLS
// failure as an aborted connection.
inline boost::system::error_code TLSError(int err) {
  if (err == 0) return {};
  if (err == wire::TLSConn::kEOF) return boost::asio::error::eof;
  if (err == wire::TLSConn::kFailed) return boost::asio::error::connection_aborted;
  return {err, boost::asio::error::get_system_category()};
}

class Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit Stream(boost::asio::ip::tcp::socket& sock) : sock_(sock) {}
  void UseTLS(wire::TLSConn* tls) { tls_ = tls; }

  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& bufs, Handler&& handler) {
    if (tls_ == nullptr) return sock_.async_read_some(bufs, std::forward<Handler>(handler));
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        TLSOp<Buffers, false>{sock_, *tls_, bufs}, handler, sock_);
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& bufs, Handler&& handler) {
    if (tls_ == nullptr) return sock_.async_write_some(bufs, std::forward<Handler>(handler));
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        TLSOp<Buffers, true>{sock_, *tls_, bufs}, handler, sock_);
  }

 private:
  // One TLS read or write of the first non-empty buffer: tried at once, then after each wait
  // for what OpenSSL asks for (a read may need to write, and a write to read). A result ready
  // at once is posted, as Asio never completes inside the call that starts an operation.
  template <class Buffers, bool Write>
  struct TLSOp {
    boost::asio::ip::tcp::socket& sock;
    wire::TLSConn& tls;
    Buffers bufs;
    bool started = false;
    bool done = false;
    boost::system::error_code result{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (done) return self.complete(result, n);
      if (ec) return self.complete(ec, 0);
      const bool starting = !std::exchange(started, true);
      wire::TLSConn::IO io;
      for (auto it = boost::asio::buffer_sequence_begin(bufs);
           it != boost::asio::buffer_sequence_end(bufs); ++it) {
        if (it->size() == 0) continue;
        if constexpr (Write) {
          io = tls.Write(it->data(), it->size());
        } else {
          io = tls.Read(it->data(), it->size());
        }
        break;
      }
      using Want = wire::TLSConn::Want;
      using tcp = boost::asio::ip::tcp;
      if (io.want != Want::kNothing) {
        sock.async_wait(io.want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                        std::move(self));
        return;
      }
      result = TLSError(io.err);
      n = io.n;
      if (!starting) return self.complete(result, n);
      done = true;
      boost::asio::post(sock.get_executor(), std::move(self));
    }
  };

  boost::asio::ip::tcp::socket& sock_;
  wire::TLSConn* tls_ = nullptr;
};

}  // namespace http::detail
