// The client's error values: one shared value per code, "zk: node does not exist" and the
// like, the texts the suite's Go daemons print for the same failures.

#include <map>
#include <mutex>

#include "platform/lifetime/immortal.hpp"
#include "platform/zk/proto.hpp"
#include "platform/zk/zk.hpp"

namespace zk {
namespace {

// Maps each code to its message; any code not listed, ConnectionLoss among them, falls to the
// generic unknown-error text.
const char* textOf(Code code) {
  switch (code) {
    case Code::NoNode:
      return "zk: node does not exist";
    case Code::NodeExists:
      return "zk: node already exists";
    case Code::BadVersion:
      return "zk: version conflict";
    case Code::NoAuth:
      return "zk: not authenticated";
    case Code::NotEmpty:
      return "zk: node has children";
    case Code::SessionExpired:
      return "zk: session has been expired by the server";
    case Code::InvalidACL:
      return "zk: invalid ACL specified";
    case Code::AuthFailed:
      return "zk: client authentication failed";
    case Code::SessionMoved:
      return "zk: session moved to another server, so operation is ignored";
    case Code::NoChildrenForEphemerals:
      return "zk: ephemeral nodes may not have children";
    case Code::APIError:
      return "zk: api error";
    case Code::BadArguments:
      return "invalid arguments";
    default:
      return "zk: unknown error";
  }
}

errors::error makeError(Code code, const char* text) {
  return std::make_shared<ZkError>(code, text);
}

}  // namespace

// Keeps one cached error per code, built on first request under mu, so two failures with the same
// code share a pointer and can be compared by identity; Ok maps to nullptr so the result doubles
// as "no error".
errors::error ErrorFor(Code code) {
  if (code == Code::Ok) return nullptr;
  static std::mutex mu;
  // Never destroyed: the client's thread may still fail calls while the process exits.
  static lifetime::Immortal<std::map<Code, errors::error>> byCode;
  std::lock_guard lk(mu);
  // operator[] inserts an empty pointer for a code not seen before, which the next line fills
  // exactly once.
  auto& e = (*byCode)[code];
  if (!e) e = makeError(code, textOf(code));
  return e;
}

// Each of these is its own object carrying ConnectionLoss or BadArguments, so CodeOf reports that
// code while the pointers still tell the cases apart; none is the object ErrorFor returns for the
// same code.
errors::error ErrNoServer() {
  static const errors::error e =
      makeError(Code::ConnectionLoss, "zk: could not connect to a server");
  return e;
}

errors::error ErrConnectionClosed() {
  static const errors::error e = makeError(Code::ConnectionLoss, "zk: connection closed");
  return e;
}

errors::error ErrClosing() {
  static const errors::error e = makeError(Code::ConnectionLoss, "zk: zookeeper is closing");
  return e;
}

errors::error ErrInvalidPath() {
  static const errors::error e = makeError(Code::BadArguments, "zk: invalid path");
  return e;
}

// Null means success; an error that is not a ZkError is reported as SystemError.
Code CodeOf(const errors::error& err) noexcept {
  if (!err) return Code::Ok;
  if (const auto* z = errors::As<ZkError>(err)) return z->code();
  return Code::SystemError;
}

// Joins user and password with ':' and turns that into the one digest entry holding perms; user
// "u" and password "p" digest "u:p".
std::vector<ACL> DigestACL(std::int32_t perms, std::string_view user, std::string_view password) {
  std::string cred(user);
  cred += ':';
  cred += password;
  return {ACL{perms, "digest", proto::DigestID(cred)}};
}

}  // namespace zk
