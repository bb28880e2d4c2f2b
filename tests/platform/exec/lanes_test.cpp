#include "platform/exec/lanes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/exec/exec.hpp"

namespace {

using namespace std::chrono_literals;

// Never more tasks than the width run at once, and a width below one runs one at a time; with
// a single lane the tasks run in the order posted (several lanes take them from the queue in
// that order, but may start them a moment apart).
TEST(Lanes, TasksStartInOrderOnAtMostWidthThreads) {
  for (const int width : {-1, 1, 3}) {
    const auto lanes = exec::Lanes::Make(width);
    std::mutex mu;
    std::vector<int> started;
    int running = 0;
    int most = 0;
    exec::WaitGroup wg;
    constexpr int kTasks = 24;
    wg.Add(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      lanes->Post([&, i] {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
          most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(2ms);  // long enough for the other lanes to start
        {
          std::lock_guard lock(mu);
          --running;
        }
        wg.Done();
      });
    }
    wg.Wait();
    std::vector<int> inOrder(kTasks);
    for (int i = 0; i < kTasks; ++i) inOrder[i] = i;
    if (width <= 1) {
      EXPECT_EQ(started, inOrder) << "width " << width;
    }
    EXPECT_EQ(started.size(), inOrder.size());
    EXPECT_LE(most, std::max(width, 1)) << "width " << width;
    EXPECT_GE(most, 1);
  }
}

}  // namespace
