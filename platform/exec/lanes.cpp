#include "platform/exec/lanes.hpp"

#include <algorithm>
#include <utility>

#include "platform/exec/exec.hpp"

namespace exec {

std::shared_ptr<Lanes> Lanes::Make(int width) {
  return std::shared_ptr<Lanes>(new Lanes(width));
}

Lanes::Lanes(int width) : width_(std::max(width, 1)) {}

void Lanes::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (running_ >= width_) return;
    ++running_;
  }
  Go([self = shared_from_this()] { self->drain(); });
}

// A lane takes the queue's tasks one after the other until it finds the queue empty.
void Lanes::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace exec
