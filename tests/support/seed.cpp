#include "tests/support/seed.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/scoped_env.hpp"
#include "tests/support/stackenv.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

// Runs fn with the process environment pointing czk at the stack, as the daemon will be.
template <class F>
void withTree(const DaemonSetup& setup, F fn) {
  ScopedEnv env;
  for (const auto& [k, v] : setup.env) {
    if (v.empty()) {
      env.Unset(k);
    } else {
      env.Set(k, v);
    }
  }
  czk::ResetForTesting();
  fn();
  czk::ResetForTesting();
}

void mustSet(std::string_view name, std::string_view value) {
  if (errors::error err = czk::SetConfigParam(name, value)) {
    throw std::runtime_error("setting " + std::string(name) + " in the tree: " + err->Error());
  }
}

}  // namespace

DaemonSetup SeedDaemon(std::string_view dashctl, std::string_view logLevel) {
  const ZkStack zk = RequireZkStack();
  const DbStack db = RequireDbStack();
  const char* pw = std::getenv("VYR_TEST_ZK_DIGEST_PASSWORD");

  char tmpl[] = "/tmp/vyr-e2e.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  DaemonSetup s;
  s.dir = tmpl;
  s.etcDir = s.dir + "/etc";
  s.workDir = s.dir + "/work";
  fs::create_directories(s.etcDir + "/certs/rootCAs");
  fs::create_directories(s.workDir);
  fs::copy_file(zk.ca, s.etcDir + "/certs/rootCAs/SSCert.pem");
  fs::copy_file(zk.cert, s.etcDir + "/certs/servercert.pem");
  fs::copy_file(zk.key, s.etcDir + "/certs/serverkey.pem");
  // The agent client reads the same three files relative to the working directory; the
  // stack's CA also issued the fake agents' certificate.
  fs::create_directories(s.workDir + "/certs/rootCAs");
  fs::copy_file(zk.ca, s.workDir + "/certs/rootCAs/SSCert.pem");
  fs::copy_file(zk.cert, s.workDir + "/certs/servercert.pem");
  fs::copy_file(zk.key, s.workDir + "/certs/serverkey.pem");

  const std::string tool(dashctl);
  s.productKeyFile = s.dir + "/product.key";
  run(tool + " keygen --out " + s.etcDir + "/certs >/dev/null");
  run(tool + " wrap --pub " + s.etcDir + "/certs/epublickey.pem --random 32 --save-key " +
      s.productKeyFile + " --out " + s.dir + "/wrapped.bin");
  s.productKey = slurp(s.productKeyFile);

  s.env = {
      {"ZK_URI", zk.addr},
      {"ZK_DIGEST_PASSWORD", pw != nullptr && *pw != '\0' ? pw : "vyr-stack-digest"},
      {"ZK_DIGEST_USER", ""},
      {"VYR_ETC_DIR", s.etcDir},
      {"UUID", ""},
      {"DB_URI", db.host + ":" + std::to_string(db.port)},
      {"DB_USER", db.user},
      {"DB_PASS", db.pass},
  };
  const std::string wrapped = slurp(s.dir + "/wrapped.bin");
  withTree(s, [&] {
    mustSet("loglevel", logLevel);
    mustSet("vyrkey", wrapped);
    mustSet("dburi", "");
  });
  return s;
}

void SetTreeParam(const DaemonSetup& setup, std::string_view name, std::string_view value) {
  withTree(setup, [&] { mustSet(name, value); });
}

}  // namespace testsupport
