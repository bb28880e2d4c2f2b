#pragma once
// The client against tools/fake-agent (as a plain HTTPS server with faults on demand) over
// real loopback sockets (127.0.x.y), with certificates from dev/stack/certs; it needs python3
// and openssl, no servers.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/client.hpp"
#include "platform/ossl/keypair.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/fake_agent.hpp"

namespace httpclienttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAgent;

// The path the fake server answers with its health record.
inline const std::string kPath = "/api/v1/coreagent/gethealth";

// Certificates of a CA of their own, a client and a server ("agent") in dir.
inline std::string makeCerts(const fs::path& dir) {
  const std::string cmd =
      std::string(VYR_SOURCE_DIR) + "/dev/stack/certs " + dir.string() + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dev/stack/certs failed");
  return dir.string();
}

// This process's TCP connections to port, on any address (from /proc/net/tcp, whose sockets
// are matched against this process's descriptors).
inline int connectionsTo(int port) {
  std::set<std::string> mine;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (state == "01" && remotePort == port && mine.contains(inode)) ++n;  // ESTABLISHED
  }
  return n;
}

// The threads of clients of the default name in this process, by thread id.
inline std::set<std::string> clientThreads() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "http-client") ids.insert(e.path().filename());
  }
  return ids;
}

// Checks done every 10 ms until it holds or the deadline passes; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts the ends of clients' threads after an idle spell (Options::released). The count
// outlives the object: a helper thread may report after the test has moved on.
class Released {
 public:
  std::function<void()> Hook() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      ++s->count;
      s->cv.notify_all();
    };
  }
  // Waits until n ends have been reported, within the deadline.
  bool Wait(int n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, deadline, [&] { return state_->count >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Calls started together, and each one's end: the response and how long after the start.
struct Ended {
  httpclient::Response response;
  std::chrono::milliseconds after{};
};

class Fanout {
 public:
  explicit Fanout(httpclient::Client& client) : client_(client) {}
  void Start(const std::string& url, context::Ctx ctx = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t i = 0;
    {
      std::lock_guard lock(mu_);
      i = ended_.size();
      ended_.emplace_back();
    }
    client_.Start({.url = url, .body = "{}", .ctx = std::move(ctx)},
                  [this, i, start](httpclient::Response r) {
                    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    std::lock_guard lock(mu_);
                    ended_[i] = Ended{std::move(r), after};
                    cv_.notify_all();
                  });
  }
  // Waits until the calls numbered from first to the last started have ended.
  std::vector<Ended> Await(std::size_t first = 0) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::all_of(ended_.begin() + first, ended_.end(),
                         [](auto& e) { return e.has_value(); });
    });
    std::vector<Ended> all;
    for (auto& e : ended_) all.push_back(e.value_or(Ended{}));
    return all;
  }

 private:
  httpclient::Client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Ended>> ended_;  // stable while callbacks fill them in
};

// Certificates of the suite's own; servers on 127.0.1.1 and 127.0.1.2 that require the
// suite's client certificate, and a plain HTTP one on 127.0.1.20, all on port_.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fs::path(fs::temp_directory_path() /
                        ("httpclient_test." + std::to_string(getpid())));
    fs::remove_all(*tmp_);
    own_ = new std::string(makeCerts(*tmp_ / "own"));
    port_ = testsupport::FreePort();
    servers_ = new FakeAgent(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port_)));
    plain_ = new FakeAgent({"--plain", "127.0.1.20:" + std::to_string(port_)});
  }

  static void TearDownTestSuite() {
    delete servers_;
    delete plain_;
    fs::remove_all(*tmp_);
  }

  void SetUp() override {
    servers_->Reset();
    plain_->Reset();
  }

  static std::string host(std::string_view ip) {
    return std::string(ip) + ":" + std::to_string(port_);
  }

  // The arguments of fake servers on addresses, with the own server certificate, requiring
  // the own client certificate.
  static std::vector<std::string> ownAgents(const std::string& addresses) {
    return {"--cert=" + *own_ + "/agent-cert.pem", "--key=" + *own_ + "/agent-key.pem",
            "--client-ca=" + *own_ + "/ca.pem", addresses};
  }

  // The own client certificate and CA, TLS 1.2 to 1.3.
  static httpclient::TLSSettings ownTLS() {
    ossl::KeyPair pair =
        ossl::LoadKeyPair(*own_ + "/client-cert.pem", *own_ + "/client-key.pem");
    if (pair.err) throw std::runtime_error(errors::Text(pair.err));
    httpclient::TLSSettings tls;
    FILE* f = std::fopen((*own_ + "/ca.pem").c_str(), "r");
    if (f == nullptr) throw std::runtime_error("cannot read the CA");
    tls.roots.emplace_back(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    tls.chain = std::move(pair.certs);
    tls.key = std::move(pair.key);
    tls.minVersion = 0x0303;
    tls.maxVersion = 0x0304;
    return tls;
  }

  static inline fs::path* tmp_ = nullptr;
  static inline std::string* own_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline FakeAgent* servers_ = nullptr;
  static inline FakeAgent* plain_ = nullptr;
};

}  // namespace httpclienttest
