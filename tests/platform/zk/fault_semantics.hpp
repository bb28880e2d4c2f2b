#pragma once
// What the fault-injecting wrapper promises, checked the same way around the fake (unit
// tests) and around the network client on the real server (integration tests).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/zk/faulty.hpp"
#include "platform/zk/zk.hpp"
#include "tests/platform/zk/semantics.hpp"

namespace zktest {

// admin builds the fixture under root (which does not exist yet, its parent open to all);
// open gives new unauthenticated connections to the same server, which the checks wrap.
inline void CheckFaults(zk::Conn& admin, const std::function<std::shared_ptr<zk::Conn>()>& open,
                        const std::string& root) {
  ASSERT_EQ(admin.Create(root, "", 0, OpenACL()).err, nullptr);
  const std::string secret = root + "/secret";
  ASSERT_EQ(admin.Create(secret, "s", 0, UserACL()).err, nullptr);

  // Each call runs on the wrapper against node p (data "0", version 0, no children): its
  // error, and whether the result carries the server's answer. applied tells, through the
  // unwrapped connection, whether its change is in the tree (null for reads).
  using Answer = std::pair<errors::error, bool>;
  struct Call {
    const char* name;
    std::function<Answer(zk::Conn& c, const std::string& p)> run;
    std::function<bool(zk::Conn& inner, const std::string& p)> applied;
  } calls[] = {
      {"exists",
       [](auto& c, auto& p) {
         auto r = c.Exists(p);
         return Answer{r.err, r.exists};
       },
       nullptr},
      {"exists with a watch",
       [](auto& c, auto& p) {
         auto r = c.ExistsW(p);
         return Answer{r.err, r.exists && !r.watch.IsNil()};
       },
       nullptr},
      {"get",
       [](auto& c, auto& p) {
         auto r = c.Get(p);
         return Answer{r.err, r.data == "0"};
       },
       nullptr},
      {"get with a watch",
       [](auto& c, auto& p) {
         auto r = c.GetW(p);
         return Answer{r.err, r.data == "0" && !r.watch.IsNil()};
       },
       nullptr},
      {"children",
       [](auto& c, auto& p) {
         auto r = c.Children(p);
         return Answer{r.err, r.stat.Czxid != 0};
       },
       nullptr},
      {"children with a watch",
       [](auto& c, auto& p) {
         auto r = c.ChildrenW(p);
         return Answer{r.err, !r.watch.IsNil()};
       },
       nullptr},
      {"create",
       [](auto& c, auto& p) {
         auto r = c.Create(p + "/new", "n", 0, OpenACL());
         return Answer{r.err, r.path == p + "/new"};
       },
       [](auto& inner, auto& p) { return inner.Exists(p + "/new").exists; }},
      {"set",
       [](auto& c, auto& p) {
         auto r = c.Set(p, "1", 0);
         return Answer{r.err, r.stat.Version == 1};
       },
       [](auto& inner, auto& p) { return inner.Get(p).data == "1"; }},
      {"delete",
       [](auto& c, auto& p) {
         auto err = c.Delete(p, 0);
         return Answer{err, err == nullptr};
       },
       [](auto& inner, auto& p) { return !inner.Exists(p).exists; }},
      // Last: it authenticates the connection for the rest of its life.
      {"add auth",
       [](auto& c, auto&) {
         auto err = c.AddAuth("digest", "user:password");
         return Answer{err, err == nullptr};
       },
       [&](auto& inner, auto&) { return inner.Get(secret).err == nullptr; }},
  };
  struct Mode {
    const char* name;
    zk::FaultOptions opts;
    errors::error want;
    bool applied;
  } modes[] = {
      {"fail before", {.failBefore = 1}, zk::ErrConnectionClosed(), false},
      {"fail after", {.failAfter = 1}, zk::ErrConnectionClosed(), true},
      {"no faults", {}, nullptr, true},
  };
  int n = 0;
  for (const auto& m : modes) {
    const auto inner = open();
    ASSERT_TRUE(inner);
    const auto c = zk::WithFaults(inner, m.opts);
    for (const auto& k : calls) {
      const std::string p = root + "/n" + std::to_string(n++);
      ASSERT_EQ(admin.Create(p, "0", 0, OpenACL()).err, nullptr);
      const auto [err, answered] = k.run(*c, p);
      EXPECT_EQ(err, m.want) << m.name << ", " << k.name << ": " << errors::Text(err);
      EXPECT_EQ(answered, m.want == nullptr)
          << m.name << ", " << k.name << ": a lost call returns only its error";
      if (k.applied) {
        EXPECT_EQ(k.applied(*inner, p), m.applied) << m.name << ", " << k.name;
      }
    }
    // What the server answers itself passes through, and a call that would not be sent is
    // not faulted.
    if (!m.want) {
      EXPECT_EQ(c->Get(root + "/missing").err, zk::ErrorFor(zk::Code::NoNode));
    }
    EXPECT_EQ(c->Get(root + "/").err, zk::ErrInvalidPath()) << m.name;
  }

  // Which of 40 writes failed before ('b'), after ('a') or not ('.'), as the tree shows;
  // with a read, of a kind not faulted, before each write when interleaved.
  const auto x = open();
  ASSERT_TRUE(x);
  const std::string p = root + "/replay";
  ASSERT_EQ(admin.Create(p, "", 0, OpenACL()).err, nullptr);
  const auto trace = [&](std::uint64_t seed, bool interleaved) {
    const auto c = zk::WithFaults(
        x, {.seed = seed, .failBefore = 0.3, .failAfter = 0.3, .ops = {zk::Op::Set}});
    std::string t;
    for (int i = 0; i < 40; ++i) {
      if (interleaved) {
        EXPECT_EQ(c->Get(p).err, nullptr);
      }
      const std::int32_t version = x->Exists(p).stat.Version;
      const bool failed = c->Set(p, "x", -1).err != nullptr;
      const bool applied = x->Exists(p).stat.Version != version;
      t += failed ? (applied ? 'a' : 'b') : (applied ? '.' : '?');
    }
    return t;
  };
  const std::string seven = trace(7, false);
  EXPECT_EQ(seven.find('?'), std::string::npos) << seven;
  for (char c : {'a', 'b', '.'}) EXPECT_NE(seven.find(c), std::string::npos) << seven;
  EXPECT_EQ(trace(7, false), seven) << "the same seed gives the same faults";
  EXPECT_EQ(trace(7, true), seven) << "calls of kinds not faulted do not shift them";
  EXPECT_NE(trace(8, false), seven);

  // A delayed call waits at least the shortest delay, then goes through.
  using namespace std::chrono_literals;
  const auto slow = zk::WithFaults(x, {.delay = 1, .delayMin = 60ms, .delayMax = 60ms});
  const auto start = std::chrono::steady_clock::now();
  const auto got = slow->Get(p);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.data, "x");

  DeleteTree(admin, root);
}

}  // namespace zktest
