#pragma once
// The HTTP(S) client behind the agent calls: every transfer runs on one libcurl multi handle
// driven by the client's own thread, so that hundreds of calls in flight cost no thread each.
// The thread waits in epoll on the sockets libcurl names and hands libcurl only the ready
// ones, so a wake-up costs what those need, however many transfers are in flight.
// Callers block in Do until their transfer ends; a caller's context that ends removes the
// transfer at once (the thread is woken through an eventfd), and so does the client's
// destruction. The thread starts with the first call, and ends once the client has let its
// connections go after an idle spell (ClientOptions::releaseAfter); the next call starts
// another.
//
// Connections are kept per agent address and reused; TLS sessions are kept too, so that a new
// connection to an agent seen before resumes its session instead of a full handshake.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/net/networks.hpp"
#include "platform/ossl/ossl.hpp"

namespace vyr2agent {

// What the HTTPS client presents and trusts.
struct TLSSettings {
  std::vector<ossl::X509Ptr> roots;  // the only trust anchors; none means every peer fails
  std::vector<ossl::X509Ptr> chain;  // the client certificate first, then its chain
  ossl::PKeyPtr key;
  std::uint16_t minVersion = 0;  // wire codes (0x0303 is TLS 1.2)
  std::uint16_t maxVersion = 0;
};

struct ClientOptions {
  // The whole exchange: connecting, sending, the headers and the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // An idle kept connection older than this is closed instead of reused.
  std::chrono::seconds idleTimeout = std::chrono::seconds(90);
  // Idle connections kept for reuse, over all agents.
  long maxIdleConnections = 512;
  // Once no call has been in flight for this long, the kept connections, spare handles and
  // TLS sessions are let go and their memory goes back to the system: a listing of hundreds
  // of agents holds about 60 KB per agent in them.
  std::chrono::milliseconds releaseAfter = std::chrono::seconds(5);
  // Calls opening their connection (TCP connect and TLS handshake) at once, at most; the
  // others wait their turn, and a call that finds a kept connection takes its turn and gives
  // it back at once. Each handshake holds a 16 KiB buffer, its key exchange and certificate
  // checks until it ends: hundreds at once would only share the client's one thread, and
  // leave that much more memory torn between them. A turn counts for connectGrace at most,
  // so agents that never complete the connect or the handshake hold no one back for longer.
  long maxConnecting = 32;  // 0 or less: no limit
  std::chrono::milliseconds connectGrace = std::chrono::milliseconds(250);
  // Calls in flight at once, at most; the others wait their turn, each within its own time
  // limit and context. Each call in flight holds its connection, its TLS state and up to
  // its answer limit of body, so this bounds what a fan-out (a listing of many names that
  // all lead to one agent, say) can hold at once.
  long maxInFlight = 1024;  // 0 or less: no limit
  // Opening the connection (TCP connect and TLS handshake), within the time limit: an address
  // that never answers costs this long, not the whole exchange's limit.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The networks and ports agents may be reached at, checked on each resolved address before
  // the connection is opened; none: any. Link-local and multicast addresses are refused
  // whatever the list says.
  std::shared_ptr<const net::AllowList> allowed{};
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

struct TLSHook;

struct ClientStats {
  std::uint64_t connections = 0;  // connections opened
  std::uint64_t handshakes = 0;   // TLS handshakes completed
  std::uint64_t resumed = 0;      // of those, the ones that resumed an earlier session
};

class Client {
 public:
  // tls empty: plain HTTP, which honours the environment's proxy settings. With TLS no proxy
  // is ever used, and the agent's certificate must name the host of the address.
  Client(std::optional<TLSSettings> tls, ClientOptions options = {});
  // Calls still in flight fail at once with "agent client closed".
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

  struct Exchange;

 private:
  void run();
  void start(const std::shared_ptr<Exchange>& x);
  void admit();
  void add(const std::shared_ptr<Exchange>& x);
  void notConnecting(Exchange& x);
  void expireQueued();
  bool stopIdle();
  void finish(const std::shared_ptr<Exchange>& x, int result);
  void abandon(const std::shared_ptr<Exchange>& x, const errors::error& reason);
  static void complete(const std::shared_ptr<Exchange>& x);
  void wake();

  // Declared in the order that lets the multi handle close its connections last of all.
  std::optional<TLSSettings> tls_;
  ClientOptions options_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> handshakes_{0};
  std::atomic<std::uint64_t> resumed_{0};
  std::unique_ptr<TLSHook> hook_;
  struct Handles;
  void open();
  void release();
  std::unique_ptr<Handles> handles_;

  std::mutex mu_;
  std::deque<std::shared_ptr<Exchange>> incoming_;
  std::vector<std::shared_ptr<Exchange>> cancelled_;
  bool closing_ = false;
  bool running_ = false;  // a thread runs the loop; it is thread_ (moved out when it ends idle)
  std::thread thread_;
};

}  // namespace vyr2agent
