#pragma once
// An HTTP(S) client for JSON POSTs to many servers at once: every transfer runs on one libcurl
// multi handle driven by the client's own thread, so that hundreds of calls in flight cost no
// thread each. Callers block in Do until their transfer ends, or hand Start a callback; a
// caller's context that ends removes the transfer at once, and so does the client's
// destruction. The thread starts with the first call, and ends once the client has let its
// connections go after an idle spell (Options::releaseAfter); the next call starts another.
//
// Connections are kept per server address and reused; TLS sessions are kept too, so that a
// new connection to a server seen before resumes its session instead of a full handshake.
//
// The pieces, one file each: loop (the multi handle in epoll), admission (turns at
// connecting, the cap on calls in flight), easy (one transfer's handle and its outcome),
// shares and tls (session caches, the client certificate and trust store), idle (the
// thread's end and the memory's return after an idle spell).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/net/networks.hpp"
#include "platform/ossl/ossl.hpp"

namespace httpclient {

// What the HTTPS client presents and trusts.
struct TLSSettings {
  std::vector<ossl::X509Ptr> roots;  // the only trust anchors; none means every peer fails
  std::vector<ossl::X509Ptr> chain;  // the client certificate first, then its chain
  ossl::PKeyPtr key;
  std::uint16_t minVersion = 0;  // wire codes (0x0303 is TLS 1.2)
  std::uint16_t maxVersion = 0;
};

// Where the client counts its calls. The caller names and registers them; a member left
// null is not counted.
struct Metrics {
  metrics::Gauge* inFlight = nullptr;  // calls started and not yet ended
  metrics::Gauge* waiting = nullptr;   // calls waiting for a free slot or a turn to connect
  // Each ended call counts once: a 2xx answer (ok), another status (httpError), no answer or
  // an unreadable one (failed), ended by its context or the client's end (cancelled).
  metrics::Counter* ok = nullptr;
  metrics::Counter* httpError = nullptr;
  metrics::Counter* failed = nullptr;
  metrics::Counter* cancelled = nullptr;
  // Connections refused before opening (see Options::allowed).
  metrics::Counter* refused = nullptr;
};

struct Options {
  // Names the client in its errors ("<name> closed") and its thread ("<name>" with dashes).
  std::string name = "http client";
  // The whole exchange: connecting, sending, the headers and the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // An idle kept connection older than this is closed instead of reused.
  std::chrono::seconds idleTimeout = std::chrono::seconds(90);
  // Idle connections kept for reuse, over all servers.
  long maxIdleConnections = 512;
  // Once no call has been in flight for this long, the kept connections, spare handles and
  // TLS sessions are let go and their memory goes back to the system: after a fan-out to
  // hundreds of servers they hold much more than an idle client needs.
  std::chrono::milliseconds releaseAfter = std::chrono::seconds(5);
  // Called each time the client's thread has ended after an idle spell (with or without
  // connections to let go), on a short-lived helper thread of its own: must be short. Tests
  // wait for it.
  std::function<void()> released{};
  // Calls opening their connection (TCP connect and TLS handshake) at once, at most; the
  // others wait their turn, and a call that finds a kept connection takes its turn and gives
  // it back at once. Each handshake holds a 16 KiB buffer, its key exchange and certificate
  // checks until it ends: hundreds at once would only share the client's one thread, and
  // leave that much more memory torn between them. A turn counts for connectGrace at most,
  // so servers that never complete the connect or the handshake hold no one back for longer.
  long maxConnecting = 32;  // 0 or less: no limit
  std::chrono::milliseconds connectGrace = std::chrono::milliseconds(250);
  // Calls in flight at once, at most; the others wait their turn, each within its own time
  // limit and context. Each call in flight holds its connection, its TLS state and up to
  // its answer limit of body, so this bounds what a fan-out (many calls that all lead to one
  // server, say) can hold at once.
  long maxInFlight = 1024;  // 0 or less: no limit
  // Opening the connection (TCP connect and TLS handshake), within the time limit: an address
  // that never answers costs this long, not the whole exchange's limit.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The networks and ports servers may be reached at, checked on each resolved address before
  // the connection is opened; none: any. Link-local and multicast addresses are refused
  // whatever the list says.
  std::shared_ptr<const net::AllowList> allowed{};
  Metrics metrics{};
};

// One POST with a JSON body.
struct Request {
  std::string url{};
  std::string body{};
  context::Ctx ctx{};  // null: only the client's time limit applies
  // A body larger than this fails as a reading failure instead of filling memory.
  std::size_t maxBody = 1 << 20;
  // When set, an answer with another status ends the transfer at its headers: its body is
  // never read.
  std::optional<int> readBodyOnlyOn{};
  // Called on the client's thread once the call has its connection (a new one opened, TLS
  // included, or a kept one taken), before the request is sent. Must be short.
  std::function<void()> connected{};
};

struct Response {
  int status = 0;  // 0 when no answer head arrived
  std::string body;
  // The failure, worded `Post "URL": reason`; reading tells whether the head had arrived (the
  // body could not be read) or not (the request could not be sent).
  errors::error err;
  bool reading = false;
};

struct ClientStats {
  std::uint64_t connections = 0;  // connections opened
  std::uint64_t handshakes = 0;   // TLS handshakes completed
  std::uint64_t resumed = 0;      // of those, the ones that resumed an earlier session
};

struct Exchange;
class TLS;

class Client {
 public:
  // tls empty: plain HTTP, which honours the environment's proxy settings. With TLS no proxy
  // is ever used, and the server's certificate must name the host of the address.
  Client(std::optional<TLSSettings> tls, Options options = {});
  // Calls still in flight fail at once with "<name> closed".
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the transfer ends, the request's context ends or the client goes.
  Response Do(Request request);

  // Starts the transfer and returns at once; done gets the response when the transfer ends,
  // the request's context ends or the client goes. It runs on the client's thread (or on the
  // caller's, when the call fails before it is started), so it must be short and must not
  // block: hand further work to another thread.
  void Start(Request request, std::function<void(Response)> done);

  ClientStats Stats() const;

 private:
  struct Core;  // what the client's thread owns

  void run();
  void start(const std::shared_ptr<Exchange>& x);
  void admit();
  void add(const std::shared_ptr<Exchange>& x);
  void open();
  void release();
  bool stopIdle();
  void finish(const std::shared_ptr<Exchange>& x, int result);
  void abandon(const std::shared_ptr<Exchange>& x, const errors::error& reason);
  void complete(const std::shared_ptr<Exchange>& x) const;

  // Declared in the order that lets the multi handle close its connections last of all.
  const Options options_;
  std::unique_ptr<TLS> tls_;
  std::atomic<std::uint64_t> connections_{0};
  std::unique_ptr<Core> core_;

  std::mutex mu_;
  std::deque<std::shared_ptr<Exchange>> incoming_;
  std::vector<std::shared_ptr<Exchange>> cancelled_;
  bool closing_ = false;
  bool running_ = false;  // a thread runs the loop; it is thread_ (moved out when it ends idle)
  std::thread thread_;
};

}  // namespace httpclient
