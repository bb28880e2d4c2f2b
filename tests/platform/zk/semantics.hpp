/*
 * Shared checks that drive any zk::Conn through one fixed script and compare each result with what
 * the layers above expect. CheckOperations uses two connections, one authenticated and one not,
 * and each step relies on the tree the earlier steps left. CheckWatches arms each kind of watch on
 * its own node, makes one change, and uses NextEvent to see the single event and then the closed
 * watch. Both end by removing their subtree with DeleteTree.
 */
#pragma once
// The server's rules as the layers above rely on them, checked the same way on the fake (unit
// tests) and on the real server through the network client (integration tests).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/zk/zk.hpp"

namespace zktest {

using namespace std::chrono_literals;

// A digest ACL for user:password with all permissions, built once on first call; only a connection
// holding that auth passes it.
inline const std::vector<zk::ACL>& UserACL() {
  static const auto acl = zk::DigestACL(zk::PermAll, "user", "password");
  return acl;
}

// A world:anyone ACL with all permissions, so any connection may use nodes made with it,
// authenticated or not.
inline const std::vector<zk::ACL>& OpenACL() {
  static const std::vector<zk::ACL> acl{{zk::PermAll, "world", "anyone"}};
  return acl;
}

// The next event of w, or nullopt when none comes within timeout. A closed watch gives a
// default Event with Path "<closed>".
inline std::optional<zk::Event> NextEvent(const zk::Watch& w,
                                          std::chrono::milliseconds timeout = 5s) {
  // Polls without blocking every 2 ms; the deadline is checked only after a try, so a zero timeout
  // still gets one look.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<zk::Event> ev;
    if (w.TryRecv(&ev)) {
      // A closed watch makes TryRecv succeed with an empty event; the marker lets callers tell a
      // closed watch from nullopt, which means nothing arrived in time.
      if (!ev) ev = zk::Event{zk::EventType::Session, zk::State::Unknown, "<closed>", nullptr};
      return ev;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// Children go first because deleting a node that still has children fails with NotEmpty; version
// -1 matches any version, and errors are ignored.
inline void DeleteTree(zk::Conn& c, const std::string& path) {
  auto kids = c.Children(path);
  for (const auto& k : kids.children) DeleteTree(c, path + "/" + k);
  (void)c.Delete(path, -1);
}

// a is authenticated as user:password, b is not; root does not exist yet and its parent is
// open to both.
inline void CheckOperations(zk::Conn& a, zk::Conn& b, const std::string& root) {
  using zk::Code;
  using zk::ErrorFor;
  // Nodes under root carry the digest ACL, so b is refused on them while a gets through.
  const auto& acl = UserACL();
  const std::string ka = root + "/a", kb = root + "/b";
  // want is the error the call must return, nullptr meaning success; steps run in order on one
  // shared tree, so reordering them changes what each one meets.
  struct Step {
    const char* what;
    std::function<errors::error()> run;
    errors::error want;
  } steps[] = {
      {"create the root", [&] { return a.Create(root, "r", 0, acl).err; }, nullptr},
      {"create it again", [&] { return a.Create(root, "r", 0, acl).err; },
       ErrorFor(Code::NodeExists)},
      {"create under a missing parent", [&] { return a.Create(root + "/no/x", "", 0, acl).err; },
       ErrorFor(Code::NoNode)},
      {"create with no ACL", [&] { return a.Create(ka, "", 0, {}).err; },
       ErrorFor(Code::InvalidACL)},
      {"create without auth", [&] { return b.Create(ka, "", 0, acl).err; }, ErrorFor(Code::NoAuth)},
      {"read without auth", [&] { return b.Get(root).err; }, ErrorFor(Code::NoAuth)},
      {"list without auth", [&] { return b.Children(root).err; }, ErrorFor(Code::NoAuth)},
      {"write without auth", [&] { return b.Set(root, "x", -1).err; }, ErrorFor(Code::NoAuth)},
      {"create a child", [&] { return a.Create(ka, "1", 0, acl).err; }, nullptr},
      {"create another", [&] { return a.Create(kb, "2", 0, acl).err; }, nullptr},
      {"delete without auth", [&] { return b.Delete(ka, -1); }, ErrorFor(Code::NoAuth)},
      {"set a stale version", [&] { return a.Set(root, "v", 1).err; }, ErrorFor(Code::BadVersion)},
      {"set the current version", [&] { return a.Set(root, "v", 0).err; }, nullptr},
      {"set any version", [&] { return a.Set(root, "w", -1).err; }, nullptr},
      {"delete a node with children", [&] { return a.Delete(root, -1); }, ErrorFor(Code::NotEmpty)},
      {"delete a stale version", [&] { return a.Delete(ka, 3); }, ErrorFor(Code::BadVersion)},
      {"delete the current version", [&] { return a.Delete(ka, 0); }, nullptr},
      {"delete a missing node", [&] { return a.Delete(ka, -1); }, ErrorFor(Code::NoNode)},
      {"read a missing node", [&] { return a.Get(ka).err; }, ErrorFor(Code::NoNode)},
      {"list a missing node", [&] { return a.Children(ka).err; }, ErrorFor(Code::NoNode)},
      {"set a missing node", [&] { return a.Set(ka, "", -1).err; }, ErrorFor(Code::NoNode)},
      {"a path with a trailing slash", [&] { return a.Get(root + "/").err; }, zk::ErrInvalidPath()},
      {"a relative path", [&] { return a.Create("rel", "", 0, acl).err; }, zk::ErrInvalidPath()},
  };
  // EXPECT rather than ASSERT lets every step report, labelled by its description, even after one
  // fails.
  for (const auto& s : steps) {
    const errors::error got = s.run();
    EXPECT_EQ(got, s.want) << s.what << ": got " << errors::Text(got) << ", want "
                           << errors::Text(s.want);
  }

  // Existence is not access-checked.
  auto ex = b.Exists(root);
  // Version 2 follows from the steps: root is created at 0, the Set with version 1 is refused, Set
  // with 0 makes it 1, Set with -1 makes it 2. One child stays, since a was deleted and b was not.
  EXPECT_EQ(ex.err, nullptr);
  EXPECT_TRUE(ex.exists);
  EXPECT_EQ(ex.stat.Version, 2);
  EXPECT_EQ(ex.stat.NumChildren, 1);
  // A missing node is not an error for Exists: err stays nullptr and exists is false.
  auto missing = b.Exists(ka);
  EXPECT_EQ(missing.err, nullptr);
  EXPECT_FALSE(missing.exists);

  auto got = a.Get(root);
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.data, "w");
  EXPECT_EQ(got.stat.Version, 2);
  EXPECT_EQ(got.stat.DataLength, 1);
  auto kids = a.Children(root);
  EXPECT_EQ(kids.err, nullptr);
  EXPECT_EQ(kids.children, std::vector<std::string>{"b"});
  EXPECT_EQ(kids.stat.NumChildren, 1);
  EXPECT_EQ(a.Create(ka, "", 0, acl).path, ka);

  DeleteTree(a, root);
  EXPECT_FALSE(a.Exists(root).exists);
}

// Every kind of watch fires once for the change it watches, then is closed.
inline void CheckWatches(zk::Conn& c, const std::string& root) {
  using zk::EventType;
  const auto& acl = OpenACL();
  ASSERT_EQ(c.Create(root, "", 0, acl).err, nullptr);
  struct Case {
    const char* name;
    std::function<zk::Watch(const std::string& p)> arm;
    std::function<void(const std::string& p)> change;
    EventType want;
    std::string suffix;  // of the event's path, after p
  } cases[] = {
      {"get, then a write", [&](auto& p) { return c.GetW(p).watch; },
       [&](auto& p) { c.Set(p, "x", -1); }, EventType::NodeDataChanged, ""},
      {"get, then a delete", [&](auto& p) { return c.GetW(p).watch; },
       [&](auto& p) { (void)c.Delete(p, -1); }, EventType::NodeDeleted, ""},
      {"exists of a node, then a write", [&](auto& p) { return c.ExistsW(p).watch; },
       [&](auto& p) { c.Set(p, "x", -1); }, EventType::NodeDataChanged, ""},
      {"exists of a missing node, then its creation",
       [&](auto& p) { return c.ExistsW(p + "/new").watch; },
       [&](auto& p) { c.Create(p + "/new", "", 0, acl); }, EventType::NodeCreated, "/new"},
      {"children, then a new child", [&](auto& p) { return c.ChildrenW(p).watch; },
       [&](auto& p) { c.Create(p + "/kid", "", 0, acl); }, EventType::NodeChildrenChanged, ""},
      {"children, then a delete", [&](auto& p) { return c.ChildrenW(p).watch; },
       [&](auto& p) { (void)c.Delete(p, -1); }, EventType::NodeDeleted, ""},
  };
  int i = 0;
  for (const auto& k : cases) {
    // Each case gets its own node n0, n1 and so on, so a case that deletes its node leaves the
    // next one untouched.
    const std::string p = root + "/n" + std::to_string(i++);
    ASSERT_EQ(c.Create(p, "", 0, acl).err, nullptr) << k.name;
    const zk::Watch w = k.arm(p);
    ASSERT_FALSE(w.IsNil()) << k.name;
    // A 50 ms quiet window checks that arming alone raises no event.
    EXPECT_EQ(NextEvent(w, 50ms), std::nullopt) << k.name << ": fired before the change";
    k.change(p);
    auto ev = NextEvent(w);
    ASSERT_TRUE(ev) << k.name;
    EXPECT_EQ(ev->Type, k.want) << k.name;
    EXPECT_EQ(ev->Path, p + k.suffix) << k.name;
    EXPECT_EQ(ev->Err, nullptr) << k.name;
    // The second wait must see the "<closed>" marker from NextEvent, showing the watch closed
    // after its one event.
    auto after = NextEvent(w);
    ASSERT_TRUE(after) << k.name;
    EXPECT_EQ(after->Path, "<closed>") << k.name << ": a watch fires once, then is closed";
  }
  // A read that fails sets no watch.
  EXPECT_TRUE(c.GetW(root + "/none").watch.IsNil());
  EXPECT_TRUE(c.ChildrenW(root + "/none").watch.IsNil());
  DeleteTree(c, root);
}

}  // namespace zktest
