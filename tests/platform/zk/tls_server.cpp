/*
 * Test-side TLS pieces: a certificate set made once per process by an openssl shell script in a
 * temporary directory, and a loopback server that accepts on a background thread. It completes a
 * handshake within the given protocol-version range and reads until the client stops; in silent
 * mode it never speaks, holding connections open until destruction.
 */
#include "tests/platform/zk/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zktest {
namespace {

// The server's writes to a client that gave up must not end the test process.
const bool kNoSigpipe = [] {
  // Runs during static initialisation, so SIGPIPE is ignored before any test starts.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

const TestPKI& PKI() {
  // Built once; failures land in error rather than being thrown, so callers must check it.
  static const TestPKI pki = [] {
    TestPKI p;
    char tmpl[] = "/tmp/zk-pki.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      p.error = "mkdtemp failed";
      return p;
    }
    p.dir = tmpl;
    // atexit takes a plain function, so the captureless lambda reads the directory from a static.
    static std::string made;
    made = p.dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    const std::string script =
        "set -e\n"
        "cd \"$(dirname \"$0\")\"\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256'\n"
        "openssl req -x509 $key -days 30 -subj /CN=zk-test-other-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout ca-key.pem -out ca.pem\n"
        "leaf() {\n"
        "  openssl req -new $key -subj /CN=zk-test -keyout $1-key.pem -out $1.csr\n"
        "  printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
        "subjectAltName=%s\\n' \"$2\" > $1.ext\n"
        "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 30"
        " -sha256 -extfile $1.ext -out $1-cert.pem\n"
        "}\n"
        "leaf ip IP:127.0.0.1\n"
        "leaf name DNS:elsewhere.test\n";
    const std::string file = p.dir + "/make.sh";
    std::ofstream(file) << script;
    if (std::system(("sh " + file + " >" + p.dir + "/make.log 2>&1").c_str()) != 0) {
      p.error = "openssl could not make the test certificates: see " + p.dir + "/make.log";
      return p;
    }
    p.ca = p.dir + "/ca.pem";
    p.caKey = p.dir + "/ca-key.pem";
    p.ipCert = p.dir + "/ip-cert.pem";
    p.ipKey = p.dir + "/ip-key.pem";
    p.nameCert = p.dir + "/name-cert.pem";
    p.nameKey = p.dir + "/name-key.pem";
    return p;
  }();
  return pki;
}

TlsServer::TlsServer(const std::string& cert, const std::string& key, int minVersion,
                     int maxVersion, bool silent)
    : silent_(silent) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_min_proto_version(ctx_, minVersion);
  SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 8);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once fd_ is set, because Serve reads it.
  thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
  shutdown(fd_, SHUT_RDWR);  // wakes the accept
  // Joining before close keeps Serve off a closed or reused descriptor; held_ is read only after
  // the join, so it needs no lock.
  thread_.join();
  close(fd_);
  for (int c : held_) close(c);
  SSL_CTX_free(ctx_);
}

void TlsServer::Serve() {
  for (;;) {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    if (silent_) {
      held_.push_back(c);
      continue;
    }
    // Two-second limits let a stalled client end the read instead of blocking Serve and, with it,
    // the destructor's join.
    const timeval limit{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      char b[256];
      while (SSL_read(s, b, sizeof b) > 0) {
      }
    }
    SSL_free(s);
    close(c);
  }
}

}  // namespace zktest
