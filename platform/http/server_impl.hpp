#pragma once
// Internal to the http package: the state of a server that its lifecycle (server.cpp), its
// listener (listener.cpp) and its sessions (session*.cpp) share. Asio is included here, Beast
// is not.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/hangup.hpp"
#include "platform/http/http.hpp"
#include "platform/http/session.hpp"

namespace http {

namespace detail {

using Loops = std::vector<std::unique_ptr<boost::asio::io_context>>;

// An address as logs and RemoteAddr show it: "a.b.c.d:port" or "[v6]:port", an IPv4-mapped
// IPv6 address as plain IPv4 (Go's form).
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace detail

struct Server::Impl {
  explicit Impl(ServerConfig c);

  void log(std::string_view msg) const { cfg.ErrorLog(msg); }

  void runLoop(boost::asio::io_context& loop);

  // The listener (listener.cpp).
  [[nodiscard]] errors::error listen();
  void startAccept();
  void retryAccept(std::string_view why);
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock,
                std::size_t loop);
  void closeListener();
  [[nodiscard]] ConnLimiter::Slot admit(const boost::asio::ip::tcp::socket& sock);

  void stop(bool graceful);
  void waitAndJoin();

  // The TLS context new connections use: cfg.TLS until SetTLS replaces it.
  [[nodiscard]] std::shared_ptr<ssl_ctx_st> tlsContext() const {
    std::lock_guard lock(tlsMu);
    return tls;
  }

  ServerConfig cfg;
  mutable std::mutex tlsMu;
  std::shared_ptr<ssl_ctx_st> tls;  // under tlsMu
  wire::HangupWatcher watcher;  // declared before the loops: it outlives every session
  detail::Loops loops;          // the acceptor lives on the first one
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::chrono::steady_clock::time_point lastRefusalLog{};  // listener's loop only
  std::size_t nextLoop = 0;  // where the next connection goes (round robin)
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Ends every request context when the server is closed hard.
  context::Ctx baseCtx;
  context::CancelFunc baseCancel;
  std::vector<context::Ctx> loopCtx;  // one child of baseCtx per loop

  enum class State { kNew, kBinding, kListening, kFailed, kDone };
  mutable std::mutex mu;
  std::condition_variable cv;
  State state = State::kNew;
  std::atomic<bool> inShutdown{false};
  bool listenerClosed = false;
  bool joining = false, joined = false;
  std::uint16_t port = 0;
  // Live connections; a session adds itself once it is owned by a shared_ptr.
  std::unordered_map<detail::Session*, std::weak_ptr<detail::Session>> sessions;
};

}  // namespace http
