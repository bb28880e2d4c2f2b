// The worker-served mode of a session. A handler that may block runs on a worker thread
// (platform/exec), which then serves the connection itself for as long as requests keep
// coming: it sends the reply and reads the next request, so a busy connection costs no wake-up
// of the event loop and no hand-over between threads. The connection leaves the loop meanwhile
// (a loop watching it would be woken by every request); the server's hang-up watcher reports
// a client that hangs up while a handler runs. After kWorkerWait without a request the
// connection goes back to its loop.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/exec/exec.hpp"
#include "platform/http/session_impl.hpp"

namespace http::detail {
namespace {

// How long a worker that served a request waits for the next one on the same connection
// before handing the connection back to its event loop.
constexpr auto kWorkerWait = std::chrono::milliseconds(10);

}  // namespace

// Hands a request whose handler may block to a worker: the one already serving the
// connection, or a new one.
void Session::handToWorker() {
  detach();
  if (rawFd_ < 0) return closeNow();  // the socket could not leave the loop: it is broken
  if (workerOwned_) {
    again_ = true;  // the worker serving this connection runs it next
    return;
  }
  workerOwned_ = true;
  exec::Go([self = shared_from_this()] { self->serveOnWorker(); });
}

// The worker's side of the connection. Whatever throws here (the handler's own
// exceptions are caught earlier) closes the connection and leaves the worker free.
void Session::serveOnWorker() {
  try {
    serveConnection();
  } catch (const std::exception& e) {
    abandon(e.what());
  } catch (...) {
    abandon("unknown exception");
  }
}

void Session::abandon(std::string_view why) {
  const auto held = hold();
  srv_.log("http: connection from " + remote_ + " dropped: " + std::string(why));
  closeNow();
  workerOwned_ = false;
}

void Session::serveConnection() {
  std::unique_lock lock(mu_);
  do {
    again_ = false;
    const std::shared_ptr<Exchange> ex = ex_;
    lock.unlock();
    runHandler(*ex);
    lock.lock();
    onHandlerDone();
    while (phase_ == Phase::kWorkerIdle && !again_) {
      if (buf_.size() == 0 && !awaitNextRequest(lock)) break;
      startRequest();
    }
  } while (again_);
  workerOwned_ = false;
}

// Waits a moment for the next request on a worker-served connection and reads what came.
// False when the connection went back to the loop (quiet for kWorkerWait) or closed.
bool Session::awaitNextRequest(std::unique_lock<std::mutex>& lock) {
  if (!transport().Pending()) {
    pollfd p{rawFd_, POLLIN, 0};
    lock.unlock();
    const int ready = ::poll(&p, 1, static_cast<int>(kWorkerWait.count()));
    lock.lock();
    if (phase_ != Phase::kWorkerIdle) return false;  // closed meanwhile
    if (ready == 0) {
      waitIdle();  // quiet: the event loop waits for it
      return false;
    }
  }
  const Transport::IO io = transport().Read(buf_.prepare(kBackgroundRead));
  if (io.want != Transport::Want::kNothing) return true;  // startRequest reads on
  if (io.n == 0) {
    closeNow();  // hang-up or reset between requests: nothing to answer
    return false;
  }
  buf_.commit(io.n);
  return true;
}

// The peer of a worker-served connection ended its stream or reset it. While a handler
// runs, that ends the request's context, as the loop's background read does, unless a next
// request came first (its bytes wait in the socket, and Go's read would have stopped at
// them). Between requests the worker sees it itself. Returns whether to keep watching.
bool Session::onHangup() {
  const auto held = hold();
  if (phase_ != Phase::kHandling || rawFd_ < 0 || !ex_) return false;
  // Bytes that arrive may be TLS's close_notify rather than a request: the transport tells.
  const Transport::Peer peer = transport().PeekPeer();
  if (peer == Transport::Peer::kSending) return false;
  if (peer == Transport::Peer::kUnknown) return true;
  peerDone_ = true;
  ex_->end();
  return false;
}

// Takes the connection out of the event loop (the watcher looks out for a hang-up), or
// gives it back.
void Session::detach() {
  if (rawFd_ >= 0 || phase_ == Phase::kClosed) return;
  error_code ec;
  const int fd = sock_.release(ec);
  if (ec) return;
  rawFd_ = fd;
  watch_ = srv_.watcher.Add(fd, [w = weak_from_this()] {
    const auto self = w.lock();
    return self && self->onHangup();
  });
}

void Session::attach() {
  if (rawFd_ < 0) return;
  if (watch_ != 0) srv_.watcher.Remove(std::exchange(watch_, 0));
  error_code ec;
  sock_.assign(protocol_, rawFd_, ec);
  if (ec) {
    ::shutdown(rawFd_, SHUT_RDWR);  // closed with the session
    return;
  }
  rawFd_ = -1;
}

}  // namespace http::detail
