#pragma once
// Fills the executor for a test: caps it and blocks every one of its threads, so that the
// next exec::Go waits in the queue until the threads are let go.

#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/exec/exec.hpp"

namespace exectest {

class Saturation {
 public:
  explicit Saturation(std::size_t cap) {
    exec::SetMaxThreadsForTest(cap);
    for (;;) {
      const exec::Stats st = exec::CurrentStats();
      if (st.idle == 0 && st.threads >= cap && st.threads == blockers_.size()) break;
      if (st.idle == 0 && st.threads >= cap) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one is on its way to park
        continue;
      }
      blockers_.push_back(std::make_unique<Blocker>());
      running_.Add(1);
      exec::Go([&b = *blockers_.back(), &running = running_] {
        b.started.count_down();
        b.release.wait();
        running.Done();
      });
    }
    for (auto& b : blockers_) b->started.wait();
  }
  ~Saturation() {
    for (std::size_t i = released_; i < blockers_.size(); ++i) blockers_[i]->release.count_down();
    running_.Wait();
    exec::SetMaxThreadsForTest(exec::kMaxThreads);
  }
  Saturation(const Saturation&) = delete;
  Saturation& operator=(const Saturation&) = delete;

  // Lets one blocked thread go; it then takes the queued tasks one after the other.
  void ReleaseOne() {
    if (released_ < blockers_.size()) blockers_[released_++]->release.count_down();
  }

 private:
  struct Blocker {
    std::latch started{1}, release{1};
  };
  std::vector<std::unique_ptr<Blocker>> blockers_;
  std::size_t released_ = 0;
  exec::WaitGroup running_;
};

}  // namespace exectest
