// The hang-up watcher on its own: socket pairs stand in for connections.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/hangup.hpp"

namespace {

using namespace std::chrono_literals;

struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      near = fds[0];
      far = fds[1];
    }
  }
};

// A connection goes while its hang-up is being handled, and a new one gets its descriptor's
// number at once: the new registration must still report its own hang-up.
TEST(HangupWatcher, AReusedDescriptorKeepsItsOwnRegistration) {
  http::wire::HangupWatcher watcher;
  std::mutex mu;
  std::condition_variable cv;
  bool secondSeen = false;
  int secondFar = -1;

  Pair first;
  ASSERT_GE(first.near, 0);
  const int number = first.near;
  // Atomic: the callback may read it on the watcher's thread, ordered after the store only
  // through the kernel (the hang-up below), which a race detector cannot see.
  std::atomic<std::uint64_t> firstToken{0};
  firstToken = watcher.Add(number, [&] {
    watcher.Remove(firstToken);
    Pair next;
    ::dup2(next.near, number);  // the old descriptor's number now names the new connection
    ::close(next.near);
    const std::uint64_t t = watcher.Add(number, [&] {
      std::lock_guard lock(mu);
      secondSeen = true;
      cv.notify_all();
      return false;
    });
    EXPECT_NE(t, 0u);
    std::lock_guard lock(mu);
    secondFar = next.far;
    cv.notify_all();
    return true;  // the first connection's callback asks to go on watching
  });
  ASSERT_NE(firstToken.load(), 0u);
  ::close(first.far);

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return secondFar >= 0; }));
  std::this_thread::sleep_for(50ms);  // past the first callback's return
  ::close(secondFar);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return secondSeen; }));
  ::close(number);
}

}  // namespace
