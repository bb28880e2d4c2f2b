// The agent client end to end against tools/fake-agent over real mutual TLS on loopback: the
// requests as the agent receives them, the status and decoding rules, the TLS checks, the
// caller's context, the faults a peer can cause, connection reuse and session resumption, and
// the package set-up as a process runs it.
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/ossl/keypair.hpp"
#include "tests/support/black_hole.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/fake_agent.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAgent;

namespace {

const std::string kSendPrefix = "Error sending run health request to Agent: ";

std::string makeCerts(const fs::path& dir) {
  const std::string cmd =
      std::string(VYR_SOURCE_DIR) + "/dev/stack/certs " + dir.string() + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dev/stack/certs failed");
  return dir.string();
}

// A working directory laid out as the daemon's: certs/rootCAs/SSCert.pem, certs/servercert.pem
// and certs/serverkey.pem, from the given stack certificates.
void layOut(const fs::path& work, const std::string& certs) {
  fs::create_directories(work / "certs" / "rootCAs");
  fs::copy_file(certs + "/ca.pem", work / "certs/rootCAs/SSCert.pem");
  fs::copy_file(certs + "/client-cert.pem", work / "certs/servercert.pem");
  fs::copy_file(certs + "/client-key.pem", work / "certs/serverkey.pem");
}

const ctserr::ErrorT* coded(const errors::error& err) {
  return ctserr::AsErrorT(err);
}

std::string header(const boost::json::value& record, std::string_view name) {
  const auto& headers = record.at("headers").as_object();
  auto it = headers.find(name);
  return it == headers.end() ? std::string("<none>") : std::string(it->value().as_string());
}

int openFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

// This process's TCP connections to port, on any address (from /proc/net/tcp, whose sockets
// are matched against this process's descriptors).
int connectionsTo(int port) {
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

class Vyr2AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fs::path(fs::temp_directory_path() / ("vyr2agent_test." + std::to_string(getpid())));
    fs::remove_all(*tmp_);
    own_ = new std::string(makeCerts(*tmp_ / "own"));
    foreign_ = new std::string(makeCerts(*tmp_ / "foreign"));
    layOut(*tmp_ / "work", *own_);
    fs::create_directories(*tmp_ / "etc");
    env_ = new testsupport::ScopedEnv();
    env_->Set("VYR_ETC_DIR", (*tmp_ / "etc").string());
    env_->Unset("VYR_NOHTTPS");

    port_ = testsupport::FreePort();
    const std::string p = std::to_string(port_);
    // An address of the agents' certificate on the default agent port, unlikely to be taken:
    // above the benchmark's agents (up to 127.0.2.244) and below dev/run's (from .251).
    defaultHost_ = new std::string("127.0.2." + std::to_string(245 + getpid() % 6));
    const std::string cert = "--cert=" + *own_ + "/agent-cert.pem";
    const std::string key = "--key=" + *own_ + "/agent-key.pem";
    agents_ =
        new FakeAgent({cert, key, "--client-ca=" + *own_ + "/ca.pem", "127.0.1.1-127.0.1.2:" + p,
                       "127.0.3.1:" + p, *defaultHost_ + ":8000"});
    foreignAgent_ = new FakeAgent({"--cert=" + *foreign_ + "/agent-cert.pem",
                                   "--key=" + *foreign_ + "/agent-key.pem",
                                   "--client-ca=" + *own_ + "/ca.pem", "127.0.1.10:" + p});
    openAgent_ = new FakeAgent({cert, key, "127.0.1.11:" + p});
    pickyAgent_ =
        new FakeAgent({cert, key, "--client-ca=" + *foreign_ + "/ca.pem", "127.0.1.12:" + p});
    plainAgent_ = new FakeAgent({"--plain", "127.0.1.20:" + p});

    cwd_ = new fs::path(fs::current_path());
    fs::current_path(*tmp_ / "work");
    ASSERT_EQ(vyr2agent::InitClient(), nullptr);
  }

  static void TearDownTestSuite() {
    fs::current_path(*cwd_);
    for (FakeAgent* a : {agents_, foreignAgent_, openAgent_, pickyAgent_, plainAgent_}) delete a;
    delete env_;
    fs::remove_all(*tmp_);
  }

  void SetUp() override { agents_->Reset(); }

  static std::string host(std::string_view ip) {
    return std::string(ip) + ":" + std::to_string(port_);
  }

  static vyr2agent::RunHealthResult health(const std::string& h,
                                           context::Ctx ctx = context::Background()) {
    return vyr2agent::RunHealth(ctx, h, "agent-1", 42);
  }

  static std::string own() { return *own_; }

  // The arguments of fake agents of a test's own on addresses, with the own agent
  // certificate, requiring the own client certificate.
  static std::vector<std::string> ownAgents(const std::string& addresses) {
    return {"--cert=" + own() + "/agent-cert.pem", "--key=" + own() + "/agent-key.pem",
            "--client-ca=" + own() + "/ca.pem", addresses};
  }

