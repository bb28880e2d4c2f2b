// The in-memory fake: the server's rules for everything in the Conn interface, applied under
// one lock to one tree.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/zk/proto.hpp"
#include "platform/zk/zk.hpp"

namespace zk {
namespace {

// Selects one of the three watch tables; Fire picks tables by event, so an exists watch on an
// absent node fires on creation while a data watch fires on change or delete.
enum class Kind { kData, kExist, kChild };

// Children hold names only; each child's full path is also a key of Impl::nodes, and Create and
// Delete keep both, and NumChildren, in step.
struct Node {
  std::string data;
  Stat stat;
  std::vector<ACL> acl;
  std::vector<std::string> children;  // names, in creation order
};

// Expects a valid path other than "/": "/a" has its slash at 0 and yields "/", "/a/b" yields "/a".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Shared by the server and every connection through shared_ptr, so the tree lives as long as any
// of them; every field is read and written under mu.
struct FakeServer::Impl {
  std::mutex mu;
  std::map<std::string, Node> nodes;
  // Bumped once per write and stamped into the stats that write changes.
  std::int64_t zxid = 0;
  // When set, Precheck returns it for every call that passes the closed and path checks;
  // FailAll(nullptr) clears it.
  errors::error failAll;
  // Incremented before use, so connection ids start at 1 and 0 is free to mean every connection in
  // EndWatches.
  std::uint64_t nextConn = 0;
  struct Reg {
    std::uint64_t conn;
    Watch watch;
  };
  // An entry lives only while it has registrations: Fire and EndWatches erase emptied keys.
  std::map<std::pair<std::string, Kind>, std::vector<Reg>> watches;

  // Seeds "/" with the "zookeeper" child and world access, with NumChildren matching the child
  // list as Create and Delete keep it.
  Impl() {
    const auto world = std::vector<ACL>{ACL{PermAll, "world", "anyone"}};
    nodes["/"].acl = world;
    nodes["/"].children = {"zookeeper"};
    nodes["/"].stat.NumChildren = 1;
    nodes["/zookeeper"].acl = world;
  }

  // Under mu.
  Watch Register(std::uint64_t conn, const std::string& path, Kind kind) {
    // Each registration gets its own Watch, so two watches on the same path and kind each receive
    // the event.
    Watch w(1);
    watches[{path, kind}].push_back(Reg{conn, w});
    return w;
  }

  // Watches are one-shot: every registration of the named kinds gets the event, is closed, and the
  // whole list for that key is dropped.
  void Fire(const std::string& path, EventType type, std::initializer_list<Kind> kinds) {
    const Event ev{type, State::SyncConnected, path, nullptr};
    for (Kind k : kinds) {
      auto it = watches.find({path, k});
      if (it == watches.end()) continue;
      for (auto& r : it->second) {
        r.watch.TrySend(ev);
        r.watch.Close();
      }
      watches.erase(it);
    }
  }

  // Ends the watches of one connection (or of all with conn == 0).
  void EndWatches(std::uint64_t conn, const errors::error& err) {
    for (auto it = watches.begin(); it != watches.end();) {
      auto& regs = it->second;
      const Event ev{EventType::NotWatching, State::Disconnected, it->first.first, err};
      for (auto r = regs.begin(); r != regs.end();) {
        if (conn != 0 && r->conn != conn) {
          ++r;
          continue;
        }
        r->watch.TrySend(ev);
        r->watch.Close();
        r = regs.erase(r);
      }
      // std::map::erase returns the next iterator, keeping the outer loop valid while a key is
      // removed.
      it = regs.empty() ? watches.erase(it) : std::next(it);
    }
  }
};

namespace {

class FakeConn final : public Conn {
 public:
  FakeConn(std::shared_ptr<FakeServer::Impl> srv, std::uint64_t id)
      : srv_(std::move(srv)), id_(id) {}
  // Closing on destruction ends this connection's watches when its last reference goes.
  ~FakeConn() override { Close(); }

  ExistsResult Exists(std::string_view path) override {
    auto r = ExistsImpl(path, false);
    return ExistsResult{r.exists, r.stat, r.err};
  }
  ExistsWResult ExistsW(std::string_view path) override { return ExistsImpl(path, true); }

  GetResult Get(std::string_view path) override {
    auto r = GetImpl(path, false);
    return GetResult{std::move(r.data), r.stat, r.err};
  }
  GetWResult GetW(std::string_view path) override { return GetImpl(path, true); }

  ChildrenResult Children(std::string_view path) override {
    auto r = ChildrenImpl(path, false);
    return ChildrenResult{std::move(r.children), r.stat, r.err};
  }
  ChildrenWResult ChildrenW(std::string_view path) override { return ChildrenImpl(path, true); }

