#include "platform/http/hangup.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/errors/escape.hpp"

namespace http::wire {

HangupWatcher::~HangupWatcher() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  ::close(epollFd_);
}

std::uint64_t HangupWatcher::Add(int fd, Callback cb) {
  std::call_once(started_, [this] { start(); });
  if (epollFd_ < 0) return 0;
  const std::uint64_t token = next_.fetch_add(1, std::memory_order_relaxed);
  Shard& sh = shardOf(token);
  {
    std::lock_guard lock(sh.mu);
    sh.entries.emplace(token, Entry{fd, std::move(cb)});
  }
  if (arm(EPOLL_CTL_ADD, fd, token)) return token;
  std::lock_guard lock(sh.mu);
  sh.entries.erase(token);
  return 0;
}

void HangupWatcher::Remove(std::uint64_t token) {
  Shard& sh = shardOf(token);
  int fd = -1;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.entries.find(token);
    if (it == sh.entries.end()) return;
    fd = it->second.fd;
    sh.entries.erase(it);
  }
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

bool HangupWatcher::arm(int op, int fd, std::uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR come unasked
  ev.data.u64 = token;
  return ::epoll_ctl(epollFd_, op, fd, &ev) == 0;
}

void HangupWatcher::start() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (ep < 0 || stop < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) != 0) {
    if (ep >= 0) ::close(ep);
    if (stop >= 0) ::close(stop);
    return;
  }
  epollFd_ = ep;
  stopFd_ = stop;
  thread_ = std::thread(
      [this] { (void)errors::RunCatching("http: hang-up watcher", [this] { run(); }); });
  pthread_setname_np(thread_.native_handle(), "http-watch");
}

void HangupWatcher::run() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events, 32, -1);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = events[i].data.u64;
      if (token == 0) return;
      Shard& sh = shardOf(token);
      Callback cb;
      {
        std::lock_guard lock(sh.mu);
        auto it = sh.entries.find(token);
        if (it == sh.entries.end()) continue;
        cb = it->second.cb;
      }
      // The callback runs unlocked (it takes its session's lock, under which Remove is
      // called). The re-arm is made under the lock and only while the token is still
      // registered: a Remove in between may have let the descriptor's number go to another
      // connection, whose own registration a stale re-arm would overwrite.
      if (!cb()) continue;
      std::lock_guard lock(sh.mu);
      auto it = sh.entries.find(token);
      if (it != sh.entries.end()) arm(EPOLL_CTL_MOD, it->second.fd, token);
    }
  }
}

}  // namespace http::wire