  // The own client certificate and CA, TLS 1.2 to 1.3: for the tests' clients of their own.
  static vyr2agent::TLSSettings ownTLS() {
    ossl::KeyPair pair = ossl::LoadKeyPair(own() + "/client-cert.pem", own() + "/client-key.pem");
    if (pair.err) throw std::runtime_error(errors::Text(pair.err));
    vyr2agent::TLSSettings tls;
    FILE* f = std::fopen((own() + "/ca.pem").c_str(), "r");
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
  static inline fs::path* cwd_ = nullptr;
  static inline std::string* own_ = nullptr;
  static inline std::string* foreign_ = nullptr;
  static inline std::string* defaultHost_ = nullptr;
  static inline testsupport::ScopedEnv* env_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline FakeAgent* agents_ = nullptr;
  static inline FakeAgent* foreignAgent_ = nullptr;
  static inline FakeAgent* openAgent_ = nullptr;
  static inline FakeAgent* pickyAgent_ = nullptr;
  static inline FakeAgent* plainAgent_ = nullptr;
};

TEST_F(Vyr2AgentTest, HealthCheckSendsTheRunIdOverMutualTLS) {
  const std::string h = host("127.0.1.1");
  auto [resp, err] = health(h);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(resp.AgentID, "agent-1");
  EXPECT_EQ(resp.Health, "healthy");
  EXPECT_EQ(resp.LastRun, 0);
  ASSERT_EQ(resp.ServiceHealth.size(), 1u);
  EXPECT_EQ(resp.ServiceHealth[0].ServiceName, "fake-agent");
  EXPECT_EQ(resp.ServiceHealth[0].AdditionalInfo, record::Slice<std::string>({h}));

  auto records = agents_->Requests(h);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.at("method").as_string(), "POST");
  EXPECT_EQ(r.at("path").as_string(), "/api/v1/coreagent/gethealth");
  EXPECT_EQ(r.at("body").as_string(), R"({"runId":42})");
  EXPECT_EQ(r.at("clientSubject").as_string(), "CN=vyr-client");
  EXPECT_EQ(header(r, "content-type"), "application/json");
  // Nothing of our own beyond the content type: no token, no client name.
  std::vector<std::string> names;
  for (const auto& kv : r.at("headers").as_object()) names.emplace_back(kv.key());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "content-type", "content-length"));
}

TEST_F(Vyr2AgentTest, AddressesGetTheDefaultPortOnlyWithoutAColon) {
  EXPECT_EQ(vyr2agent::GetAgentURI("agent.example"), "https://agent.example:8000");
  EXPECT_EQ(vyr2agent::GetAgentURI("agent.example:9443"), "https://agent.example:9443");
  EXPECT_EQ(vyr2agent::GetAgentURI("[::1]:8001"), "https://[::1]:8001");

  auto [resp, err] = health(*defaultHost_);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(agents_->Requests(*defaultHost_ + ":8000").size(), 1u);
}

// A registered host cannot bring a path, query, user or fragment into the address.
TEST_F(Vyr2AgentTest, HostsThatAreNotHostsAreRefusedBeforeSending) {
  for (std::string bad :
       {host("127.0.1.1") + "/other?", "user@" + host("127.0.1.1"), host("127.0.1.1") + "#x",
        std::string("127.0.1.1 x"), std::string("127.0.1.1\r\nX: y")}) {
    auto [resp, err] = health(bad);
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
    EXPECT_EQ(e->Message(), "Error generating run health request for Agent: " + bad);
  }
  EXPECT_EQ(agents_->Requests(host("127.0.1.1")).size(), 0u);
}

TEST_F(Vyr2AgentTest, HealthStatusOtherThan200Fails) {
  const std::string h = host("127.0.1.1");
  for (int status : {201, 204, 404, 500}) {
    testsupport::LogCapture logs;
    agents_->Set(h, "health", R"({"status":)" + std::to_string(status) + "}");
    auto [resp, err] = health(h);
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << status;
    EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
    const std::string msg =
        kSendPrefix + "agent-1(" + h + "): Error code " + std::to_string(status);
    EXPECT_EQ(e->Message(), msg);
    EXPECT_TRUE(e->OrigErrs().empty());
    EXPECT_EQ(logs.Containing("Error sending"),
              (std::vector<testsupport::LogLine>{{"error", msg}}));
  }
}

TEST_F(Vyr2AgentTest, HealthBodiesThatDoNotDecodeAreInvalidFormat) {
  const std::string h = host("127.0.1.1");
  const std::string good =
      R"({"serviceHealth":[{"serviceName":"s","runningSince":1}],"health":"ok"})";
  for (std::string body :
       {std::string(R"({"serviceHealth":[{"serviceName":"s","runningSince":true}],"health":"ok"})"),
        good + "garbage", std::string("not json")}) {
    testsupport::LogCapture logs;
    boost::json::object setting{{"status", 200}, {"body", body}};
    agents_->Set(h, "health", boost::json::serialize(setting));
    auto [resp, err] = health(h);
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << body;
    EXPECT_EQ(e->Code(), ctserr::ErrAgentResponseInvalidFormat);
    const std::string msg =
        "Error unmarshalling(JSON) response for run health request from Agent: " + h;
    EXPECT_EQ(e->Message(), msg);
    EXPECT_EQ(e->OrigErrs().size(), 1u);
    EXPECT_EQ(logs.Containing("unmarshalling"),
              (std::vector<testsupport::LogLine>{{"debug", msg}}));
  }
  agents_->Set(h, "health", boost::json::serialize(boost::json::object{{"body", good}}));
  auto [resp, err] = health(h);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(resp.Health, "ok");
  EXPECT_EQ(resp.ServiceHealth[0].RunningSince.epoch, 1u);
}

