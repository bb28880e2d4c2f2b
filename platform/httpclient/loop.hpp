#pragma once
// The event loop of one client: libcurl's multi handle, driven by epoll on the sockets libcurl
// names, so that a wake-up costs what the ready sockets need, however many transfers are in
// flight; and an eventfd through which other threads wake it at once (new calls, ended
// contexts, the client's end). Everything but Wake belongs to the client's thread.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/httpclient/exchange.hpp"

namespace httpclient {

class Loop {
 public:
  // Throws std::system_error when the epoll set or the eventfd cannot be made.
  explicit Loop(long maxConnections);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread: the next or current Step returns at once.
  void Wake();

  // The multi handle is made on demand (Open) and let go by Release, so that an idle client
  // holds no connection.
  [[nodiscard]] bool IsOpen() const { return multi_ != nullptr; }
  void Open();
  void Release();

  void Add(CURL* e);
  void Remove(CURL* e);

  using Ended = std::function<void(CURL*, CURLcode)>;
  // Waits for a ready socket, a wake-up, libcurl's timer or next, whichever comes first (a
  // second at most), lets libcurl act on it, and hands each ended transfer to ended.
  void Step(std::optional<Clock::time_point> next, const Ended& ended);

 private:
  struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
  };
  using MultiPtr = std::unique_ptr<CURLM, ossl::Deleter<curl_multi_cleanup>>;

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*);
  static int onTimer(CURLM*, long ms, void* user);

  long maxConnections_;
  Fd events_;  // the transfers' sockets and wakeup_
  Fd wakeup_;
  // When libcurl wants its timeouts run next; none: no timer set.
  std::optional<Clock::time_point> due_;
  MultiPtr multi_;
};

}  // namespace httpclient