  CreateResult Create(std::string_view pathView, std::string_view data, std::int32_t flags,
                      const std::vector<ACL>& acl) override {
    std::lock_guard lk(srv_->mu);
    // The order of checks fixes which error wins: creating "/a/b" with an invalid ACL gives
    // InvalidACL even when "/a" is missing, and a missing "/a" gives NoNode before any permission
    // check.
    if (auto err = Precheck(pathView)) return {"", err};
    // Only persistent nodes: the service creates nothing else.
    if (flags != FlagPersistent) return {"", ErrorFor(Code::BadArguments)};
    const std::string path(pathView);
    if (path == "/") return {"", ErrorFor(Code::NodeExists)};
    if (!ValidACL(acl)) return {"", ErrorFor(Code::InvalidACL)};
    auto parent = srv_->nodes.find(parentOf(path));
    if (parent == srv_->nodes.end()) return {"", ErrorFor(Code::NoNode)};
    // Creation is governed by the parent's ACL, not the new node's.
    if (!Allowed(parent->second, PermCreate)) return {"", ErrorFor(Code::NoAuth)};
    if (srv_->nodes.count(path) != 0) return {"", ErrorFor(Code::NodeExists)};

    // One zxid serves as the new node's three zxids and the parent's Pzxid.
    const std::int64_t zxid = ++srv_->zxid;
    const std::int64_t now = nowMillis();
    Node n;
    n.data = std::string(data);
    n.acl = acl;
    n.stat.Czxid = n.stat.Mzxid = n.stat.Pzxid = zxid;
    n.stat.Ctime = n.stat.Mtime = now;
    n.stat.DataLength = static_cast<std::int32_t>(n.data.size());
    Stat& ps = parent->second.stat;
    parent->second.children.push_back(baseOf(path));
    ++ps.Cversion;
    ps.NumChildren = static_cast<std::int32_t>(parent->second.children.size());
    ps.Pzxid = zxid;
    srv_->nodes.emplace(path, std::move(n));
    // Only exists watches can wait on a path that was absent, since Get and Children on it fail
    // and register nothing; the parent's child watches then learn of the new name.
    srv_->Fire(path, EventType::NodeCreated, {Kind::kExist});
    srv_->Fire(parent->first, EventType::NodeChildrenChanged, {Kind::kChild});
    return {path, nullptr};
  }

  SetResult Set(std::string_view pathView, std::string_view data, std::int32_t version) override {
    std::lock_guard lk(srv_->mu);
    if (auto err = Precheck(pathView)) return {{}, err};
    const std::string path(pathView);
    auto it = srv_->nodes.find(path);
    if (it == srv_->nodes.end()) return {{}, ErrorFor(Code::NoNode)};
    Node& n = it->second;
    if (!Allowed(n, PermWrite)) return {{}, ErrorFor(Code::NoAuth)};
    // -1 skips the check; otherwise version 3 against a stored Version of 4 fails with BadVersion
    // and changes nothing.
    if (version != -1 && version != n.stat.Version) return {{}, ErrorFor(Code::BadVersion)};
    n.data = std::string(data);
    ++n.stat.Version;
    n.stat.Mzxid = ++srv_->zxid;
    n.stat.Mtime = nowMillis();
    n.stat.DataLength = static_cast<std::int32_t>(n.data.size());
    const Stat st = n.stat;
    srv_->Fire(path, EventType::NodeDataChanged, {Kind::kData, Kind::kExist});
    return {st, nullptr};
  }

  errors::error Delete(std::string_view pathView, std::int32_t version) override {
    std::lock_guard lk(srv_->mu);
    if (auto err = Precheck(pathView)) return err;
    const std::string path(pathView);
    if (path == "/") return ErrorFor(Code::BadArguments);
    auto parent = srv_->nodes.find(parentOf(path));
    if (parent == srv_->nodes.end()) return ErrorFor(Code::NoNode);
    // Delete permission is checked on the parent before the node is looked up, so a denying parent
    // answers NoAuth even for a missing node.
    if (!Allowed(parent->second, PermDelete)) return ErrorFor(Code::NoAuth);
    auto it = srv_->nodes.find(path);
    if (it == srv_->nodes.end()) return ErrorFor(Code::NoNode);
    if (version != -1 && version != it->second.stat.Version) return ErrorFor(Code::BadVersion);
    if (!it->second.children.empty()) return ErrorFor(Code::NotEmpty);
    // parent stays valid: std::map erase invalidates only the erased iterator.
    srv_->nodes.erase(it);
    auto& siblings = parent->second.children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), baseOf(path)));
    Stat& ps = parent->second.stat;
    ++ps.Cversion;
    ps.NumChildren = static_cast<std::int32_t>(siblings.size());
    ps.Pzxid = ++srv_->zxid;
    // The node's own watches of all three kinds end with NodeDeleted before the parent's child
    // watches hear of the change.
    srv_->Fire(path, EventType::NodeDeleted, {Kind::kData, Kind::kExist, Kind::kChild});
    srv_->Fire(parent->first, EventType::NodeChildrenChanged, {Kind::kChild});
    return nullptr;
  }

  errors::error AddAuth(std::string_view scheme, std::string_view auth) override {
    std::lock_guard lk(srv_->mu);
    if (closed_) return ErrClosing();
    if (srv_->failAll) return srv_->failAll;
    // auth is digested as "user:password" and the id remembered; nothing checks the password, so
    // it grants access only where an ACL names the same id.
    if (scheme != "digest") return ErrorFor(Code::AuthFailed);
    ids_.insert(proto::DigestID(auth));
    return nullptr;
  }

