#pragma once
// Prepares what the real daemon needs to start against the local stack: a configuration
// directory with the tree's TLS files and a fresh suite key pair, a wrapped product key in
// the tree, and the log level. Used by the end-to-end tests.

#include <map>
#include <string>
#include <string_view>

namespace testsupport {

struct DaemonSetup {
  std::string dir;          // temporary directory holding everything below
  std::string etcDir;       // VYR_ETC_DIR of the daemon
  std::string workDir;      // the daemon's working directory, with the agent client's certs/
  std::string productKey;   // the raw product key (the tokens' HMAC key)
  std::string productKeyFile;
  std::map<std::string, std::string> env;  // ZK_URI, ZK_DIGEST_PASSWORD, VYR_ETC_DIR, DB_*
};

// Needs the ZooKeeper and MariaDB of the local stack (fails the test when they are missing)
// and the dashctl binary. Writes the parameters "loglevel" (logLevel), "vyrkey" (the wrapped
// product key) and "dburi" (empty: the daemon takes the database from DB_URI, DB_USER and
// DB_PASS) into the tree.
DaemonSetup SeedDaemon(std::string_view dashctl, std::string_view logLevel = "debug");

// Changes one parameter of the tree, as an operator would.
void SetTreeParam(const DaemonSetup& setup, std::string_view name, std::string_view value);

}  // namespace testsupport
