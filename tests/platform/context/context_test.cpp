/*
 * Tests a context tree in the manner of Go's: cancellation and deadlines that reach descendants
 * only, deadlines clamped to the parent's, value lookup through layered WithValue nodes keyed by
 * type name and value, the String form of each node kind, AfterFunc callbacks with their Stop
 * handles, a parent letting go of children that end or are dropped, and derivation racing
 * cancellation. Each derivation returns a Ctx and a cancel function, and the tests read state
 * through Err, Done, WaitFor, Wait and Deadline.
 */
#include "platform/context/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using context::Background;
using context::Ctx;
using context::Key;
using ::testing::MatchesRegex;

// Probe is a plain record with a name, used to show how WithValue prints a struct value compared
// with a shared pointer to one.
struct Probe {
  int n = 0;
  static constexpr std::string_view recordName = "model.Probe";
};

TEST(Context, CancelEndsTheWholeSubtreeAndOnlyIt) {
  auto [parent, cancelParent] = context::WithCancel(Background());
  auto [child, cancelChild] = context::WithCancel(parent);
  // The value node sits between the cancelled child and the timed context, showing that
  // cancellation passes through layers that cannot be cancelled themselves.
  const Ctx valued = context::WithValue(child, Key("rest.key", 2), std::string("v"));
  auto [timed, cancelTimed] = context::WithTimeout(valued, 1h);
  auto [sibling, cancelSibling] = context::WithCancel(parent);

  cancelChild();
  for (const Ctx& c : {child, valued, timed}) {
    EXPECT_EQ(c->Err(), context::Canceled());
    EXPECT_TRUE(c->Done());
    // WaitFor with a zero duration returns true at once for an ended context; on the live sibling
    // a 1ms wait returns false.
    EXPECT_TRUE(c->WaitFor(0s));
  }
  // Cancelling child reaches neither its parent nor its sibling.
  EXPECT_EQ(parent->Err(), nullptr);
  EXPECT_EQ(sibling->Err(), nullptr);
  EXPECT_FALSE(sibling->WaitFor(1ms));

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(sibling->Err(), context::Canceled());
  EXPECT_EQ(context::Canceled()->Error(), "context canceled");

  // A child of an ended context is ended at once, with the parent's error.
  auto [late, cancelLate] = context::WithCancel(parent);
  // Deriving from a parent that has already ended yields a child that is ended from the start.
  EXPECT_EQ(late->Err(), context::Canceled());
  EXPECT_EQ(Background()->Err(), nullptr);
}

TEST(Context, DeadlineFiresWithDeadlineExceeded) {
  auto [ctx, cancel] = context::WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = context::WithCancel(ctx);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  // child has no timer of its own; it ends because the 20ms deadline of its parent fires.
  child->Wait();
  EXPECT_EQ(child->Err(), context::DeadlineExceeded());
  EXPECT_EQ(ctx->Err(), context::DeadlineExceeded());
  EXPECT_EQ(ctx->Err()->Error(), "context deadline exceeded");
  cancel();  // too late: the first end stays
  EXPECT_EQ(ctx->Err(), context::DeadlineExceeded());

  auto [past, cancelPast] =
      context::WithDeadline(Background(), std::chrono::system_clock::now() - 1s);
  EXPECT_EQ(past->Err(), context::DeadlineExceeded());

  auto [early, cancelEarly] = context::WithTimeout(Background(), 1h);
  cancelEarly();
  // Cancelling before the deadline gives Canceled, not DeadlineExceeded.
  EXPECT_EQ(early->Err(), context::Canceled());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  const auto soon = std::chrono::system_clock::now() + 1h;
  auto [parent, cancelParent] = context::WithDeadline(Background(), soon);
  auto [later, cancelLater] = context::WithDeadline(parent, soon + 1h);
  auto [longer, cancelLonger] = context::WithTimeout(parent, 5h);
  auto [earlier, cancelEarlier] = context::WithTimeout(parent, 1min);

  // Both later and longer asked for a deadline beyond the parent's, and both report the parent's
  // deadline instead.
  EXPECT_EQ(later->Deadline(), soon);
  EXPECT_EQ(longer->Deadline(), soon);
  // A one-minute timeout comes before the parent's one hour, so earlier keeps a deadline of its
  // own.
  EXPECT_LT(*earlier->Deadline(), soon);
  // A later deadline is no deadline of its own: the child is a plain WithCancel.
  for (const Ctx& c : {later, longer}) {
    // The regex tells the node kinds apart: only earlier gets a WithDeadline node of its own.
    EXPECT_THAT(c->String(),
                MatchesRegex(R"(context\.Background\.WithDeadline\(.*\]\)\.WithCancel)"));
  }
  EXPECT_THAT(earlier->String(), MatchesRegex(R"(.*\]\)\.WithDeadline\(.*\]\))"));
}

