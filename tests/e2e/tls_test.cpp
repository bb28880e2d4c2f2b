// The daemon's optional TLS listener, seen by curl: the routes over TLS, the protocol bounds of
// the TLS settings file, client certificates, plain HTTP on the TLS port, the start-up
// errors of half or broken settings, and certificates reloaded on SIGHUP.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/daemon.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using namespace testsupport::routes;

using testsupport::Daemon;
using testsupport::FindLine;


// The stack's CA, a server certificate it issued for 127.0.0.1, and a client certificate.
struct Certs {
  std::string ca = testsupport::RequireEnv("VYR_TEST_ZK_CA");
  std::string serverCert = testsupport::RequireEnv("VYR_TEST_AGENT_CERT");
  std::string serverKey = testsupport::RequireEnv("VYR_TEST_AGENT_KEY");
  std::string clientCert = testsupport::RequireEnv("VYR_TEST_ZK_CERT");
  std::string clientKey = testsupport::RequireEnv("VYR_TEST_ZK_KEY");
};

struct Curl {
  int exit = -1;
  std::string out;  // what -w printed, one line per transfer
};

// curl with args, its output and exit status (35: the handshake failed, 56: the server
// closed the connection during it, as TLS 1.3 reports a refused client certificate).
Curl curl(const std::string& args) {
  const std::string command = "curl -s -o /dev/null --noproxy '*' --max-time 20 " + args;
  Curl c;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return c;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe) != nullptr) c.out += buf;
  const int status = pclose(pipe);
  c.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

class TLSListener : public ::testing::Test {
 protected:
  Certs certs;
  testsupport::DaemonSetup seed = testsupport::SeedDaemon(VYR_DASHCTL_BIN);
  std::uint16_t port = testsupport::FreePort();

  ~TLSListener() override { std::filesystem::remove_all(seed.dir); }

