// The server's listener: the address to listen on, resolved and bound (failures read "listen
// tcp ADDR: ...", as Go's net.Listen words them), and the accept loop that hands each
// connection to a session.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "platform/errors/errors.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/session.hpp"
#include "platform/net/net.hpp"
#include "platform/os/os.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

namespace detail {

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
}

}  // namespace detail

namespace {

// Where to listen, or why not: a bad address fails with "listen tcp ...: " and the reason,
// in net.Listen's words for the cases a config can hit.
struct ListenTarget {
  std::vector<tcp::endpoint> endpoints;
  std::string shown;  // the address as errors show it
};

std::pair<ListenTarget, errors::error> resolveListen(asio::io_context& ioc, std::string_view addr) {
  net::HostPort split = net::SplitHostPort(addr);
  if (split.err) return {{}, errors::New("listen tcp: " + split.err->Error())};
  const std::string_view host = split.host, port = split.port;
  unsigned long portNum = 0;
  if (!port.empty()) {
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      portNum = port.size() > 5 ? 65536 : std::stoul(std::string(port));
    } else {
      error_code ec;
      tcp::resolver res(ioc);
      auto found = res.resolve("", std::string(port), tcp::resolver::passive, ec);
      if (ec || found.empty())
        portNum = 65536;
      else
        portNum = found.begin()->endpoint().port();
    }
    if (portNum > 65535) {
      return {{}, errors::New("listen tcp: address " + std::string(port) + ": invalid port")};
    }
  }
  ListenTarget t;
  const auto p = static_cast<std::uint16_t>(portNum);
  if (host.empty()) {
    t.endpoints = {tcp::endpoint(tcp::v6(), p), tcp::endpoint(tcp::v4(), p)};
    t.shown = ":" + std::to_string(p);
    return {std::move(t), nullptr};
  }
  error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    t.endpoints = {tcp::endpoint(ip, p)};
  } else {
    tcp::resolver res(ioc);
    auto found = res.resolve(std::string(host), "", ec);
    if (ec || found.empty()) {
      return {{}, errors::New("listen tcp: lookup " + std::string(host) + ": no such host")};
    }
    for (const auto& e : found) {  // Go prefers IPv4 for a listener
      if (e.endpoint().address().is_v4()) {
        t.endpoints = {tcp::endpoint(e.endpoint().address(), p)};
        break;
      }
    }
    if (t.endpoints.empty()) t.endpoints = {tcp::endpoint(found.begin()->endpoint().address(), p)};
  }
  t.shown = detail::formatEndpoint(t.endpoints.front());
  return {std::move(t), nullptr};
}

}  // namespace

errors::error Server::Impl::listen() {
  // Not a structured binding: clang 14 cannot capture those in the lambda below.
  auto resolved = resolveListen(*loops.front(), cfg.Addr);
  if (resolved.second) return resolved.second;
  const auto& target = resolved.first;
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return errors::New("listen tcp " + target.shown + ": " + std::string(op) + ": " +
                       os::ErrnoText(ec.value()));
  };
  error_code ec;
  for (std::size_t i = 0; i < target.endpoints.size(); ++i) {
    const auto& ep = target.endpoints[i];
    acceptor.open(ep.protocol(), ec);
    // A wildcard listener is dual-stack when the host has IPv6, else plain IPv4.
    if (ec && i + 1 < target.endpoints.size()) continue;
    if (ec) return fail("socket", ec);
    if (ep.protocol() == tcp::v6() && target.endpoints.size() > 1) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    break;
  }
  port = acceptor.local_endpoint(ec).port();
  return nullptr;
}

void Server::Impl::startAccept() {
  const std::size_t loop = nextLoop;
  nextLoop = (nextLoop + 1) % loops.size();
  try {
    acceptor.async_accept(*loops[loop], [this, loop](const error_code& ec, tcp::socket sock) {
      onAccept(ec, std::move(sock), loop);
    });
  } catch (const std::exception& e) {  // a library that could not even start the accept
    retryAccept(e.what());
  }
}

// Back-off on accept errors such as running out of descriptors: 5 ms, doubling up to a
// second; the loop never spins and never gives up (Go's server waits the same way).
void Server::Impl::retryAccept(std::string_view why) {
  acceptDelay = std::min(std::max(acceptDelay * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
  log("http: Accept error: " + std::string(why) + "; retrying in " +
      std::to_string(acceptDelay.count()) + "ms");
  acceptRetry.expires_after(acceptDelay);
  acceptRetry.async_wait([this](const error_code& e) {
    if (!e && acceptor.is_open()) startAccept();
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock, std::size_t loop) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) return retryAccept(ec.message());
  acceptDelay = std::chrono::milliseconds(0);
  if (inShutdown) {
    error_code ignored;
    sock.close(ignored);
  } else if (ConnLimiter::Slot slot = admit(sock); slot || !cfg.Conns) {
    detail::startSession(*this, std::move(sock), loopCtx[loop], std::move(slot));
  } else {
    error_code ignored;
    sock.close(ignored);
  }
  startAccept();
}

// A place for the new connection under ServerConfig::Conns (the client's address without
// its port). Refusals are logged at most once every 10 s, with their count, so that a flood
// of connections cannot turn into a flood of log lines.
ConnLimiter::Slot Server::Impl::admit(const boost::asio::ip::tcp::socket& sock) {
  if (!cfg.Conns) return {};
  error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  ConnLimiter::Slot slot = cfg.Conns->Admit(ec ? std::string() : addr.to_string(ec));
  if (slot) return slot;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLog >= std::chrono::seconds(10)) {
    lastRefusalLog = now;
    log("http: connection from " + detail::formatEndpoint(ep) +
        " refused: too many open connections (" + std::to_string(cfg.Conns->Refused()) +
        " refused so far)");
  }
  return {};
}

void Server::Impl::closeListener() {
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::lock_guard lock(mu);
  listenerClosed = true;
  cv.notify_all();
}

}  // namespace http
