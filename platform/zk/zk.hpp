#pragma once
// ZooKeeper client interface, with two implementations: the network client (Connect, our own
// implementation of the wire protocol over sockets and OpenSSL, because the distribution's C
// client has no TLS and every connection must go through the caller's TLS dialler) and an
// in-memory fake (FakeServer) with the same semantics for unit tests of the layers above.
//
// Contract of Conn, for both implementations:
// - Every operation is synchronous and thread-safe: many threads may call at once; the network
//   client pipelines their requests on its one connection and matches replies by xid. The
//   socket I/O runs on the client's own thread; a caller waits for its reply (or failure).
// - Failures are errors::error values whose text is the Go ZooKeeper client's ("zk: node does
//   not exist", ...); CodeOf(err) gives ZooKeeper's code. Nothing throws.
// - A lost connection fails the requests in flight with ErrConnectionClosed; the client
//   reconnects by itself (servers in random order, same session id and password), re-sends
//   every AddAuth credential on each new connection, and re-registers outstanding watches.
//   When every server has been tried once without a connection, waiting requests fail with
//   ErrNoServer. An expired session is replaced by a new one (auth re-sent); the watches of
//   the old session then fire with an EventNotWatching event carrying ErrSessionExpired.
// - A watch fires at most once: its channel receives exactly one Event and is then closed.
// - Paths are checked before anything is sent: a malformed one fails with ErrInvalidPath.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan/chan.hpp"
#include "platform/errors/errors.hpp"