  std::map<std::string, std::string> Env(std::string_view cert, std::string_view key,
                                         std::string_view clientCA = "") const {
    auto env = seed.env;
    env["DASHBOARD_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["DASHBOARD_TLS_CERT"] = cert;
    env["DASHBOARD_TLS_KEY"] = key;
    env["DASHBOARD_TLS_CLIENT_CA"] = clientCA;
    return env;
  }
  std::unique_ptr<Daemon> Start(const std::map<std::string, std::string>& env) const {
    auto d = std::make_unique<Daemon>(VYR_DASHBOARD_BIN, env, seed.workDir);
    EXPECT_TRUE(d->WaitForLine("Starting VYR dashboard")) << d->Output();
    return d;
  }
  std::string URL(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // A POST over TLS that trusts the stack's CA; -w prints the status and new connections.
  Curl Post(std::string_view path, const std::string& extra = "") const {
    return curl("--cacert " + certs.ca + " -X POST -w '%{http_code} %{num_connects}\\n' " + extra +
                " " + URL("https", path));
  }
  static void Stop(Daemon& d) {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Output();
  }
};

// The routes over TLS: liveness, two requests on one kept-alive connection, a token-protected
// route with and without its token; the file's minimum version refuses an older client; a
// client speaking plain HTTP gets a 400 in plain text.
TEST_F(TLSListener, ServesTheRoutesWithinTheFileBounds) {
  std::ofstream(seed.etcDir + "/tls.config") << "min_version=TLS13\n";
  auto daemon = Start(Env(certs.serverCert, certs.serverKey));

  EXPECT_EQ(Post(kIsAlive).out, "200 1\n");
  const std::string twice = URL("https", kIsAlive);
  EXPECT_EQ(Post(kIsAlive, twice).out, "200 1\n200 0\n") << "the second request took a new connection";

  const std::string token = testsupport::Jwt(
      R"({"type":"uauth","roles":"readadmin","sub":"alice"})", seed.productKey);
  EXPECT_EQ(Post(kCount, "-H 'Authorization: Bearer " + token + "'").out, "200 1\n");
  EXPECT_EQ(Post(kCount).out, "401 1\n");

  const Curl old = Post(kIsAlive, "--tls-max 1.2");
  EXPECT_EQ(old.exit, 35) << old.out;
  // curl may exit before the daemon has written its line.
  EXPECT_TRUE(daemon->WaitForLine("http: TLS handshake error from 127.0.0.1:")) << daemon->Output();

  const Curl plain = curl("-X POST -w '%{http_code}' " + URL("http", kIsAlive));
  EXPECT_EQ(plain.out, "400");
  Stop(*daemon);
}

TEST_F(TLSListener, ClientCertificatesRequiredWithClientCA) {
  auto daemon = Start(Env(certs.serverCert, certs.serverKey, certs.ca));
  const Curl without = Post(kIsAlive);
  EXPECT_TRUE(without.exit == 35 || without.exit == 56) << without.exit << " " << without.out;
  EXPECT_EQ(Post(kIsAlive, "--cert " + certs.clientCert + " --key " + certs.clientKey).out,
            "200 1\n");
  // The server's own certificate is no client certificate (no clientAuth usage).
  const Curl wrongUse = Post(kIsAlive, "--cert " + certs.serverCert + " --key " + certs.serverKey);
  EXPECT_NE(wrongUse.exit, 0) << wrongUse.out;
  Stop(*daemon);
}

// Settings that cannot serve TLS stop the start: one line names the fault, and the status is 1.
TEST_F(TLSListener, BrokenSettingsAreAFailedStart) {
  const std::string missing = seed.dir + "/missing.pem";
  const struct {
    std::string cert, key, clientCA;
    std::string line;
  } cases[] = {
      {missing, certs.serverKey, "", "TLS listener: open " + missing + ": no such file or directory"},
      {certs.serverCert, missing, "", "TLS listener: open " + missing + ": no such file or directory"},
      {certs.serverCert, certs.clientKey, "", "TLS listener: tls: private key does not match public key"},
      {certs.serverCert, "", "", "TLS listener: DASHBOARD_TLS_CERT is set but DASHBOARD_TLS_KEY is not"},
      {"", certs.serverKey, "", "TLS listener: DASHBOARD_TLS_KEY is set but DASHBOARD_TLS_CERT is not"},
      {"", "", certs.ca,
       "TLS listener: DASHBOARD_TLS_CLIENT_CA is set but DASHBOARD_TLS_CERT and DASHBOARD_TLS_KEY "
       "are not"},
      {certs.serverCert, certs.serverKey, missing,
       "TLS listener: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Daemon daemon(VYR_DASHBOARD_BIN, Env(c.cert, c.key, c.clientCA), seed.workDir);
    EXPECT_EQ(daemon.Wait(), 1) << daemon.Output();
    const auto lines = daemon.Lines();
    const int line = FindLine(lines, "msg=\"Error while starting HTTP server err:" + c.line + "\"");
    EXPECT_GE(line, 0) << daemon.Output();
    EXPECT_EQ(FindLine(lines, "Starting VYR dashboard"), -1) << daemon.Output();
  }
}

// The listener's files replaced by files that fail, then by a renewed certificate (another
// issuer) while clients keep connecting, each followed by SIGHUP. The failed reload keeps the
// old certificate and says why; the good one serves every connection made afterwards, and no
// request fails on the way.
TEST_F(TLSListener, SighupReloadsTheCertificateUnderLoad) {
  const std::string cert = seed.dir + "/cert.pem", key = seed.dir + "/key.pem";
  std::filesystem::copy_file(certs.serverCert, cert);
  std::filesystem::copy_file(certs.serverKey, key);
  const std::string renewed = seed.dir + "/renewed.pem", renewedKey = seed.dir + "/renewed.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-days 1 -subj /CN=renewed -addext subjectAltName=IP:127.0.0.1 -keyout " +
                         renewedKey + " -out " + renewed + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string bothCAs = seed.dir + "/both-cas.pem";
  {
    std::ofstream out(bothCAs);
    out << std::ifstream(certs.ca).rdbuf() << std::ifstream(renewed).rdbuf();
  }
  // Written beside the file and renamed over it, as a deployment tool replaces it.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to + ".new", to);
  };
  auto daemon = Start(Env(cert, key));

  replace(certs.clientKey, key);  // does not match the certificate
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(daemon->WaitForLine(
      "Received SIGHUP: the TLS listener keeps its certificate, key and client CAs: "
      "tls: private key does not match public key"))
      << daemon->Output();
  EXPECT_EQ(Post(kIsAlive).out, "200 1\n") << "the failed reload changed the certificate";

  // Clients that trust both issuers, each making new connections (Connection: close) in a
  // bounded loop while the files are replaced and reloaded.
  constexpr int kClients = 3, kRounds = 12, kPerRound = 5;
  std::string urls;
  for (int i = 0; i < kPerRound; ++i) urls += " " + URL("https", kIsAlive);
  std::atomic<int> roundsDone{0};
  std::vector<std::string> results(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        results[c] += curl("--cacert " + bothCAs +
                           " -X POST -H 'Connection: close' -w '%{http_code}\\n'" + urls)
                          .out;
        ++roundsDone;
      }
    });
  }
  while (roundsDone < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  replace(renewed, cert);
  replace(renewedKey, key);
  daemon->Signal(SIGHUP);
  const bool reloaded = daemon->WaitForLine(
      "Received SIGHUP: the TLS listener's certificate, key and client CAs reloaded");
  for (auto& t : clients) t.join();
  ASSERT_TRUE(reloaded) << daemon->Output();

  std::string all200;
  for (int i = 0; i < kRounds * kPerRound; ++i) all200 += "200\n";
  for (const std::string& r : results) EXPECT_EQ(r, all200);
  // New connections present the renewed certificate only.
  EXPECT_EQ(
      curl("--cacert " + renewed + " -X POST -w '%{http_code}' " + URL("https", kIsAlive)).out,
      "200");
  EXPECT_EQ(Post(kIsAlive).exit, 60) << "the old certificate is still served";
  Stop(*daemon);
}

}  // namespace