TEST(Context, ValueLookupThroughLayersByKeyTypeAndValue) {
  // A Key pairs a type name with a value; lookup needs both to match, and String prints only the
  // value part.
  const Key restKey("rest.key", 2);
  const Key errKey("rest.CtxKeyT", "RestCtxKeyError");
  Ctx ctx = context::WithValue(Background(), restKey, std::string("outer"));
  auto [cancelable, cancel] = context::WithCancel(ctx);
  // A null error stored as a value still counts as present: Value returns a non-null pointer to an
  // empty error.
  ctx = context::WithValue(cancelable, errKey, errors::error());
  ctx = context::WithValue(ctx, Key("rest.keystr", "user"), "alice");
  ctx = context::WithValue(ctx, restKey, std::string("inner"));  // shadows the outer value

  ASSERT_NE(ctx->Value(restKey), nullptr);
  // Lookup walks from the newest node outward, so the inner value wins; starting at cancelable
  // skips it and finds the outer one.
  EXPECT_EQ(std::any_cast<std::string>(*ctx->Value(restKey)), "inner");
  EXPECT_EQ(std::any_cast<std::string>(*cancelable->Value(restKey)), "outer");
  EXPECT_EQ(std::any_cast<std::string>(*ctx->Value(Key("rest.keystr", "user"))), "alice");
  ASSERT_NE(ctx->Value(errKey), nullptr);
  EXPECT_EQ(std::any_cast<errors::error>(*ctx->Value(errKey)), nullptr);

  // Same value under another type, or another value of the same type, is another key.
  for (const Key& other : {Key("rest.other", 2), Key("rest.key", 3), Key("rest.key", "2"),
                           Key("rest.CtxKeyT", "restctxkeyerror")}) {
    // Each of these keys differs from a stored one in its type name, its value, the value's type
    // (string "2" against int 2) or letter case, and so matches nothing.
    EXPECT_EQ(ctx->Value(other), nullptr) << other.TypeName() << " " << other.String();
  }
  EXPECT_EQ(Background()->Value(restKey), nullptr);
  // String gives only the stored value, 2, without the type name.
  EXPECT_EQ(restKey.String(), "2");
  EXPECT_EQ(errKey.String(), "RestCtxKeyError");
}

TEST(Context, StringFormsAsGoPrintsThem) {
  auto [cancelable, cancel] = context::WithCancel(Background());
  const Key errKey("rest.CtxKeyT", "RestCtxKeyError");
  const struct {
    Ctx ctx;
    const char* want;
  } cases[] = {
      {Background(), "context.Background"},
      {cancelable, "context.Background.WithCancel"},
      {context::WithValue(cancelable, errKey, errors::error()),
       "context.Background.WithCancel.WithValue(rest.CtxKeyT, <nil>)"},
      {context::WithValue(Background(), errKey, errors::New("EOF")),
       "context.Background.WithValue(rest.CtxKeyT, *errors.errorString)"},
      {context::WithValue(Background(), Key("string", "k"), "text"),
       "context.Background.WithValue(k, text)"},
      {context::WithValue(Background(), Key("rest.key", 2), Probe{}),
       "context.Background.WithValue(rest.key, model.Probe)"},
      {context::WithValue(Background(), Key("rest.key", 2), std::make_shared<Probe>()),
       "context.Background.WithValue(rest.key, *model.Probe)"},
      {context::WithValue(Background(), Key("rest.key", 2), std::any()),
       "context.Background.WithValue(rest.key, <nil>)"},
      {context::WithValue(Background(), Key("rest.key", 2), std::any(std::string("s"))),
       "context.Background.WithValue(rest.key, s)"},
  };
  // A key prints as its value only when its type name is string, otherwise as the type name; a
  // value prints as text when it is a string, as <nil> when null or empty, and otherwise as its
  // type name, with a leading * for a pointer.
  for (const auto& c : cases) EXPECT_EQ(c.ctx->String(), c.want);

  auto [timed, cancelTimed] = context::WithTimeout(cancelable, 60s);
  // A deadline node prints its deadline as a timestamp with zone and monotonic reading, followed
  // by the time left in brackets; only the shape is checked because the clock moves.
  EXPECT_THAT(timed->String(),
              MatchesRegex(R"(context\.Background\.WithCancel\.WithDeadline\()"
                           R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)? )"
                           R"([-+][0-9]{4} [^ ]+ m=\+[0-9]+\.[0-9]{9} \[[0-9.]+s\]\))"));
}

TEST(Context, AfterFuncRunsOnceWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithCancel(Background());
  std::atomic<int> runs{0};
  auto h = ctx->AfterFunc([&] { runs.fetch_add(1); });
  auto stopped = ctx->AfterFunc([&] { runs.fetch_add(100); });
  // Stop returns true because the callback was unregistered before it could run.
  EXPECT_TRUE(stopped.Stop());
  {
    auto dropped = ctx->AfterFunc([&] { runs.fetch_add(1000); });
  }  // destroying the handle unregisters
  cancel();
  cancel();
  // Only the first callback ran, and only once despite two cancels: runs is 1, not 2 or 1101.
  EXPECT_EQ(runs.load(), 1);
  // Stop after the callback has run returns false.
  EXPECT_FALSE(h.Stop());

  // Already ended: runs at once, on the caller's thread.
  std::thread::id ranOn;
  auto at = ctx->AfterFunc([&] { ranOn = std::this_thread::get_id(); });
  // On an ended context AfterFunc calls the callback before it returns.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(at.Stop());

  // A deadline runs it from the timer thread.
  auto [timed, cancelTimed] = context::WithTimeout(Background(), 10ms);
  std::latch fired(1);
  auto t = timed->AfterFunc([&] { fired.count_down(); });
  // The latch is released from the timer's thread when the 10ms deadline ends timed.
  fired.wait();

  auto never = Background()->AfterFunc([&] { runs.fetch_add(1); });
  // Background never ends, so the callback stays registered until Stop removes it and returns
  // true.
  EXPECT_TRUE(never.Stop());
}

TEST(Context, AfterFuncStopWaitsForARunningCallback) {
  auto [ctx, cancel] = context::WithCancel(Background());
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto h = ctx->AfterFunc([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The callback runs on the canceller thread, leaving the main thread free to call Stop while it
  // sleeps.
  std::thread canceller([&cancel = cancel] { cancel(); });
  started.wait();
  // Stop returns false because the callback has already started, and it blocks until the callback
  // finishes.
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load());  // Stop returned only after the callback did
  canceller.join();
}

TEST(Context, EndedOrDroppedChildrenLetGoOfTheirParent) {
  auto [parent, cancelParent] = context::WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = context::WithTimeout(parent, 1h);
    auto [grandchild, cancelGrandchild] = context::WithCancel(child);
    cancel();
  }
  // ChildCount reports how many children parent still tracks; cancelling a child removes it along
  // with its grandchild.
  EXPECT_EQ(context::ChildCount(parent), 0u);
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = context::WithCancel(parent);  // never cancelled, just dropped
    // The count stays at 1 in each iteration, so dropping the last handle to a live child also
    // unregisters it from parent.
    EXPECT_EQ(context::ChildCount(parent), 1u);
  }
  EXPECT_EQ(context::ChildCount(parent), 0u);
}

TEST(Context, ConcurrentDerivationAndCancellation) {
  auto [parent, cancelParent] = context::WithCancel(Background());
  constexpr int kThreads = 4;
  // The count includes the main thread, so cancelParent runs only once every worker is about to
  // derive.
  std::latch go(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<std::vector<Ctx>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = parent] {
      go.arrive_and_wait();
      for (int i = 0; i < 300; ++i) {
        // Odd i gets a one-hour timeout and even i gets 1ms, and every third child is also
        // cancelled directly, so children end by all three routes while the parent is being
        // cancelled.
        auto [c, cancel] = context::WithTimeout(parent, i % 2 ? 1h : 1ms);
        if (i % 3 == 0) cancel();
        kept[t].push_back(c);
      }
    });
  }
  go.arrive_and_wait();
  cancelParent();
  for (auto& th : threads) th.join();
  for (const auto& list : kept) {
    for (const Ctx& c : list) {
      c->Wait();  // every child ends: cancelled itself, by its deadline, or by its parent
      EXPECT_NE(c->Err(), nullptr);
    }
  }
}

}  // namespace