namespace zk {

// ZooKeeper's error codes (KeeperException.Code).
enum class Code : std::int32_t {
  Ok = 0,
  SystemError = -1,
  RuntimeInconsistency = -2,
  DataInconsistency = -3,
  ConnectionLoss = -4,
  MarshallingError = -5,
  Unimplemented = -6,
  OperationTimeout = -7,
  BadArguments = -8,
  UnknownSession = -12,
  APIError = -100,
  NoNode = -101,
  NoAuth = -102,
  BadVersion = -103,
  NoChildrenForEphemerals = -108,
  NodeExists = -110,
  NotEmpty = -111,
  SessionExpired = -112,
  InvalidCallback = -113,
  InvalidACL = -114,
  AuthFailed = -115,
  SessionMoved = -118,
  NotReadOnly = -119,
  ReconfigDisabled = -123,
};

// A failure of the client or the server: ZooKeeper's code and a "zk: ..." text; its %T name
// is "*errors.errorString" whatever the code. Texts and name are the Go ZooKeeper client's,
// which the suite's other daemons print and operators match on.
class ZkError final : public errors::ErrorObj {
 public:
  ZkError(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  Code code() const noexcept { return code_; }

 private:
  Code code_;
  std::string text_;
};

// The error for a server code: NoNode → "zk: node does not exist", NodeExists → "zk: node
// already exists", BadVersion → "zk: version conflict", NoAuth → "zk: not authenticated",
// NotEmpty → "zk: node has children", SessionExpired → "zk: session has been expired by the
// server", InvalidACL → "zk: invalid ACL specified", AuthFailed → "zk: client authentication
// failed", SessionMoved → "zk: session moved to another server, so operation is ignored",
// NoChildrenForEphemerals → "zk: ephemeral nodes may not have children", APIError → "zk: api
// error", BadArguments → "invalid arguments", anything else → "zk: unknown error". One shared
// object per code, so errors compare with ==.
errors::error ErrorFor(Code code);
errors::error ErrNoServer();          // "zk: could not connect to a server"
errors::error ErrConnectionClosed();  // "zk: connection closed"
errors::error ErrClosing();           // "zk: zookeeper is closing" (the Conn was closed)
errors::error ErrInvalidPath();       // "zk: invalid path"
// CodeOf gives Code::ConnectionLoss for the three above it, Code::BadArguments for this one.
// The ZooKeeper code of err; Code::Ok for no error, Code::SystemError for a non-zk error.
Code CodeOf(const errors::error& err) noexcept;

struct Stat {
  std::int64_t Czxid = 0, Mzxid = 0, Ctime = 0, Mtime = 0;
  std::int32_t Version = 0, Cversion = 0, Aversion = 0;
  std::int64_t EphemeralOwner = 0;
  std::int32_t DataLength = 0, NumChildren = 0;
  std::int64_t Pzxid = 0;
};

struct ACL {
  std::int32_t Perms = 0;
  std::string Scheme;
  std::string ID;
};

inline constexpr std::int32_t PermRead = 1, PermWrite = 2, PermCreate = 4, PermDelete = 8,
                              PermAdmin = 16, PermAll = 31;
inline constexpr std::int32_t FlagPersistent = 0;  // create flags: the service creates only these

// One "digest" entry for user and password: ID "user:" + base64(sha1("user:password")).
std::vector<ACL> DigestACL(std::int32_t perms, std::string_view user, std::string_view password);

enum class EventType : std::int32_t {
  NodeCreated = 1,
  NodeDeleted = 2,
  NodeDataChanged = 3,
  NodeChildrenChanged = 4,
  Session = -1,      // a change of the session's state (connected, disconnected, expired)
  NotWatching = -2,  // the watch is gone without its node changing (session expired, closed)
};

enum class State : std::int32_t {
  Unknown = -1,
  Disconnected = 0,
  Connecting = 1,
  SyncConnected = 3,
  AuthFailed = 4,
  ConnectedReadOnly = 5,
  Expired = -112,
  HasSession = 101,  // connected with a session (after the connect reply)
};

struct Event {
  EventType Type = EventType::Session;
  State state = State::Unknown;
  std::string Path;
  errors::error Err;  // set for NotWatching: why the watch ended
};

// The watch of a GetW/ExistsW/ChildrenW: receives one Event, then is closed.
using Watch = chan::Chan<Event>;

struct ExistsResult {
  bool exists = false;
  Stat stat;
  errors::error err;
};
struct GetResult {
  std::string data;
  Stat stat;
  errors::error err;
};
struct GetWResult {
  std::string data;
  Stat stat;
  Watch watch = Watch::Nil();
  errors::error err;
};
struct ChildrenResult {
  std::vector<std::string> children;  // in the server's order
  Stat stat;
  errors::error err;
};
struct ExistsWResult {
  bool exists = false;
  Stat stat;
  Watch watch = Watch::Nil();  // fires NodeCreated for a missing node, else like GetW's
  errors::error err;
};
struct ChildrenWResult {
  std::vector<std::string> children;
  Stat stat;
  Watch watch = Watch::Nil();  // fires NodeChildrenChanged or NodeDeleted
  errors::error err;
};
struct SetResult {
  Stat stat;
  errors::error err;
};
struct CreateResult {
  std::string path;
  errors::error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual ExistsResult Exists(std::string_view path) = 0;
  virtual GetResult Get(std::string_view path) = 0;
  virtual GetWResult GetW(std::string_view path) = 0;
  virtual ChildrenResult Children(std::string_view path) = 0;
  // Both implementations have them; a test double that does not fails them as unimplemented.
  virtual ExistsWResult ExistsW(std::string_view path);
  virtual ChildrenWResult ChildrenW(std::string_view path);
  virtual CreateResult Create(std::string_view path, std::string_view data, std::int32_t flags,
                              const std::vector<ACL>& acl) = 0;
  // version -1 means any version.
  virtual SetResult Set(std::string_view path, std::string_view data, std::int32_t version) = 0;
  virtual errors::error Delete(std::string_view path, std::int32_t version) = 0;
  // Waits until a server has accepted (or refused) the credentials; kept and re-sent on every
  // later connection.
  virtual errors::error AddAuth(std::string_view scheme, std::string_view auth) = 0;
  // Ends the session (closeSession) and the client's thread; later calls fail with ErrClosing.
  virtual void Close() = 0;
  // The session's state as last seen.
  virtual State CurrentState() const = 0;
};

// A connected byte stream made by a Dialer (plain TCP, or TLS over TCP). Non-blocking: the
// client's I/O thread polls FD() and calls Read/Write, which return the number of bytes moved,
// 0 with wantRead/wantWrite set when they would block, or an error (also for EOF).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int FD() const = 0;
  struct IO {
    std::size_t n = 0;
    bool wantRead = false;
    bool wantWrite = false;
    errors::error err;
  };
  virtual IO Read(char* buf, std::size_t len) = 0;
  virtual IO Write(const char* buf, std::size_t len) = 0;
  virtual void Close() = 0;
};

// Makes a connection to address ("ip:port" as Connect resolved it, or "host:port") within
// timeout. serverName is the host as the server list wrote it, a name or an IP address: the
// server a TLS dialer must find named in the certificate (empty: the host part of address).
// Called on the client's own thread, once per connection attempt; its failure counts as a
// failed attempt on that server.
using Dialer = std::function<std::pair<std::unique_ptr<Stream>, errors::error>(
    std::string_view address, std::string_view serverName, std::chrono::milliseconds timeout)>;

// Plain TCP (tests against the server's plain port; the service always dials with TLS).
std::pair<std::unique_ptr<Stream>, errors::error> DialTCP(std::string_view address,
                                                          std::string_view serverName,
                                                          std::chrono::milliseconds timeout);

struct TLSDialConfig {
  std::string caFile;    // PEM: every certificate in it becomes a trust root (the only ones)
  std::string certFile;  // PEM client certificate (then its chain); "" with keyFile "": none
  std::string keyFile;   // PEM private key of the client certificate
  std::uint16_t minVersion = 0x0303, maxVersion = 0x0304;  // TLS wire codes
};
// Loads the files once (a read or parse failure is returned) and gives a Dialer that opens
// TCP, then does the TLS handshake with server verification against the server name (DNS
// name, sent as SNI too, or IP address). A refused client certificate that TLS 1.3
// only reports on the first read is seen by the client as a failed connection.
std::pair<Dialer, errors::error> TLSDialer(const TLSDialConfig& cfg);

struct Options {
  std::chrono::milliseconds sessionTimeout{1000};  // requested; the server may grant more
  Dialer dialer = DialTCP;
  std::chrono::milliseconds connectTimeout{10000};  // per dial and handshake
  // Receives session events (EventType::Session) when the state changes, if set; called on
  // the client's thread, so it must not wait for this Conn's operations.
  std::function<void(const Event&)> onSessionEvent;
};

// Parses "host[:port]" entries (default port 2181), resolves the host names (a name that does
// not resolve, an empty list or a malformed entry fail here, with the resolver's text as Go
// prints it, e.g. "lookup nosuchhost: no such host"), and returns a client that connects in
// the background, trying the servers in random order.
std::pair<std::shared_ptr<Conn>, errors::error> Connect(const std::vector<std::string>& servers,
                                                        Options opts);

// The in-memory fake: one tree shared by every Conn made from the same FakeServer, with
// versions, ACL checks for the digest scheme (NoAuth without matching AddAuth), one-shot
// watches, children in insertion order, and hooks to simulate failures.
class FakeServer {
 public:
  FakeServer();
  std::shared_ptr<Conn> NewConn();
  // Makes every operation of every Conn fail with err until cleared with nullptr.
  void FailAll(errors::error err);
  // Ends all sessions: watches fire NotWatching with ErrSessionExpired.
  void ExpireSessions();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zk
