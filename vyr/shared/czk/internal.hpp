#pragma once
// Shared by the files of the package only.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/zk/zk.hpp"

namespace czk::detail {

// The shared connection and the ACL of every node it creates.
struct Session {
  std::shared_ptr<zk::Conn> conn;
  std::vector<zk::ACL> acl;
};
using SessionPtr = std::shared_ptr<const Session>;

// The shared connection, set up first when there is none (InitCZK's failure unchanged).
std::pair<SessionPtr, errors::error> connected();
// connected(), then the agent-configuration parent (czkSanityCheck's failures).
std::pair<SessionPtr, errors::error> sanityChecked();

// Creates path unless it exists, or another creates it first; ZooKeeper's other failures
// unchanged.
errors::error initNode(const Session& s, std::string_view path, std::string_view data);
// czkCreateNode on a given session.
errors::error createNode(const Session& s, std::string_view path, std::string_view data);

}  // namespace czk::detail
