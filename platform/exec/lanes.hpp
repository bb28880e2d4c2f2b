#pragma once
// An ordered executor over exec::Go: tasks start in the order they were posted, on at most
// `width` executor threads at a time. A fan-out of many blocking tasks (each holding, say, a
// database connection while it runs) uses it to take a few threads instead of one per task.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace exec {

class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  // width < 1 is taken as 1.
  static std::shared_ptr<Lanes> Make(int width);

  // Queues task; it starts when one of the lanes comes free. Never blocks.
  void Post(std::function<void()> task);

 private:
  explicit Lanes(int width);
  void drain();

  const int width_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
};

}  // namespace exec
