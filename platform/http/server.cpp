// The server's lifecycle: its event loops and network threads, ListenAndServe, and the
// graceful or hard shutdown that waits for every connection to go.

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/session.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Loops;

void logToStderr(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(msg.size()), msg.data());
}

// One event loop per network thread. A loop told that one thread runs it keeps the
// completions that thread queues for itself off the shared lock.
Loops makeLoops(unsigned n) {
  if (n == 0) n = std::thread::hardware_concurrency();
  Loops loops;
  for (unsigned i = 0; i < std::max(n, 1u); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    // A loop makes its reactor (an epoll set, an eventfd) on first use; make it now, while
    // descriptors are sure to be there, not at the first connection after they ran out.
    asio::steady_timer warm(*loops.back());
  }
  return loops;
}

}  // namespace

Server::Impl::Impl(ServerConfig c)
    : cfg(std::move(c)),
      loops(makeLoops(cfg.ioThreads)),
      acceptor(*loops.front()),
      acceptRetry(*loops.front()) {
  tls = cfg.TLS;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  baseCtx = std::move(ctx);
  baseCancel = std::move(cancel);
  // Request contexts register with their loop's node, not all with baseCtx, so that the
  // loops never meet on one lock; a hard close still reaches them all through baseCtx.
  for (std::size_t i = 0; i < loops.size(); ++i) {
    loopCtx.push_back(context::WithCancel(baseCtx).first);
  }
  if (!cfg.ErrorLog) cfg.ErrorLog = logToStderr;
}

// A network thread: an exception that escapes a completion (an allocation that failed, a
// library that threw) is logged and the loop goes on, so that no request ends the thread
// or the process. The session it came from has nothing pending any more and closes.
void Server::Impl::runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log(std::string("http: network thread: ") + e.what());
    } catch (...) {
      log("http: network thread: unknown exception");
    }
  }
}

// Stops listening, then closes idle connections (graceful) or all of them, and waits until
// every connection is gone before stopping the network threads.
void Server::Impl::stop(bool graceful) {
  std::vector<std::weak_ptr<detail::Session>> live;
  {
    std::unique_lock lock(mu);
    inShutdown = true;
    cv.notify_all();
    cv.wait(lock, [&] { return state != State::kBinding; });
    if (state != State::kListening && state != State::kDone) return;
    if (state == State::kListening) {
      asio::post(*loops.front(), [this] { closeListener(); });
    }
    for (const auto& entry : sessions) live.push_back(entry.second);
  }
  if (!graceful) baseCancel();
  for (auto& w : live) {
    if (auto s = w.lock()) detail::closeSession(s, graceful);
  }
  waitAndJoin();
}

void Server::Impl::waitAndJoin() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return listenerClosed && sessions.empty(); });
  if (joined) return;
  if (joining) {
    cv.wait(lock, [&] { return joined; });
    return;
  }
  joining = true;
  lock.unlock();
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) {
    if (t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();  // a network thread cannot wait for itself
  }
  lock.lock();
  joined = true;
  state = State::kDone;
  cv.notify_all();
}

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
  Close();
}

errors::error Server::ListenAndServe() {
  const auto keep = impl_;  // the caller may destroy the server as soon as this returns
  Impl& s = *keep;
  {
    std::lock_guard lock(s.mu);
    if (s.inShutdown) return ErrServerClosed();
    if (s.state != Impl::State::kNew) return errors::New("http: Server already started");
    s.state = Impl::State::kBinding;
  }
  errors::error err = s.listen();
  std::unique_lock lock(s.mu);
  if (err || s.inShutdown) {
    error_code ignored;
    s.acceptor.close(ignored);
    s.state = Impl::State::kFailed;
    s.listenerClosed = true;
    s.cv.notify_all();
    return err ? err : ErrServerClosed();
  }
  s.state = Impl::State::kListening;
  for (auto& loop : s.loops) {
    s.work.emplace_back(loop->get_executor());
    s.threads.emplace_back([&s, &loop] { s.runLoop(*loop); });
    pthread_setname_np(s.threads.back().native_handle(), "http");
  }
  asio::post(*s.loops.front(), [&s] { s.startAccept(); });
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.listenerClosed; });
  return ErrServerClosed();
}

void Server::Shutdown() {
  impl_->stop(true);
}

void Server::Close() {
  impl_->stop(false);
}

errors::error Server::SetTLS(std::shared_ptr<ssl_ctx_st> ctx) {
  if (!ctx) return errors::New("http: no TLS context");
  std::lock_guard lock(impl_->tlsMu);
  if (!impl_->tls) return errors::New("http: the server serves plain HTTP");
  impl_->tls = std::move(ctx);
  return nullptr;
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::uint16_t Server::WaitListening() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] {
    return s.state == Impl::State::kListening || s.state == Impl::State::kFailed ||
           s.state == Impl::State::kDone || (s.inShutdown && s.state == Impl::State::kNew);
  });
  const bool listened = s.state == Impl::State::kListening || s.state == Impl::State::kDone;
  return listened ? s.port : 0;
}

}  // namespace http