TEST_F(Vyr2AgentTest, ConfigurationUpdateStatusRule) {
  const std::string h = host("127.0.1.2");
  czk::AgtVyrInfo config;
  config.Agi.Fdn = "global";
  config.Asi.Id = "agent-2";
  config.Asi.AgtPort = "8000";
  auto [want, merr] = json::Marshal(config);
  ASSERT_EQ(merr, nullptr);
  struct Case {
    int status;
    bool ok;
  };
  for (Case c : {Case{200, true},
                 {204, true},
                 {299, true},
                 {300, false},
                 {404, false},
                 {500, false},
                 {600, true}}) {
    const std::string body = "agent says " + std::to_string(c.status);
    boost::json::object setting{{"status", c.status}, {"body", body}};
    agents_->Set(h, "config", boost::json::serialize(setting));
    errors::error err = vyr2agent::SetAgentConfig(h, config);
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.status << ": " << errors::Text(err);
      continue;
    }
    const ctserr::PeerServiceErrorT* peer = ctserr::AsPeerServiceErrorT(err);
    ASSERT_NE(peer, nullptr) << c.status << ": " << errors::Text(err);
    EXPECT_EQ(peer->GetHTTPError(), c.status);
    EXPECT_EQ(peer->PeerError(), body);
  }
  auto records = agents_->Requests(h);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].at("path").as_string(), "/api/v1/updateagentconfig");
  EXPECT_EQ(records[0].at("body").as_string(), want);
  EXPECT_EQ(header(records[0], "content-type"), "application/json");
  // One kept connection served them all.
  EXPECT_EQ(records[6].at("connection"), records[0].at("connection"));
}

TEST_F(Vyr2AgentTest, AgentsThatFailTheTLSChecksAreNotContacted) {
  struct Case {
    std::string host;
    const char* why;
  };
  for (const Case& c : {Case{host("127.0.3.1"), "IP not in the agent's certificate"},
                        Case{host("127.0.1.10"), "agent certificate from another CA"},
                        Case{host("127.0.1.12"), "agent wants another client certificate"}}) {
    auto [resp, err] = health(c.host);
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << c.why;
    EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed) << c.why;
    EXPECT_EQ(e->Message(), kSendPrefix + "agent-1") << c.why;
    ASSERT_EQ(e->OrigErrs().size(), 1u);
    EXPECT_THAT(
        e->OrigErrs()[0]->Error(),
        ::testing::StartsWith("Post \"https://" + c.host + "/api/v1/coreagent/gethealth\": "));
  }
  EXPECT_EQ(agents_->Requests(host("127.0.3.1")).size(), 0u);
  // An agent that asks for no client certificate is still served.
  auto [resp, err] = health(host("127.0.1.11"));
  EXPECT_EQ(err, nullptr) << errors::Text(err);
}

TEST_F(Vyr2AgentTest, AnEndedContextEndsTheCallAtOnce) {
  const std::string h = host("127.0.1.2");
  agents_->Set(h, "health", R"({"mode":"hang"})");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto [resp, err] = health(h, ctx);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(returnedAt - cancelledAt, 50ms);
  const ctserr::ErrorT* e = coded(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
  EXPECT_EQ(e->Message(), kSendPrefix + "agent-1");
  EXPECT_THAT(errors::Text(err), ::testing::EndsWith("context canceled"));
  // The agent sees the connection go.
  bool left = false;
  for (int i = 0; i < 100 && !left; ++i) {
    auto records = agents_->Requests(h);
    left = records.size() == 1 && records[0].at("clientLeft").as_bool();
    if (!left) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(context::ChildCount(ctx), 0u);
}

// Whatever the agent does, the call ends by its limit and leaves nothing open behind.
TEST_F(Vyr2AgentTest, FaultsEndByTheirLimitAndLeakNothing) {
  const std::string h = host("127.0.1.2");
  struct Case {
    const char* setting;
    ctserr::ErrorCodeT code;
  };
  const Case cases[] = {
      {R"({"mode":"no-answer"})", ctserr::ErrContactingAgentFailed},
      {R"({"mode":"hang"})", ctserr::ErrContactingAgentFailed},
      {R"({"mode":"reset-in-handshake"})", ctserr::ErrContactingAgentFailed},
      {R"({"mode":"close-mid-body","body":{"health":"ok","serviceHealth":[]}})",
       ctserr::ErrAgentResponseError},
      {R"({"mode":"huge-body","size":16777216})", ctserr::ErrAgentResponseError},
      {R"({"mode":"huge-body","size":1048577})", ctserr::ErrAgentResponseError},
  };
  int fdsAfterFirstRound = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      agents_->Set(h, "health", c.setting);
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 1s);
      const auto start = std::chrono::steady_clock::now();
      auto [resp, err] = health(h, ctx);
      cancel();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.setting;
      const ctserr::ErrorT* e = coded(err);
      ASSERT_NE(e, nullptr) << c.setting;
      EXPECT_EQ(e->Code(), c.code) << c.setting << ": " << errors::Text(err);
      if (c.code == ctserr::ErrAgentResponseError) {
        EXPECT_EQ(e->Message(),
                  "Error reading response for run health request from Agent: agent-1(" + h + ")");
      }
    }
    if (round == 0) fdsAfterFirstRound = openFds();
  }
  EXPECT_EQ(openFds(), fdsAfterFirstRound);
  agents_->Set(h, "health", "{}");
  auto [resp, err] = health(h);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
}

