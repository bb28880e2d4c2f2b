#include "tests/support/stackenv.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

std::string_view serverOf(std::string_view name) {
  if (name.starts_with("VYR_TEST_ZK_")) return "the ZooKeeper";
  if (name.starts_with("VYR_TEST_DB_")) return "the MariaDB";
  return "the local stack";
}

unsigned requirePort(const char* name) {
  std::string text = RequireEnv(name);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    throw MissingStack(std::string(name) + " is not a TCP port: \"" + text + "\"");
  }
  return port;
}

}  // namespace

std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw MissingStack(std::string(name) + " is not set: integration tests need " +
                       std::string(serverOf(name)) + " that dev/test starts");
  }
  return value;
}

ZkStack RequireZkStack() {
  ZkStack zk;
  zk.addr = RequireEnv("VYR_TEST_ZK_ADDR");
  auto colon = zk.addr.rfind(':');
  unsigned port = 0;
  if (colon != std::string::npos) {
    std::string_view digits(zk.addr.data() + colon + 1, zk.addr.size() - colon - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) port = 0;
  }
  if (colon == std::string::npos || colon == 0 || port == 0 || port > 65535) {
    throw MissingStack("VYR_TEST_ZK_ADDR is not host:port: \"" + zk.addr + "\"");
  }
  zk.host = zk.addr.substr(0, colon);
  zk.port = static_cast<std::uint16_t>(port);
  zk.ca = RequireEnv("VYR_TEST_ZK_CA");
  zk.cert = RequireEnv("VYR_TEST_ZK_CERT");
  zk.key = RequireEnv("VYR_TEST_ZK_KEY");
  return zk;
}

DbStack RequireDbStack() {
  DbStack db;
  db.host = RequireEnv("VYR_TEST_DB_HOST");
  db.port = requirePort("VYR_TEST_DB_PORT");
  db.user = RequireEnv("VYR_TEST_DB_USER");
  db.pass = RequireEnv("VYR_TEST_DB_PASS");
  db.ca = RequireEnv("VYR_TEST_DB_CA");
  db.cert = RequireEnv("VYR_TEST_DB_CERT");
  db.key = RequireEnv("VYR_TEST_DB_KEY");
  return db;
}

errors::error RunStackScript(std::string_view script,
                             std::initializer_list<std::string_view> args) {
  std::string dir = RequireEnv("VYR_TEST_STACK_DIR");
  const char* root = std::getenv("VYR_REPO_ROOT");
  std::string path = std::string(root != nullptr && *root != '\0' ? root : VYR_SOURCE_DIR) +
                     "/dev/stack/" + std::string(script);

  std::vector<std::string> argv{path, dir};
  for (auto a : args) argv.emplace_back(a);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, cargv.data(), environ); rc != 0) {
    return errors::New(path + ": " + std::strerror(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::New(path + ": waitpid: " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  return errors::New("dev/stack/" + std::string(script) + " failed (" + how + ")");
}

}  // namespace testsupport
