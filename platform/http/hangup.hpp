#pragma once
// Internal to the http package: the watcher that sees a client hang up while its connection
// is out of the event loop (served by a worker thread).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace http::wire {

// One thread and one epoll set for the server, one one-shot registration per connection while
// it is out of its loop. Only the end of the peer's stream or a reset is watched, not data, so
// requests coming and going never wake it.
class HangupWatcher {
 public:
  // Called on the watcher's thread; returns whether to keep watching.
  using Callback = std::function<bool()>;

  HangupWatcher() = default;
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;
  ~HangupWatcher();

  // Starts watching fd; 0 when it cannot (the handler then runs unwatched). The descriptor
  // must stay open until Remove has returned.
  std::uint64_t Add(int fd, Callback cb);

  // Stops watching; no callback of the token starts after this returns, and the descriptor
  // is no longer armed for it, so its number may be reused at once.
  void Remove(std::uint64_t token);

 private:
  struct Entry {
    int fd;
    Callback cb;
  };
  // Registrations come and go with every request on every worker: spread over shards so
  // that the workers seldom meet on a lock.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, Entry> entries;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shardOf(std::uint64_t token) { return shards_[token % kShards]; }
  bool arm(int op, int fd, std::uint64_t token);
  void start();
  void run();

  std::once_flag started_;
  int epollFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  std::atomic<std::uint64_t> next_{1};  // 0 is the stop event
  std::array<Shard, kShards> shards_;
};

}  // namespace http::wire