// The protocol bounds come from the "server" TLS settings file, read when the client is built.
TEST_F(Vyr2AgentTest, VersionBoundsFromTheSettingsFile) {
  const std::string p = std::to_string(port_);
  const std::string cert = "--cert=" + own() + "/agent-cert.pem";
  const std::string key = "--key=" + own() + "/agent-key.pem";
  const std::string ca = "--client-ca=" + own() + "/ca.pem";
  FakeAgent upTo12({cert, key, ca, "--tls-max=1.2", "127.0.1.13:" + p});
  FakeAgent from13({cert, key, ca, "--tls-min=1.3", "127.0.1.14:" + p});
  const struct {
    const char* settings;
    const char* agent;
    FakeAgent* fake;
    const char* tls;  // the version the agent saw; null: the handshake fails
  } cases[] = {
      {"min_version=TLS13\n", "127.0.1.13", &upTo12, nullptr},
      {"min_version=TLS13\n", "127.0.1.14", &from13, "TLSv1.3"},
      {"max_version=TLS12\n", "127.0.1.14", &from13, nullptr},
      {"max_version=TLS12\n", "127.0.1.13", &upTo12, "TLSv1.2"},
      {"", "127.0.1.13", &upTo12, "TLSv1.2"},
  };
  const fs::path settings = *tmp_ / "etc" / "tls.config";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.agent);
    std::ofstream(settings, std::ios::trunc) << c.settings;
    ASSERT_EQ(vyr2agent::InitClient(), nullptr);
    const std::string h = host(c.agent);
    c.fake->Call("DELETE", "/requests");
    auto [resp, err] = health(h);
    if (c.tls == nullptr) {
      ASSERT_NE(coded(err), nullptr);
      EXPECT_EQ(coded(err)->Code(), ctserr::ErrContactingAgentFailed);
      EXPECT_EQ(c.fake->Requests(h).size(), 0u);
    } else {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      auto seen = c.fake->Requests(h);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].at("tls").as_string(), c.tls);
    }
  }
  fs::remove(settings);
  ASSERT_EQ(vyr2agent::InitClient(), nullptr);
}

int threads() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

// A thousand faulted calls, forty at a time, leave the process as they found it: every
// descriptor closed and no thread left behind.
TEST_F(Vyr2AgentTest, AThousandFaultedCallsLeakNothing) {
  const std::string h = host("127.0.1.2");
  const char* modes[] = {
      R"({"mode":"no-answer"})", R"({"mode":"hang"})", R"({"mode":"reset-in-handshake"})",
      R"({"mode":"close-mid-body","body":{"health":"ok","serviceHealth":[]}})",
      R"({"mode":"huge-body","size":1048577})"};
  {
    // Up before counting: the client's thread and the process's one timer thread.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
    ASSERT_EQ(health(host("127.0.1.1"), ctx).err, nullptr);
    cancel();
  }
  const int fdsBefore = openFds();
  const int threadsBefore = threads();
  constexpr int kCallers = 40, kPerCaller = 5;
  std::atomic<int> failed{0};
  for (const char* mode : modes) {
    agents_->Set(h, "health", mode);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (int n = 0; n < kPerCaller; ++n) {
          auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms);
          if (health(h, ctx).err != nullptr) failed.fetch_add(1);
          cancel();
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(failed.load(), 1000);
  EXPECT_EQ(threads(), threadsBefore);
  // The agent may still be closing its side of the last connections.
  for (int i = 0; i < 50 && openFds() != fdsBefore; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openFds(), fdsBefore);
  agents_->Set(h, "health", "{}");
  EXPECT_EQ(health(h).err, nullptr);
}

// Started calls are in flight together without a thread each; ending their context ends them
// all, and every one reports once.
TEST_F(Vyr2AgentTest, StartedCallsTakeNoThreadEach) {
  const std::string h = host("127.0.1.2");
  agents_->Set(h, "health", R"({"mode":"hang"})");
  {
    auto [warm, cancel] = context::WithTimeout(context::Background(), 50ms);
    (void)health(h, warm);  // the client's thread and the timer thread are up
    cancel();
  }
  agents_->Call("DELETE", "/agents/" + h + "/requests");
  const int before = threads();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<vyr2agent::RunHealthResult> results;
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    vyr2agent::StartRunHealth(ctx, h, "agent-" + std::to_string(i), 1,
                              [&](vyr2agent::RunHealthResult r) {
                                std::lock_guard lock(mu);
                                results.push_back(std::move(r));
                                cv.notify_all();
                              });
  }
  // Every call reaches the agent while the process runs no more threads than before.
  for (int i = 0; i < 250 && agents_->Requests(h).size() < kCalls; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(agents_->Requests(h).size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(threads(), before);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(results.empty());
  }
  cancel();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return results.size() == kCalls; }));
  for (const auto& r : results) {
    ASSERT_NE(coded(r.err), nullptr);
    EXPECT_EQ(coded(r.err)->Code(), ctserr::ErrContactingAgentFailed);
  }
  lock.unlock();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kCalls));  // none reported twice
}

