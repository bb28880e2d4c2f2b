/*
 * Exercises a channel and select built after Go's: unbuffered handoff, a one-slot buffer, close
 * semantics, many-thread delivery, fair choice among ready select cases, nil channels, panics on
 * misuse, and a ticker that delivers on a channel. Lambdas capture a Chan by value and still talk
 * to the same queue, so copies of a Chan share one state.
 */
#include "platform/chan/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using chan::Chan;
using chan::Select;

TEST(Chan, UnbufferedHandsOverInOrderOnlyToAWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(7));  // nobody receives: no room
  std::optional<int> got;
  // TryRecv returns false when nothing is ready and leaves got alone; it returns true both for a
  // value and for a closed channel.
  EXPECT_FALSE(c.TryRecv(&got));

  std::thread sender([c] {
    for (int i = 0; i < 100; ++i) c.Send(i);
  });
  // Values arrive in send order because the single sender hands each one over before it sends the
  // next.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(c.Recv(), i);
  sender.join();
  EXPECT_EQ(c.Len(), 0u);

  // A parked receiver is what makes a try-send succeed.
  std::thread receiver([c, &got] { got = c.Recv(); });
  while (!c.TrySend(42)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 42);
}

TEST(Chan, OneSlotBufferHoldsOneValueAndUnblocksTheSenderWhenTaken) {
  Chan<int> c(1);
  EXPECT_EQ(c.Cap(), 1u);
  EXPECT_TRUE(c.TrySend(1));
  // The one slot is full and no receiver waits, so the second try-send fails.
  EXPECT_FALSE(c.TrySend(2));
  EXPECT_EQ(c.Len(), 1u);

  std::thread sender([c] { c.Send(2); });  // blocks until 1 is taken
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  sender.join();
  EXPECT_EQ(c.Len(), 0u);
}