  void Close() override {
    std::lock_guard lk(srv_->mu);
    // Repeated Close, including the destructor's, does nothing more.
    if (closed_) return;
    closed_ = true;
    srv_->EndWatches(id_, ErrClosing());
  }

  State CurrentState() const override {
    std::lock_guard lk(srv_->mu);
    return closed_ ? State::Disconnected : State::HasSession;
  }

 private:
  // Under mu: what fails before the tree is looked at.
  errors::error Precheck(std::string_view path) const {
    // Closed beats a malformed path, which beats an injected failure.
    if (closed_) return ErrClosing();
    if (!proto::ValidPath(path)) return ErrInvalidPath();
    return srv_->failAll;
  }

  // The node at path when this session may read it; otherwise nullptr, with err saying why.
  // Call with the server's lock held.
  const Node* Readable(const std::string& path, errors::error& err) const {
    auto it = srv_->nodes.find(path);
    if (it == srv_->nodes.end()) {
      err = ErrorFor(Code::NoNode);
      return nullptr;
    }
    if (!Allowed(it->second, PermRead)) {
      err = ErrorFor(Code::NoAuth);
      return nullptr;
    }
    return &it->second;
  }

  bool Allowed(const Node& n, std::int32_t perm) const {
    // An empty ACL lets everything through; ValidACL keeps Create from making one.
    if (n.acl.empty()) return true;
    return std::any_of(n.acl.begin(), n.acl.end(), [&](const ACL& a) {
      // An entry grants only its own permission bits, and only to world:anyone or to a digest id
      // this connection has added.
      if ((a.Perms & perm) == 0) return false;
      if (a.Scheme == "world") return a.ID == "anyone";
      return a.Scheme == "digest" && ids_.count(a.ID) != 0;
    });
  }

  static bool ValidACL(const std::vector<ACL>& acl) {
    if (acl.empty()) return false;
    return std::all_of(acl.begin(), acl.end(), [](const ACL& a) {
      if (a.Scheme == "world") return a.ID == "anyone";
      // A digest id must at least hold the ':' that DigestID puts between user and hash.
      if (a.Scheme == "digest") return a.ID.find(':') != std::string::npos;
      return false;
    });
  }

  ExistsWResult ExistsImpl(std::string_view pathView, bool watch) {
    std::lock_guard lk(srv_->mu);
    ExistsWResult r;
    if ((r.err = Precheck(pathView))) return r;
    const std::string path(pathView);
    auto it = srv_->nodes.find(path);
    // Exists needs no read permission and reports a missing node as success with exists false.
    r.exists = it != srv_->nodes.end();
    if (r.exists) r.stat = it->second.stat;
    // On a present node the watch joins the data table, firing on change or delete; on an absent
    // one the exists table, so creation fires it.
    if (watch) r.watch = srv_->Register(id_, path, r.exists ? Kind::kData : Kind::kExist);
    return r;
  }

  GetWResult GetImpl(std::string_view pathView, bool watch) {
    std::lock_guard lk(srv_->mu);
    GetWResult r;
    if ((r.err = Precheck(pathView))) return r;
    const std::string path(pathView);
    const Node* n = Readable(path, r.err);
    if (n == nullptr) return r;
    r.data = n->data;
    r.stat = n->stat;
    // Registered only after the read succeeded; a failed GetW leaves no watch behind.
    if (watch) r.watch = srv_->Register(id_, path, Kind::kData);
    return r;
  }

  ChildrenWResult ChildrenImpl(std::string_view pathView, bool watch) {
    std::lock_guard lk(srv_->mu);
    ChildrenWResult r;
    if ((r.err = Precheck(pathView))) return r;
    const std::string path(pathView);
    const Node* n = Readable(path, r.err);
    if (n == nullptr) return r;
    r.children = n->children;
    r.stat = n->stat;
    if (watch) r.watch = srv_->Register(id_, path, Kind::kChild);
    return r;
  }

  std::shared_ptr<FakeServer::Impl> srv_;
  const std::uint64_t id_;
  // Under srv_->mu.
  std::set<std::string> ids_;  // digest ids this connection authenticated as
  bool closed_ = false;
};

}  // namespace

FakeServer::FakeServer() : impl_(std::make_shared<Impl>()) {}

// The id is taken under the lock so concurrent NewConn calls never share one.
std::shared_ptr<Conn> FakeServer::NewConn() {
  std::uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = ++impl_->nextConn;
  }
  return std::make_shared<FakeConn>(impl_, id);
}

void FakeServer::FailAll(errors::error err) {
  std::lock_guard lk(impl_->mu);
  impl_->failAll = std::move(err);
}

void FakeServer::ExpireSessions() {
  std::lock_guard lk(impl_->mu);
  // Ends every connection's watches with SessionExpired; the tree, the connections and their auth
  // ids stay as they were.
  impl_->EndWatches(0, ErrorFor(Code::SessionExpired));
}

}  // namespace zk