// A client of its own, with short limits: the configuration update is bound by the client's
// time limit alone, connections are reused, and a new connection resumes the TLS session.
TEST_F(Vyr2AgentTest, ConnectionsAreReusedAndSessionsResumed) {
  vyr2agent::Client client(ownTLS(), {.timeout = 1s, .idleTimeout = 1s});
  const std::string h = host("127.0.1.1");
  const std::string url = "https://" + h + "/api/v1/coreagent/gethealth";
  auto call = [&] { return client.Do({.url = url, .body = "{}"}); };

  EXPECT_EQ(call().status, 200);
  EXPECT_EQ(call().status, 200);
  // Past the idle limit (counted in whole seconds): the next call connects anew.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(call().status, 200);
  const vyr2agent::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.connections, 2u);
  EXPECT_EQ(stats.handshakes, 2u);
  EXPECT_EQ(stats.resumed, 1u);
  auto records = agents_->Requests(h);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("connection"), records[1].at("connection"));
  EXPECT_NE(records[1].at("connection"), records[2].at("connection"));

  agents_->Set(h, "config", R"({"mode":"hang"})");
  const auto start = std::chrono::steady_clock::now();
  vyr2agent::Response r = client.Do({.url = "https://" + h + "/api/v1/updateagentconfig"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(r.err, nullptr);
  EXPECT_FALSE(r.reading);
}

// Kept connections last while calls keep coming; once the client has idled for a while it
// lets them and their TLS sessions go (a listing of hundreds of agents holds tens of MB in
// them), and the next calls connect anew.
// The threads of agent clients in this process, by thread id.
std::set<std::string> clientThreads() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "agent-client") ids.insert(e.path().filename());
  }
  return ids;
}

TEST_F(Vyr2AgentTest, AnIdleClientLetsItsConnectionsGo) {
  // Agents of this test alone: other clients of the process (the process-wide one among
  // them) open and let go connections of their own meanwhile.
  const int port = testsupport::FreePort();
  FakeAgent pair(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  vyr2agent::Client client(ownTLS(), {.releaseAfter = 300ms});
  const std::vector<std::string> hosts = {"127.0.1.1:" + std::to_string(port),
                                          "127.0.1.2:" + std::to_string(port)};
  auto callAll = [&] {
    for (const std::string& h : hosts) {
      EXPECT_EQ(client.Do({.url = "https://" + h + "/api/v1/coreagent/gethealth", .body = "{}"})
                    .status,
                200);
    }
  };
  const std::set<std::string> others = clientThreads();
  callAll();
  callAll();  // within the window: the same connections
  EXPECT_EQ(connectionsTo(port), 2);
  std::set<std::string> ours;  // the thread the first call started
  std::ranges::set_difference(clientThreads(), others, std::inserter(ours, ours.end()));
  ASSERT_EQ(ours.size(), 1u);
  // The client looks at least once a second; its thread ends with the release.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(connectionsTo(port), 0);
  EXPECT_FALSE(clientThreads().contains(*ours.begin()));
  callAll();
  const vyr2agent::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.connections, 4u);
  EXPECT_EQ(stats.handshakes, 4u);
  EXPECT_EQ(stats.resumed, 0u);
  for (const std::string& h : hosts) {
    auto records = pair.Requests(h);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("connection"), records[1].at("connection"));
    EXPECT_NE(records[1].at("connection"), records[2].at("connection"));
  }
}

// A call whose context ends as it is started leaves nothing behind either: the client's
// thread, which the call started, ends all the same once the client has been idle.
TEST_F(Vyr2AgentTest, ACallEndedAsItStartsLeavesTheClientIdle) {
  const int port = testsupport::FreePort();
  FakeAgent agent(ownAgents("127.0.1.1:" + std::to_string(port)));
  const std::set<std::string> others = clientThreads();
  std::vector<std::unique_ptr<vyr2agent::Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<vyr2agent::Client>(
        ownTLS(), vyr2agent::ClientOptions{.releaseAfter = 100ms}));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::promise<void> ended;
    clients.back()->Start(
        {.url = "https://127.0.1.1:" + std::to_string(port) + "/api/v1/coreagent/gethealth",
         .body = "{}",
         .ctx = ctx},
        [&](vyr2agent::Response) { ended.set_value(); });
    cancel();  // most often before the new thread has taken the call
    ended.get_future().wait();
  }
  std::this_thread::sleep_for(1500ms);  // the release, and each client's next look
  std::set<std::string> ours;
  std::ranges::set_difference(clientThreads(), others, std::inserter(ours, ours.end()));
  EXPECT_TRUE(ours.empty()) << ours.size() << " of 5 clients kept their thread";
}

// Calls started together, and each one's end: the response and how long after the start.
struct Ended {
  vyr2agent::Response response;
  std::chrono::milliseconds after{};
};
class Fanout {
 public:
  explicit Fanout(vyr2agent::Client& client) : client_(client) {}
  void Start(const std::string& url, context::Ctx ctx = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t i = 0;
    {
      std::lock_guard lock(mu_);
      i = ended_.size();
      ended_.emplace_back();
    }
    client_.Start({.url = url, .body = "{}", .ctx = std::move(ctx)},
                  [this, i, start](vyr2agent::Response r) {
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
      return std::all_of(ended_.begin() + first, ended_.end(), [](auto& e) { return e.has_value(); });
    });
    std::vector<Ended> all;
    for (auto& e : ended_) all.push_back(e.value_or(Ended{}));
    return all;
  }

 private:
  vyr2agent::Client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Ended>> ended_;  // stable while callbacks fill them in
};

