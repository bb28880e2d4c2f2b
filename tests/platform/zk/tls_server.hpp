#pragma once
// TLS material and a TLS server of the tests' own, for what the stack's ZooKeeper cannot show:
// a certificate for another name, other protocol bounds, a server that never answers.

#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace zktest {

// A throwaway CA and two server certificates it signed, made with the openssl command.
struct TestPKI {
  std::string dir;
  std::string ca, caKey;
  std::string ipCert, ipKey;      // subjectAltName IP:127.0.0.1
  std::string nameCert, nameKey;  // subjectAltName DNS:elsewhere.test only
  std::string error;              // why it could not be made
};
const TestPKI& PKI();

// Serves TLS handshakes on 127.0.0.1 until destroyed (or accepts and stays silent).
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, int minVersion, int maxVersion,
            bool silent = false);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool silent_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace zktest