TEST(Chan, CloseWakesEveryReceiverAfterTheBufferDrains) {
  Chan<int> buffered(3);
  buffered.Send(1);
  buffered.Send(2);
  buffered.Close();
  EXPECT_EQ(buffered.Recv(), 1);
  EXPECT_EQ(buffered.Recv(), 2);
  // Once the channel is closed and drained, Recv yields nullopt instead of blocking.
  EXPECT_EQ(buffered.Recv(), std::nullopt);
  std::optional<int> got = 5;
  // TryRecv on a closed channel reports ready and writes nullopt, which is why got starts out
  // holding 5.
  EXPECT_TRUE(buffered.TryRecv(&got));
  EXPECT_EQ(got, std::nullopt);

  Chan<int> c(0);
  constexpr int kReceivers = 8;
  std::atomic<int> woke{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([c, &woke] {
      if (!c.Recv().has_value()) woke.fetch_add(1);
    });
  }
  // One Close wakes all eight parked receivers, each seeing no value.
  c.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(woke.load(), kReceivers);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> c(0);
  Chan<long> sums(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([c] {
      for (int i = 1; i <= kPerProducer; ++i) c.Send(i);
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([c, sums] {
      long sum = 0;
      while (auto v = c.Recv()) sum += *v;
      sums.Send(sum);
    });
  }
  for (int p = 0; p < 4; ++p) threads[p].join();
  // Closing only after every producer has joined keeps any Send from hitting a closed channel, and
  // it ends each consumer's loop.
  c.Close();
  long total = 0;
  // sums has four slots, so no consumer's final Send blocks even before the main thread reads.
  for (int r = 0; r < 4; ++r) total += *sums.Recv();
  for (int r = 4; r < 8; ++r) threads[r].join();
  // Four producers each send 1..2000, so the total is 4 * 2000 * 2001 / 2 = 8,004,000; a lost or
  // duplicated value changes it.
  EXPECT_EQ(total, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Select, PicksFairlyAmongReadyCases) {
  constexpr int kRounds = 2000;
  // Each channel holds kRounds values, so every round finds a, b and room all ready and no case
  // runs dry.
  Chan<int> a(kRounds);
  Chan<int> b(kRounds);
  Chan<int> room(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    a.Send(1);
    b.Send(2);
  }
  int taken[3] = {0, 0, 0};
  for (int i = 0; i < kRounds; ++i) {
    std::optional<int> v;
    Select sel;
    sel.Recv(a, &v);
    sel.Recv(b, &v);
    sel.Send(room, 3);
    // Try returns the index of the case it ran, counted in the order the cases were added (0 for
    // a, 1 for b, 2 for the send).
    const int chosen = sel.Try();
    ASSERT_GE(chosen, 0);
    ++taken[chosen];
    // Both receive cases write into v, so a value of chosen + 1 confirms that the chosen channel
    // supplied it.
    if (chosen < 2) {
      EXPECT_EQ(v, chosen + 1);
    }
  }
  // A uniform choice gives about 667 per case out of 2000; requiring more than 400 each allows for
  // noise but catches a fixed priority.
  for (int n : taken) EXPECT_GT(n, kRounds / 5) << taken[0] << " " << taken[1] << " " << taken[2];
}

TEST(Select, WaitsForTheFirstReadyCaseAndIgnoresNilChannels) {
  Chan<int> a(0);
  Chan<std::string> b(0);
  std::optional<int> va;
  std::optional<std::string> vb;
  Select none;
  none.Recv(a, &va);
  // Nil channel cases are never ready and the unbuffered a has no sender, so nothing can proceed
  // and Try returns kDefault.
  none.Send(Chan<int>::Nil(), 1);
  EXPECT_EQ(none.Try(), Select::kDefault);

  std::thread sender([b] { b.Send("hello"); });
  Select sel;
  sel.Recv(a, &va);
  sel.Send(Chan<int>::Nil(), 1);
  // Registering a case returns its index, which is then compared with the result of Wait.
  const int fromB = sel.Recv(b, &vb);
  EXPECT_EQ(sel.Wait(), fromB);
  EXPECT_EQ(vb, "hello");
  EXPECT_EQ(va, std::nullopt);
  sender.join();

  // A blocked send case hands its value to a receiver that comes later.
  std::thread receiver([a, &va] { va = a.Recv(); });
  Select send;
  // A receive case without an output pointer discards the value.
  send.Recv(b);
  const int toA = send.Send(a, 9);
  EXPECT_EQ(send.Wait(), toA);
  receiver.join();
  EXPECT_EQ(va, 9);

  // A closed channel is always ready, with no value.
  b.Close();
  Select closed;
  closed.Recv(a, &va);
  const int fromClosed = closed.Recv(b, &vb);
  // The closed b is ready even though a still blocks, so Wait picks it and writes nullopt into vb.
  EXPECT_EQ(closed.Wait(), fromClosed);
  EXPECT_EQ(vb, std::nullopt);
}

TEST(Chan, MisuseEndsTheProcessLikeAPanic) {
  // The threadsafe style runs each death statement in a newly started copy of the test binary,
  // which matters once earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Chan<int> c(1);
        c.Close();
        c.Send(1);
      },
      "panic: send on closed channel");
  EXPECT_DEATH(
      {
        Chan<int> c(0);
        c.Close();
        c.Close();
      },
      "panic: close of closed channel");
  EXPECT_DEATH(Chan<int>::Nil().Close(), "panic: close of nil channel");
  EXPECT_DEATH(
      {
        Chan<int> c(0);
        std::thread closer([c] {
          // The sleep gives the main thread time to park in Send on the unbuffered channel, so the
          // close reaches a waiting sender.
          std::this_thread::sleep_for(20ms);
          c.Close();
        });
        c.Send(1);  // parked when the close comes
        closer.join();
      },
      "panic: send on closed channel");
}

TEST(Ticker, TicksUntilStoppedAndWorksInSelect) {
  chan::Ticker ticker(5ms);
  // Each tick carries a time value, and two successive ticks must increase.
  const auto first = ticker.C().Recv();
  const auto second = ticker.C().Recv();
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);

  Chan<int> never(0);
  Select sel;
  sel.Recv(never);
  const int tick = sel.Recv(ticker.C());
  EXPECT_EQ(sel.Wait(), tick);

  ticker.Stop();
  std::optional<chan::Ticker::Time> pending;
  ticker.C().TryRecv(&pending);  // at most one tick was waiting in the slot
  // The channel is still empty several periods after Stop, which shows that no tick arrived after
  // stopping.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticker.C().Len(), 0u);

  // Reset starts a stopped ticker ticking again.
  ticker.Reset(5ms);
  EXPECT_TRUE(ticker.C().Recv().has_value());
}

}  // namespace