// A fan-out opens a few connections at a time: the other calls wait for a turn, and a call
// whose context ends while it waits ends at once, without ever connecting.
TEST_F(Vyr2AgentTest, CallsTakeTurnsAtOpeningConnections) {
  const int port = testsupport::FreePort();
  FakeAgent silent(ownAgents("127.0.1.1:" + std::to_string(port)));
  const std::string h = "127.0.1.1:" + std::to_string(port);
  silent.Set(h, "health", R"({"mode":"no-answer"})");  // accepts, never makes the handshake
  vyr2agent::Client client(ownTLS(), {.timeout = 3s, .maxConnecting = 3, .connectGrace = 10s});
  const std::string url = "https://" + h + "/api/v1/coreagent/gethealth";
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 600ms);
  {
    Fanout calls(client);
    for (int i = 0; i < 3; ++i) calls.Start(url);
    for (int i = 0; i < 5; ++i) calls.Start(url, ctx);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connectionsTo(port), 3);
    std::vector<Ended> ended = calls.Await();
    for (int i = 0; i < 8; ++i) {
      const Ended& e = ended[i];
      EXPECT_EQ(e.response.status, 0) << i;
      ASSERT_NE(e.response.err, nullptr) << i;
      if (i < 3) {  // the client's time limit, in the handshake
        EXPECT_GE(e.after, 2900ms) << i;
      } else {  // the context's end, while waiting for a turn
        EXPECT_THAT(errors::Text(e.response.err), ::testing::HasSubstr("context deadline exceeded"));
        EXPECT_GE(e.after, 550ms) << i;
        EXPECT_LT(e.after, 1500ms) << i;
      }
    }
  }
  cancel();
  EXPECT_EQ(client.Stats().connections, 3u);
}

