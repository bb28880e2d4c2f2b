#include "platform/exec/exec.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/escape.hpp"
#include "platform/exec/timer.hpp"
#include "tests/platform/exec/exec_testing.hpp"

namespace {

using namespace std::chrono_literals;

// Polls cond for up to a generous bound; tests assert outcomes, never how long they took.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Exec, ManyTasksBlockedOnOneLatchAllComplete) {
  constexpr int kTasks = 500;
  std::latch release(1);
  std::atomic<int> ran{0};
  exec::WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    exec::Go([&] {
      release.wait();
      ran.fetch_add(1);
      wg.Done();
    });
  }
  // Each task holds a thread of its own while it waits.
  EXPECT_GE(exec::CurrentStats().threads, static_cast<std::size_t>(kTasks));
  release.count_down();
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(Exec, FanOutWhoseTasksWaitOnEachOtherNeverDeadlocks) {
  constexpr int kTasks = 200;
  std::barrier meet(kTasks);
  exec::WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    exec::Go([&] {
      meet.arrive_and_wait();
      wg.Done();
    });
  }
  wg.Wait();
}

TEST(Exec, IdleThreadIsReusedAndHasADeepStack) {
  exec::WaitGroup wg;
  std::size_t stack = 0;
  wg.Add(1);
  exec::Go([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    wg.Done();
  });
  wg.Wait();
  EXPECT_GE(stack, 8u * 1024 * 1024);

  ASSERT_TRUE(eventually([] { return exec::CurrentStats().idle >= 1; }));
  const std::size_t threads = exec::CurrentStats().threads;
  wg.Add(1);
  exec::Go([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(exec::CurrentStats().threads, threads);
}

// Every task, on a fresh thread or a parked one that ran under the other policy before, runs
// under the policy asked for when it starts.
TEST(Exec, TasksFollowTheSchedulingPolicy) {
  constexpr int kTasks = 6;
  const struct {
    bool batch;
    int policy;
  } cases[] = {{false, SCHED_OTHER}, {true, SCHED_BATCH}, {false, SCHED_OTHER}};
  for (const auto& c : cases) {
    exec::SetBatchScheduling(c.batch);
    std::barrier together(kTasks);  // one thread per task
    std::atomic<int> matching{0};
    exec::WaitGroup wg;
    wg.Add(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      exec::Go([&] {
        together.arrive_and_wait();
        if (sched_getscheduler(0) == c.policy) ++matching;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(matching.load(), kTasks) << "batch " << c.batch;
  }
  exec::SetBatchScheduling(false);
}

TEST(Exec, IdleThreadsRetire) {
  std::latch release(1);
  exec::WaitGroup wg;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    exec::Go([&] {
      release.wait();
      wg.Done();
    });
  }
  EXPECT_GE(exec::CurrentStats().threads, 8u);
  release.count_down();
  wg.Wait();
  exec::SetIdleTimeoutForTest(20ms);
  EXPECT_TRUE(eventually([] { return exec::CurrentStats().threads == 0; }));
  exec::SetIdleTimeoutForTest(30s);

  // The executor starts threads again after retiring them all.
  wg.Add(1);
  exec::Go([&] { wg.Done(); });
  wg.Wait();
}

// Threads that retire almost at once are claimed by Go in the middle of retiring; each such
// task must still run, exactly once.
TEST(Exec, TasksHandedToRetiringThreadsStillRun) {
  exec::SetIdleTimeoutForTest(std::chrono::microseconds(200));
  constexpr int kRounds = 2000;
  std::atomic<int> ran{0};
  exec::WaitGroup wg;
  for (int i = 0; i < kRounds; ++i) {
    wg.Add(2);
    exec::Go([&] {
      ran.fetch_add(1);
      wg.Done();
    });
    exec::Go([&] {
      ran.fetch_add(1);
      wg.Done();
    });
    wg.Wait();
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150 + i % 200));
  }
  exec::SetIdleTimeoutForTest(30s);
  EXPECT_EQ(ran.load(), 2 * kRounds);
}

// Above the thread cap, tasks wait in order for a thread to come free.
TEST(Exec, TasksBeyondTheCapWaitInOrder) {
  exectest::Saturation full(3);
  std::mutex mu;
  std::vector<int> order;
  exec::WaitGroup wg;
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    exec::Go([&, i] {
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      wg.Done();
    });
  }
  EXPECT_EQ(exec::CurrentStats().queued, 5u);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }
  full.ReleaseOne();  // one thread comes free and drains the queue
  wg.Wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Exec, WaitGroupWaitReturnsAtZeroAndAbortsBelowIt) {
  exec::WaitGroup idle;
  idle.Wait();  // nothing added: returns at once

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  exec::WaitGroup neg;
  EXPECT_DEATH(neg.Done(), "negative WaitGroup counter");
}

TEST(Timer, FiresInOrderOfTimeAndStopsBeforeFiring) {
  const auto now = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<int> fired;
  std::latch done(2);
  auto record = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lk(mu);
        fired.push_back(n);
      }
      done.count_down();
    };
  };
  exec::AfterAt(now + 40ms, record(2));
  const exec::TimerId stopped = exec::AfterAt(now + 20ms + 1h, record(99));
  exec::AfterAt(now + 10ms, record(1));
  EXPECT_TRUE(exec::StopTimer(stopped));
  EXPECT_FALSE(exec::StopTimer(stopped));
  done.wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

// The timer thread sleeps until its earliest entry; stopping that entry must leave the thread
// nothing dangling to wake up to (sanitizer builds catch it).
TEST(Timer, StoppingTheEntryTheThreadSleepsOnIsSafe) {
  const exec::TimerId far = exec::AfterAt(std::chrono::steady_clock::now() + 1h, [] {});
  std::this_thread::sleep_for(20ms);  // let the thread go to sleep on it
  EXPECT_TRUE(exec::StopTimer(far));
  std::latch fired(1);
  exec::AfterAt(std::chrono::steady_clock::now() + 10ms, [&] { fired.count_down(); });
  fired.wait();
}

// A timer callback that throws is reported through the escape log in one line, and the timer
// thread goes on: every deadline of the process depends on it.
std::vector<std::string>& escapes() {
  static std::vector<std::string> lines;
  return lines;
}
std::mutex escapesMu;

TEST(Timer, ACallbackThatThrowsIsReportedAndLaterTimersStillFire) {
  errors::SetEscapeLog([](std::string_view line) {
    std::lock_guard lk(escapesMu);
    escapes().emplace_back(line);
  });
  const auto now = std::chrono::steady_clock::now();
  exec::AfterAt(now, [] { throw std::runtime_error("timer callback failed"); });
  std::latch fired(1);
  exec::AfterAt(now + 10ms, [&] { fired.count_down(); });
  fired.wait();
  errors::SetEscapeLog(nullptr);
  std::lock_guard lk(escapesMu);
  EXPECT_EQ(escapes(), (std::vector<std::string>{"exec timer: panic: timer callback failed"}));
}

}  // namespace
