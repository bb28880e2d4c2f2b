#include "platform/httpclient/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace httpclient {
namespace {

// The wait's longest sleep; new calls and cancellations wake it at once.
constexpr int kPollMs = 1000;

}  // namespace

Loop::Fd::~Fd() {
  if (fd >= 0) close(fd);
}

Loop::Loop(long maxConnections)
    : maxConnections_(maxConnections),
      events_(epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (events_.fd < 0 || wakeup_.fd < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll or eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeup_.fd;
  epoll_ctl(events_.fd, EPOLL_CTL_ADD, wakeup_.fd, &ev);
}

void Loop::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeup_.fd, &one, sizeof one);
}

void Loop::Open() {
  multi_.reset(curl_multi_init());
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, maxConnections_);
  // Event driven: each wake-up costs what its ready sockets need, not a look at every transfer.
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, &events_.fd);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, &due_);
}

void Loop::Release() {
  multi_.reset();
  due_.reset();
}

void Loop::Add(CURL* e) {
  curl_multi_add_handle(multi_.get(), e);
}

void Loop::Remove(CURL* e) {
  curl_multi_remove_handle(multi_.get(), e);
}

// libcurl says which of a transfer's sockets to watch, for what: the epoll set follows.
int Loop::onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  const int events = *static_cast<const int*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(events, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once the socket is closed
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // A socket closed without a word has left the set by itself, and its number may be back.
  if (epoll_ctl(events, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(events, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

// libcurl's one timer: its timeouts are due after ms milliseconds (-1: no timer).
int Loop::onTimer(CURLM*, long ms, void* user) {
  auto* due = static_cast<std::optional<Clock::time_point>*>(user);
  if (ms < 0) {
    due->reset();
  } else {
    *due = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void Loop::Step(std::optional<Clock::time_point> next, const Ended& ended) {
  CURLM* multi = multi_.get();  // none while the client is idle after a release
  if (due_ && (!next || *due_ < *next)) next = due_;
  int wait = kPollMs;
  if (next) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollMs));
  }
  std::array<epoll_event, 64> ready;
  const int n = epoll_wait(events_.fd, ready.data(), static_cast<int>(ready.size()), wait);
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == wakeup_.fd) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = read(fd, &count, sizeof count);
      continue;
    }
    if (multi == nullptr) continue;
    const std::uint32_t e = ready[i].events;
    int flags = 0;
    if (e & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
    if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi, fd, flags, &running);
  }
  if (due_ && Clock::now() >= *due_) {
    due_.reset();  // one shot: libcurl sets the next one
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int left = 0;
  while (CURLMsg* msg = multi ? curl_multi_info_read(multi, &left) : nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    ended(msg->easy_handle, msg->data.result);
  }
}

}  // namespace httpclient
