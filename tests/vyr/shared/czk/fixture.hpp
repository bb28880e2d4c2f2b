#pragma once
// The tree client's unit tests run against the in-memory ZooKeeper: the set-up hands out
// connections of one FakeServer, and a ScriptedConn can fail chosen calls or let another
// client act right after an existence check.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/zk/zk.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "tests/support/scoped_env.hpp"

namespace czktest {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

// A connection that forwards to another one, failing the calls it was told to fail (by
// operation and path) and running a hook right after an existence check of a path.
class ScriptedConn final : public zk::Conn {
 public:
  explicit ScriptedConn(std::shared_ptr<zk::Conn> inner) : inner_(std::move(inner)) {}

  // op: "exists", "existsw", "get", "getw", "children", "create", "set", "delete".
  void Fail(std::string op, std::string path, errors::error err) {
    std::lock_guard lock(mu_);
    fails_[{std::move(op), std::move(path)}] = std::move(err);
  }
  void AfterExists(std::string path, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_[std::move(path)] = std::move(hook);
  }

  zk::ExistsResult Exists(std::string_view path) override {
    zk::ExistsResult r;
    if ((r.err = failure("exists", path))) return r;
    r = inner_->Exists(path);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = hooks_.find(std::string(path)); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
    }
    if (hook) hook();
    return r;
  }
  zk::GetResult Get(std::string_view path) override {
    zk::GetResult r;
    if ((r.err = failure("get", path))) return r;
    return inner_->Get(path);
  }
  zk::GetWResult GetW(std::string_view path) override {
    zk::GetWResult r;
    if ((r.err = failure("getw", path))) return r;
    return inner_->GetW(path);
  }
  zk::ChildrenResult Children(std::string_view path) override {
    zk::ChildrenResult r;
    if ((r.err = failure("children", path))) return r;
    return inner_->Children(path);
  }
  zk::ExistsWResult ExistsW(std::string_view path) override {
    zk::ExistsWResult r;
    if ((r.err = failure("existsw", path))) return r;
    return inner_->ExistsW(path);
  }
  zk::ChildrenWResult ChildrenW(std::string_view path) override { return inner_->ChildrenW(path); }
  zk::CreateResult Create(std::string_view path, std::string_view data, std::int32_t flags,
                          const std::vector<zk::ACL>& acl) override {
    zk::CreateResult r;
    if ((r.err = failure("create", path))) return r;
    return inner_->Create(path, data, flags, acl);
  }
  zk::SetResult Set(std::string_view path, std::string_view data, std::int32_t version) override {
    zk::SetResult r;
    if ((r.err = failure("set", path))) return r;
    return inner_->Set(path, data, version);
  }
  errors::error Delete(std::string_view path, std::int32_t version) override {
    if (errors::error err = failure("delete", path)) return err;
    return inner_->Delete(path, version);
  }
  errors::error AddAuth(std::string_view scheme, std::string_view auth) override {
    return inner_->AddAuth(scheme, auth);
  }
  void Close() override { inner_->Close(); }
  zk::State CurrentState() const override { return inner_->CurrentState(); }

 private:
  errors::error failure(std::string_view op, std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = fails_.find({std::string(op), std::string(path)});
    return it == fails_.end() ? nullptr : it->second;
  }

  std::shared_ptr<zk::Conn> inner_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, errors::error> fails_;
  std::map<std::string, std::function<void()>> hooks_;
};

inline constexpr std::string_view kPassword = "s3cret-pw";

// Every set-up gets a connection of server (or of a ScriptedConn over one), with the
// settings a deployment has; pauses are cut short.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    czk::ResetForTesting();
    env.Set("ZK_URI", "zk1.example:3181,zk2.example");
    env.Set("ZK_DIGEST_PASSWORD", std::string(kPassword));
    env.Unset("ZK_DIGEST_USER");
    czk::SetTimingForTesting({.setupPause = 0ms, .setupAttempts = 3, .watchRetryPause = 20ms});
    connect_ = [this](const std::vector<std::string>& servers, zk::Options opts) {
      std::lock_guard lock(mu);
      connects.push_back(servers);
      lastOptions = opts;
      std::shared_ptr<zk::Conn> conn = server.NewConn();
      if (useScripted) {
        scripted = std::make_shared<ScriptedConn>(conn);
        conn = scripted;
      }
      handedOut.push_back(conn);
      return std::pair<std::shared_ptr<zk::Conn>, errors::error>(conn, nullptr);
    };
    czk::SetConnectForTesting(connect_);
  }
  void TearDown() override { czk::ResetForTesting(); }

  // Drops the connection (the tree stays); the next operation sets one up again.
  void Disconnect() {
    czk::ResetForTesting();
    czk::SetTimingForTesting({.setupPause = 0ms, .setupAttempts = 3, .watchRetryPause = 20ms});
    czk::SetConnectForTesting(connect_);
    std::lock_guard lock(mu);
    useScripted = false;
    scripted.reset();
  }
  // Starts over with an empty tree and no connection.
  void Fresh() {
    Disconnect();
    std::lock_guard lock(mu);
    server = zk::FakeServer();
  }

  // Connects anew through a ScriptedConn.
  ScriptedConn& Scripted() {
    Disconnect();
    {
      std::lock_guard lock(mu);
      useScripted = true;
    }
    EXPECT_EQ(czk::InitCZK(), nullptr);
    std::lock_guard lock(mu);
    return *scripted;
  }

  // Another client of the tree with the same credentials.
  std::shared_ptr<zk::Conn> Peer() {
    std::shared_ptr<zk::Conn> conn = server.NewConn();
    EXPECT_EQ(conn->AddAuth("digest", "vyruser:" + std::string(kPassword)), nullptr);
    return conn;
  }
  std::string Data(std::string_view path) {
    zk::GetResult r = Peer()->Get(path);
    EXPECT_EQ(r.err, nullptr) << path << ": " << errors::Text(r.err);
    return r.data;
  }
  bool Exists(std::string_view path) { return Peer()->Exists(path).exists; }
  std::vector<std::string> Children(std::string_view path) {
    return Peer()->Children(path).children;
  }
  std::size_t Connects() {
    std::lock_guard lock(mu);
    return connects.size();
  }

  ScopedEnv env;
  zk::FakeServer server;
  std::mutex mu;
  std::vector<std::vector<std::string>> connects;
  zk::Options lastOptions;
  std::vector<std::shared_ptr<zk::Conn>> handedOut;
  bool useScripted = false;
  std::shared_ptr<ScriptedConn> scripted;

 private:
  czk::ConnectFunc connect_;
};

// The code, message and underlying texts of a coded error.
struct Coded {
  std::string code;
  std::string message;
  std::vector<std::string> underlying;
  bool operator==(const Coded&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Coded& c) {
    os << c.code << " \"" << c.message << "\" [";
    for (const auto& u : c.underlying) os << " \"" << u << "\"";
    return os << " ]";
  }
};
inline Coded CodedOf(const errors::error& err) {
  const ctserr::ErrorT* e = ctserr::AsErrorT(err);
  if (e == nullptr) return {"(not coded)", errors::Text(err), {}};
  Coded c{e->Code().String(), e->Message(), {}};
  for (const auto& u : e->OrigErrs()) c.underlying.push_back(errors::Text(u));
  return c;
}

}  // namespace czktest
