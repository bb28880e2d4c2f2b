#pragma once
// Internal to the http package: a connection's transport as the stream that Beast's reads
// and Asio's writes take. Asio is included here, Beast is not.
//
// Transport calls are made on the session's event loop only, as the socket's own reads are;
// a cancelled wait (the socket leaving the loop for a worker) completes without one.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/transport.hpp"

namespace http::detail {

class Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit Stream(boost::asio::ip::tcp::socket& sock) : sock_(sock) {}

  // The transport every read and write goes through from now on; set before the first.
  void Use(std::unique_ptr<Transport> t) { transport_ = std::move(t); }
  [[nodiscard]] Transport& transport() { return *transport_; }
  [[nodiscard]] bool HasTransport() const { return transport_ != nullptr; }

  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& bufs, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        Op<Buffers, false>{sock_, *transport_, bufs}, handler, sock_);
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& bufs, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        Op<Buffers, true>{sock_, *transport_, bufs}, handler, sock_);
  }

 private:
  // One read into the first non-empty buffer, or one write of the buffers: tried at once,
  // then after each wait for what the transport asks for (TLS may need to write to read, and
  // to read to write). A result ready at once is posted, as Asio never completes inside the
  // call that starts an operation.
  template <class Buffers, bool Write>
  struct Op {
    boost::asio::ip::tcp::socket& sock;
    Transport& transport;
    Buffers bufs;
    bool started = false;
    bool done = false;
    Transport::IO io{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (done) return self.complete(io.ec, io.n);
      if (ec) return self.complete(ec, 0);
      const bool starting = !std::exchange(started, true);
      io = call();
      if (io.n == 0 && io.want != Transport::Want::kNothing) {
        using tcp = boost::asio::ip::tcp;
        sock.async_wait(
            io.want == Transport::Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            std::move(self));
        return;
      }
      if (!starting) return self.complete(io.ec, io.n);
      done = true;
      boost::asio::post(sock.get_executor(), std::move(self));
    }

    Transport::IO call() {
      auto it = boost::asio::buffer_sequence_begin(bufs);
      const auto end = boost::asio::buffer_sequence_end(bufs);
      if constexpr (Write) {
        // Up to as many buffers as one sendmsg takes at once.
        std::array<boost::asio::const_buffer, 64> parts;
        std::size_t count = 0;
        for (; it != end && count < parts.size(); ++it) parts[count++] = *it;
        return transport.Write(std::span(parts.data(), count));
      } else {
        for (; it != end; ++it) {
          if (it->size() != 0) return transport.Read(*it);
        }
        return {};
      }
    }
  };

  boost::asio::ip::tcp::socket& sock_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace http::detail