// A turn lasts the grace at most: agents that never make the handshake do not hold back the
// calls that follow them, and those to an agent that answers succeed at once.
TEST_F(Vyr2AgentTest, AgentsThatNeverConnectHoldNoOneBack) {
  const int port = testsupport::FreePort();
  FakeAgent pair(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  const std::string silent = "127.0.1.1:" + std::to_string(port);
  const std::string answering = "127.0.1.2:" + std::to_string(port);
  pair.Set(silent, "health", R"({"mode":"no-answer"})");
  vyr2agent::Client client(ownTLS(), {.timeout = 5s, .maxConnecting = 2, .connectGrace = 100ms});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Fanout calls(client);
  for (int i = 0; i < 6; ++i) calls.Start("https://" + silent + "/api/v1/coreagent/gethealth", ctx);
  for (int i = 0; i < 2; ++i) calls.Start("https://" + answering + "/api/v1/coreagent/gethealth");
  const std::vector<Ended> ended = calls.Await(6);  // the answering agent's two calls
  for (int i : {6, 7}) {
    EXPECT_EQ(ended[i].response.status, 200) << errors::Text(ended[i].response.err);
    EXPECT_LT(ended[i].after, 2s);  // three turns of grace before them, and a handshake
  }
  cancel();
  calls.Await();
}

// Every agent of a fan-out to 500 keeps its TLS session: when the agents drop their
// connections, each new connection resumes.
TEST_F(Vyr2AgentTest, EveryAgentOfA500FanOutResumesItsSession) {
  constexpr int kAgents = 500;  // 127.0.1.1 to 127.0.2.244
  const std::string p = std::to_string(testsupport::FreePort());
  FakeAgent fleet(ownAgents("127.0.1.1-127.0.2.244:" + p));
  vyr2agent::Client client(ownTLS());
  auto round = [&] {  // the number of agents that answered 200
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0, ok = 0;
    for (int i = 0; i < kAgents; ++i) {
      const int n = 257 + i;
      const std::string url = "https://127.0." + std::to_string(n / 256) + "." +
                              std::to_string(n % 256) + ":" + p + "/api/v1/coreagent/gethealth";
      client.Start({.url = url, .body = "{}"}, [&](vyr2agent::Response r) {
        std::lock_guard lock(mu);
        ok += r.status == 200 ? 1 : 0;
        ++ended;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended == kAgents; });
    return ok;
  };
  ASSERT_EQ(round(), kAgents);
  fleet.Call("POST", "/connections/close");
  ASSERT_EQ(round(), kAgents);
  const vyr2agent::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.handshakes, 2u * kAgents);
  EXPECT_EQ(stats.resumed, static_cast<std::uint64_t>(kAgents));
}

// Past the cap on calls in flight, calls wait their turn without reaching the agent: a waiting
// call ends with its context, or at the client's time limit when it has none; a slot that
// frees lets the next one through.
TEST_F(Vyr2AgentTest, CallsPastTheCapWaitTheirTurn) {
  const int port = testsupport::FreePort();
  FakeAgent agent(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  const std::string hanging = "https://127.0.1.1:" + std::to_string(port) + "/api/v1/coreagent/gethealth";
  const std::string answering = "https://127.0.1.2:" + std::to_string(port) + "/api/v1/coreagent/gethealth";
  agent.Set("127.0.1.1:" + std::to_string(port), "health", R"({"mode":"hang"})");
  vyr2agent::Client client(ownTLS(), {.timeout = 2s, .maxInFlight = 2});
  auto [holders, release] = context::WithCancel(context::Background());
  auto [waiterCtx, cancelWaiter] = context::WithTimeout(context::Background(), 400ms);
  Fanout calls(client);
  calls.Start(hanging, holders);      // 0: in flight
  calls.Start(hanging, holders);      // 1: in flight
  calls.Start(answering, waiterCtx);  // 2: waits, ends with its context
  calls.Start(answering);             // 3: waits, ends at the time limit
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.Requests("127.0.1.1:" + std::to_string(port)).size(), 2u);
  std::vector<Ended> ended = calls.Await(2);
  EXPECT_THAT(errors::Text(ended[2].response.err), ::testing::HasSubstr("context deadline exceeded"));
  EXPECT_GE(ended[2].after, 350ms);
  EXPECT_LT(ended[2].after, 1500ms);
  EXPECT_THAT(errors::Text(ended[3].response.err),
              ::testing::HasSubstr("waiting for a free slot among the calls in flight"));
  EXPECT_GE(ended[3].after, 1900ms);
  EXPECT_TRUE(agent.Requests("127.0.1.2:" + std::to_string(port)).empty());
  // A slot frees: the next call goes through at once.
  release();
  calls.Await();
  calls.Start(answering);
  ended = calls.Await(4);
  EXPECT_EQ(ended[4].response.status, 200) << errors::Text(ended[4].response.err);
  cancelWaiter();
}

// Answers are read up to the limit (64 KiB by default): one byte more fails as an answer that
// could not be read, for the health check and the configuration update alike.
TEST_F(Vyr2AgentTest, AnswersPastTheLimitFailAsReadingFailures) {
  const std::string h = host("127.0.1.2");
  czk::AgtVyrInfo config;
  const struct {
    const char* kind;
    int size;
    const char* code;  // nullptr: success
  } cases[] = {
      {"health", 64 << 10, nullptr},
      {"health", (64 << 10) + 1, "ErrAgentResponseError"},
      {"config", 64 << 10, nullptr},
      {"config", (64 << 10) + 1, "ErrAgentResponseError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    agents_->Set(h, c.kind, R"({"mode":"huge-body","size":)" + std::to_string(c.size) + "}");
    errors::error err = std::string_view(c.kind) == "health" ? health(h).err
                                                             : vyr2agent::SetAgentConfig(h, config);
    if (c.code == nullptr) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      continue;
    }
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << errors::Text(err);
    EXPECT_EQ(e->Code().String(), c.code);
    EXPECT_EQ(e->Message(),
              std::string_view(c.kind) == "health"
                  ? "Error reading response for run health request from Agent: agent-1(" + h + ")"
                  : "Error updating configuration Agent: " + h + " with error " +
                        errors::Text(e->OrigErrs().at(0)));
    EXPECT_THAT(errors::Text(err), ::testing::HasSubstr("larger than 65536 bytes"));
  }
}

// An address that never completes the TCP handshake fails at the connect time-out, well
// within the exchange's limit, as a request that could not be sent.
TEST_F(Vyr2AgentTest, AnAddressThatNeverAnswersFailsAtTheConnectTimeOut) {
  testsupport::BlackHole hole("127.0.3.9");
  vyr2agent::Client client(ownTLS(), {.timeout = 10s, .connectTimeout = 500ms});
  const auto start = std::chrono::steady_clock::now();
  vyr2agent::Response r = client.Do(
      {.url = "https://127.0.3.9:" + std::to_string(hole.Port()) + "/api/v1/coreagent/gethealth",
       .body = "{}"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.reading);
  // curl words it by where the limit struck: its own strerror text, or "Connection timeout
  // after 500 ms" when the connect phase notices first (seen on a loaded machine).
  EXPECT_THAT(errors::Text(r.err), ::testing::AnyOf(::testing::HasSubstr("Timeout was reached"),
                                                    ::testing::HasSubstr("timeout after 500 ms")));
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

// Destinations checked on the resolved address: one outside the allow-list, or link-local or
// multicast with or without a list, fails as a connection failure before any packet is sent;
// the specified message stays, the reason is the underlying error.
TEST_F(Vyr2AgentTest, RefusedDestinationsFailAsConnectionFailures) {
  auto list = net::AllowList::Parse("127.0.1.1/32:" + std::to_string(port_));
  ASSERT_EQ(list.err, nullptr);
  vyr2agent::Client client(
      ownTLS(), {.allowed = std::make_shared<const net::AllowList>(std::move(list.list))});
  const struct {
    std::string url;
    int status;  // 0: refused
    const char* why;
  } cases[] = {
      {"https://" + host("127.0.1.1") + "/api/v1/coreagent/gethealth", 200, ""},
      {"https://" + host("127.0.1.2") + "/api/v1/coreagent/gethealth", 0,
       "refused: not in the allowed networks"},
      {"https://127.0.1.1:1/api/v1/coreagent/gethealth", 0, "refused: not in the allowed networks"},
      // A name, resolved before the check.
      {"https://localhost:" + std::to_string(port_) + "/", 0, "refused: not in the allowed networks"},
      {"https://169.254.169.254:" + std::to_string(port_) + "/", 0, "refused: link-local address"},
      {"https://[fe80::1]:8000/", 0, "refused: link-local address"},
      {"https://224.0.0.1:8000/", 0, "refused: multicast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    vyr2agent::Response r = client.Do({.url = c.url, .body = "{}"});
    EXPECT_EQ(r.status, c.status) << errors::Text(r.err);
    if (c.status == 0) {
      EXPECT_FALSE(r.reading);
      EXPECT_THAT(errors::Text(r.err), ::testing::HasSubstr(c.why));
    }
  }
  EXPECT_EQ(agents_->Requests(host("127.0.1.2")).size(), 0u);

  // The process-wide client refuses link-local addresses without a list: the health check's
  // sending failure, with its own message.
  auto [resp, err] = health("169.254.169.254:" + std::to_string(port_));
  const ctserr::ErrorT* e = coded(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
  EXPECT_EQ(e->Message(), kSendPrefix + "agent-1");
  EXPECT_THAT(errors::Text(err), ::testing::HasSubstr("refused: link-local address"));
}

TEST_F(Vyr2AgentTest, ClientGoneFailsCallsInFlight) {
  const std::string h = "127.0.1.20:" + std::to_string(port_);
  plainAgent_->Set(h, "health", R"({"mode":"hang"})");
  auto client = std::make_unique<vyr2agent::Client>(std::nullopt);
  vyr2agent::Client* calling = client.get();
  vyr2agent::Response r;
  std::thread caller(
      [&] { r = calling->Do({.url = "http://" + h + "/api/v1/coreagent/gethealth"}); });
  // The call is in flight once the agent has it.
  for (int i = 0; i < 250 && plainAgent_->Requests(h).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  client.reset();
  caller.join();
  EXPECT_EQ(errors::Text(r.err),
            "Post \"http://" + h + "/api/v1/coreagent/gethealth\": agent client closed");
  plainAgent_->Reset();
}

// The package set-up as the daemon runs it, in a process of its own.
struct StartCase {
  std::string noHTTPS;  // "" leaves it unset
  std::string missing;  // a file removed from the working directory, "all" for none there
  bool plain;
  std::string networks = "";  // DASHBOARD_AGENT_NETWORKS; "" leaves it unset
  std::string printed = "";   // the probe's line when not "health=healthy"
  bool badNetworks = false;   // the list does not parse: the set-up fails
};

TEST_F(Vyr2AgentTest, SetUpAtProgramLoad) {
  const StartCase cases[] = {
      {"true", "all", true},
      {"TRUE", "all", true},
      {"True", "all", false},
      {"", "", false},
      {"", "certs/rootCAs/SSCert.pem", false},
      {"", "certs/servercert.pem", false},
      {"", "certs/serverkey.pem", false},
      {"", "", false, "127.0.1.0/24"},
      {"", "", false, "10.0.0.0/8", "refused: not in the allowed networks"},
      {"", "", false, "127.0.1.0/33", "", true},
      {"true", "all", true, "10.0.0.0/8, nonsense", "", true},
  };
  int n = 0;
  for (const StartCase& c : cases) {
    const fs::path dir = *tmp_ / ("start" + std::to_string(n++));
    fs::create_directories(dir);
    if (c.missing != "all") layOut(dir, own());
    if (!c.missing.empty() && c.missing != "all") fs::remove(dir / c.missing);
    const std::string agent = c.plain ? "127.0.1.20:" + std::to_string(port_) : host("127.0.1.1");
    // A proxy that answers nothing: HTTPS calls never go through one.
    testsupport::Daemon probe(VYR2AGENT_PROBE,
                              {{"VYR_NOHTTPS", c.noHTTPS},
                               {"DASHBOARD_AGENT_NETWORKS", c.networks},
                               {"VYR2AGENT_PROBE_HOST", agent},
                               {"https_proxy", "http://127.0.0.1:9"},
                               {"HTTPS_PROXY", "http://127.0.0.1:9"}},
                              dir.string());
    const int status = probe.Wait();
    const std::string out = probe.Output();
    // A list of networks that does not parse fails the set-up before anything else.
    const bool badNetworks = c.badNetworks;
    const bool startsOK = (c.plain || c.missing.empty()) && !badNetworks;
    SCOPED_TRACE(c.noHTTPS + "/" + c.missing + "/" + c.networks + ": " + out);
    EXPECT_EQ(status, startsOK ? 0 : 1);
    EXPECT_EQ(out.find("All communications switched from secure(https) to insecure(http)") !=
                  std::string::npos,
              c.plain && !badNetworks);
    if (badNetworks) {
      EXPECT_NE(out.find("DASHBOARD_AGENT_NETWORKS: network "), std::string::npos);
    }
    if (startsOK) {
      EXPECT_NE(out.find(c.printed.empty() ? "health=healthy" : c.printed), std::string::npos);
    } else {
      EXPECT_NE(out.find(R"(level="fatal" msg="Failed to initialize HTTPs client.")"),
                std::string::npos);
    }
  }
}

// The operator's check of one agent: the health check with the service's client and files.
TEST_F(Vyr2AgentTest, DashctlAgentHealth) {
  agents_->Set(host("127.0.1.2"), "health", R"({"status":500,"body":"disk on fire"})");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string printed;
  } cases[] = {
      {{"--host", host("127.0.1.1"), "--health", "--run-id", "7"},
       0,
       R"({"agentid":"","health":"healthy","serviceHealth":[{"serviceName":"fake-agent")"},
      {{"--host", host("127.0.1.2"), "--health"},
       1,
       "dashctl agent: ErrContactingAgentFailed: Error sending run health request to Agent: (" +
           host("127.0.1.2") + "): Error code 500"},
      {{"--host", host("127.0.1.1"), "--health", "--run-id", "-1"}, 2, "--run-id"},
      {{"--health"}, 2, "--host"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Daemon run(DASHCTL_PATH, {}, (*tmp_ / "work").string(), argv);
    const int status = run.Wait();
    SCOPED_TRACE(run.Output());
    EXPECT_EQ(status, c.status);
    EXPECT_NE(run.Output().find(c.printed), std::string::npos);
  }
  const auto seen = agents_->Requests(host("127.0.1.1"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("body").as_string(), R"({"runId":7})");
}

}  // namespace
