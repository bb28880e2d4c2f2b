#pragma once
// What integration tests need to reach the local stack that dev/test starts (ZooKeeper with
// mutual TLS, MariaDB with TLS). A missing setting fails the test with a message naming it:
// an integration test never passes silently without its server.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace testsupport {

// Thrown when a setting is missing; GoogleTest reports it as the test's failure.
class MissingStack : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of the environment variable `name`; throws MissingStack when it is unset or
// empty, e.g. "VYR_TEST_ZK_ADDR is not set: integration tests need the ZooKeeper that
// dev/test starts".
std::string RequireEnv(const char* name);

struct ZkStack {
  std::string addr;  // "127.0.0.1:port"
  std::string host;
  std::uint16_t port = 0;
  std::string ca, cert, key;  // PEM files: CA, client certificate and its key
};
ZkStack RequireZkStack();

struct DbStack {
  std::string host;
  unsigned port = 0;
  std::string user, pass;
  std::string ca, cert, key;  // PEM files: CA, client certificate and its key
};
DbStack RequireDbStack();

// Runs dev/stack/<script> VYR_TEST_STACK_DIR args..., e.g. ("zk-down", {"KILL"}) then
// ("zk-up") to restart ZooKeeper on its port; the scripts print to the test's output.
// Returns an error naming the script and its exit status when it fails.
[[nodiscard]] errors::error RunStackScript(std::string_view script,
                                           std::initializer_list<std::string_view> args = {});

}  // namespace testsupport
