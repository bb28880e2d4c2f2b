// The agent client end to end against tools/fake-agent over real mutual TLS on loopback: the
// requests as the agent receives them, the status and decoding rules, the TLS checks, the
// caller's context, the faults a peer can cause, and the package set-up as a process runs it.
// The HTTP client underneath has tests of its own (tests/platform/httpclient).
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/fake_agent.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAgent;

namespace {

// The common start of the health check's sending failures. The agent ID follows, and for status
// failures "(host): Error code N" follows that.
const std::string kSendPrefix = "Error sending run health request to Agent: ";

// Runs the stack's certificate script into dir, with its output discarded. A non-zero exit throws,
// which stops SetUpTestSuite. The returned directory holds ca.pem, the client-* and the agent-*
// files used below.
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

// The tests treat a null result as the error carrying no code, and assert against it.
const ctserr::ErrorT* coded(const errors::error& err) {
  return ctserr::AsErrorT(err);
}

std::string header(const boost::json::value& record, std::string_view name) {
  const auto& headers = record.at("headers").as_object();
  auto it = headers.find(name);
  return it == headers.end() ? std::string("<none>") : std::string(it->value().as_string());
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them in every count,
// so comparisons between counts still hold. Entries that vanish while being listed are skipped by
// the exists() check.
int openFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

// Suite-wide state lives in static pointers set once in SetUpTestSuite. All loopback fakes share
// one port and differ by address, certificate and client-CA setting. The process-wide client is
// built once, with the laid-out work directory as the current one.
class Vyr2AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the name keeps parallel runs apart, and remove_all clears what an earlier run
    // with the same pid left behind.
    tmp_ = new fs::path(fs::temp_directory_path() / ("vyr2agent_test." + std::to_string(getpid())));
    fs::remove_all(*tmp_);
    // Two certificate sets: "own" supplies the client certificate and the CA the usual agents
    // trust, and "foreign" supplies a second, unrelated CA.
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
    // foreignAgent_ presents a certificate from the foreign CA, openAgent_ asks for no client
    // certificate, pickyAgent_ trusts only the foreign CA, and plainAgent_ speaks plain HTTP.
    foreignAgent_ = new FakeAgent({"--cert=" + *foreign_ + "/agent-cert.pem",
                                   "--key=" + *foreign_ + "/agent-key.pem",
                                   "--client-ca=" + *own_ + "/ca.pem", "127.0.1.10:" + p});
    openAgent_ = new FakeAgent({cert, key, "127.0.1.11:" + p});
    pickyAgent_ =
        new FakeAgent({cert, key, "--client-ca=" + *foreign_ + "/ca.pem", "127.0.1.12:" + p});
    plainAgent_ = new FakeAgent({"--plain", "127.0.1.20:" + p});

    // The old directory is kept for TearDownTestSuite. InitClient runs from the work directory,
    // where layOut put certs/.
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

  // Only agents_ is reset between tests. Exact counts such as the seven records in
  // ConfigurationUpdateStatusRule depend on this reset.
  void SetUp() override { agents_->Reset(); }

  static std::string host(std::string_view ip) {
    return std::string(ip) + ":" + std::to_string(port_);
  }

  static vyr2agent::RunHealthResult health(const std::string& h,
                                           context::Ctx ctx = context::Background()) {
    // The agent ID "agent-1" appears in error messages, and run ID 42 becomes the body
    // {"runId":42}.
    return vyr2agent::RunHealth(ctx, h, "agent-1", 42);
  }

  static std::string own() { return *own_; }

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
  // The fake echoes the address it was reached on, so this shows which listener answered.
  EXPECT_EQ(resp.ServiceHealth[0].AdditionalInfo, record::Slice<std::string>({h}));

  auto records = agents_->Requests(h);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.at("method").as_string(), "POST");
  EXPECT_EQ(r.at("path").as_string(), "/api/v1/coreagent/gethealth");
  EXPECT_EQ(r.at("body").as_string(), R"({"runId":42})");
  // The subject shows that the client presented its certificate during the handshake.
  EXPECT_EQ(r.at("clientSubject").as_string(), "CN=vyr-client");
  EXPECT_EQ(header(r, "content-type"), "application/json");
  // Nothing of our own beyond the content type: no token, no client name.
  std::vector<std::string> names;
  for (const auto& kv : r.at("headers").as_object()) names.emplace_back(kv.key());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "content-type", "content-length"));
}

TEST_F(Vyr2AgentTest, AddressesGetTheDefaultPortOnlyWithoutAColon) {
  // ":8000" is appended only when the address has no colon. A bracketed IPv6 address with a port
  // is kept as given.
  EXPECT_EQ(vyr2agent::GetAgentURI("agent.example"), "https://agent.example:8000");
  EXPECT_EQ(vyr2agent::GetAgentURI("agent.example:9443"), "https://agent.example:9443");
  EXPECT_EQ(vyr2agent::GetAgentURI("[::1]:8001"), "https://[::1]:8001");

  // defaultHost_ carries no port, so this call reaches agents_ only through the added default
  // port.
  auto [resp, err] = health(*defaultHost_);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(agents_->Requests(*defaultHost_ + ":8000").size(), 1u);
}

// A registered host cannot bring a path, query, user or fragment into the address.
TEST_F(Vyr2AgentTest, HostsThatAreNotHostsAreRefusedBeforeSending) {
  // Each value carries a '/', '@', '#', a space or CR/LF. Each is refused with the "generating"
  // message, never the "sending" one, and no request reaches the agent.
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

// For the health check only 200 passes, so 201 and 204 fail as well. The failure wraps no original
// error and is logged once at error level, with the message returned.
TEST_F(Vyr2AgentTest, HealthStatusOtherThan200Fails) {
  const std::string h = host("127.0.1.1");
  for (int status : {201, 204, 404, 500}) {
    // A capture per status keeps each iteration's log lines apart.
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
  // The cases are a field of the wrong type, garbage after a valid document, and text that is not
  // JSON. Each gives ErrAgentResponseInvalidFormat with one original error, logged at debug level
  // rather than error.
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
  // A setting with a body and no status still succeeds, as this final call shows.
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
  // The request body must match this marshalled form of config exactly.
  auto [want, merr] = json::Marshal(config);
  ASSERT_EQ(merr, nullptr);
  struct Case {
    int status;
    bool ok;
  };
  // Of the statuses tried, 300, 404 and 500 become a PeerServiceErrorT carrying the status and the
  // agent's body. The 2xx codes and 600 pass, so the failing range is bounded above.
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
  // The cases are an address missing from the agent's certificate, an agent certificate from the
  // other CA, and an agent that refuses our client certificate.
  for (const Case& c : {Case{host("127.0.3.1"), "IP not in the agent's certificate"},
                        Case{host("127.0.1.10"), "agent certificate from another CA"},
                        Case{host("127.0.1.12"), "agent wants another client certificate"}}) {
    auto [resp, err] = health(c.host);
    const ctserr::ErrorT* e = coded(err);
    ASSERT_NE(e, nullptr) << c.why;
    EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed) << c.why;
    // The message names only the agent ID, not the host. The one original error starts with the
    // client's "Post" line for the full URL.
    EXPECT_EQ(e->Message(), kSendPrefix + "agent-1") << c.why;
    ASSERT_EQ(e->OrigErrs().size(), 1u);
    EXPECT_THAT(
        e->OrigErrs()[0]->Error(),
        ::testing::StartsWith("Post \"https://" + c.host + "/api/v1/coreagent/gethealth\": "));
  }
  // The handshake fails before any request, so the fake records nothing for 127.0.3.1.
  EXPECT_EQ(agents_->Requests(host("127.0.3.1")).size(), 0u);
  // An agent that asks for no client certificate is still served.
  auto [resp, err] = health(host("127.0.1.11"));
  EXPECT_EQ(err, nullptr) << errors::Text(err);
}

TEST_F(Vyr2AgentTest, AnEndedContextEndsTheCallAtOnce) {
  const std::string h = host("127.0.1.2");
  // "hang" keeps the agent from answering, so only the cancel can end the call.
  agents_->Set(h, "health", R"({"mode":"hang"})");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::chrono::steady_clock::time_point cancelledAt;
  // The init-capture copies cancel, because a structured binding cannot be named by the [&]
  // default capture before C++20.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto [resp, err] = health(h, ctx);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  // The call must return within 50 ms of the cancel, not wait for a timeout.
  EXPECT_LT(returnedAt - cancelledAt, 50ms);
  const ctserr::ErrorT* e = coded(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
  EXPECT_EQ(e->Message(), kSendPrefix + "agent-1");
  EXPECT_THAT(errors::Text(err), ::testing::EndsWith("context canceled"));
  // The agent sees the connection go.
  bool left = false;
  // The loop polls up to 100 × 50 ms = 5 s for the fake to mark the client as gone.
  for (int i = 0; i < 100 && !left; ++i) {
    auto records = agents_->Requests(h);
    left = records.size() == 1 && records[0].at("clientLeft").as_bool();
    if (!left) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left);
  // The call leaves no child context hanging off ctx.
  EXPECT_EQ(context::ChildCount(ctx), 0u);
}

// Whatever the agent does, the call ends by its limit and leaves nothing open behind.
TEST_F(Vyr2AgentTest, FaultsEndByTheirLimitAndLeakNothing) {
  const std::string h = host("127.0.1.2");
  struct Case {
    const char* setting;
    ctserr::ErrorCodeT code;
  };
  // A 1 s timeout ends the cases where the agent never answers or resets the handshake. Closing
  // mid-body and bodies of 16 MiB or 1 MiB + 1 byte fail as reading errors, well past the 64 KiB
  // limit tested later.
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
  // Descriptors are counted after the first round and again after the second. Anything opened once
  // and kept, such as a pooled connection, then counts in both, while a per-call leak raises the
  // second count.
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
  // "{}" restores normal answers, and the final call shows the client still works after the
  // faults.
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
  // Two short-lived agents share the port: one capped at TLS 1.2, the other requiring at least TLS
  // 1.3.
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
  // The file sits in $VYR_ETC_DIR. InitClient is rerun after each write, since the bounds are read
  // only when the client is built. An empty file leaves the defaults, which still reach the
  // 1.2-only agent.
  const fs::path settings = *tmp_ / "etc" / "tls.config";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.agent);
    std::ofstream(settings, std::ios::trunc) << c.settings;
    ASSERT_EQ(vyr2agent::InitClient(), nullptr);
    const std::string h = host(c.agent);
    // The fake's record is cleared so the count covers only this case's call.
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
  // The file is removed and the client rebuilt, so later tests run with the default bounds.
  fs::remove(settings);
  ASSERT_EQ(vyr2agent::InitClient(), nullptr);
}

// Counts the process's threads through the entries of /proc/self/task.
int threads() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

// A thousand faulted calls, forty at a time, leave the process as they found it: every
// descriptor closed and no thread left behind.
TEST_F(Vyr2AgentTest, AThousandFaultedCallsLeakNothing) {
  const std::string h = host("127.0.1.2");
  // Five modes × 40 callers × 5 calls gives the 1000 failures expected below, each call ended by
  // its 300 ms timeout at the latest.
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
  // Every call must fail: none of these modes yields a usable answer.
  EXPECT_EQ(failed.load(), 1000);
  EXPECT_EQ(threads(), threadsBefore);
  // The agent may still be closing its side of the last connections.
  for (int i = 0; i < 50 && openFds() != fdsBefore; ++i) std::this_thread::sleep_for(20ms);
  // The descriptor count is checked after the wait.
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
    // The 50 ms warm-up against the hanging agent brings up the client's thread and the timer
    // thread, so they are counted in before.
    auto [warm, cancel] = context::WithTimeout(context::Background(), 50ms);
    (void)health(h, warm);  // the client's thread and the timer thread are up
    cancel();
  }
  // The warm-up's request is dropped from the record, so the count below reaches exactly kCalls.
  agents_->Call("DELETE", "/agents/" + h + "/requests");
  const int before = threads();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<vyr2agent::RunHealthResult> results;
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) {
    // Callbacks may run on another thread, so results is guarded by mu and waiters are woken
    // through cv.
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
    // No call may report while the agent still hangs.
    EXPECT_TRUE(results.empty());
  }
  cancel();
  std::unique_lock lock(mu);
  // After the cancel, all 100 callbacks must arrive within 5 s, each with
  // ErrContactingAgentFailed.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return results.size() == kCalls; }));
  for (const auto& r : results) {
    ASSERT_NE(coded(r.err), nullptr);
    EXPECT_EQ(coded(r.err)->Code(), ctserr::ErrContactingAgentFailed);
  }
  lock.unlock();
  // The pause gives a duplicate callback time to show up before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kCalls));  // none reported twice
}

// Answers are read up to the limit (64 KiB by default): one byte more fails as an answer that
// could not be read, for the health check and the configuration update alike.
TEST_F(Vyr2AgentTest, AnswersPastTheLimitFailAsReadingFailures) {
  const std::string h = host("127.0.1.2");
  // A default config suffices, since only the answer's size matters here.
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
    // The configuration failure embeds the text of its first original error, and the health
    // failure names the agent and host.
    EXPECT_EQ(e->Message(),
              std::string_view(c.kind) == "health"
                  ? "Error reading response for run health request from Agent: agent-1(" + h + ")"
                  : "Error updating configuration Agent: " + h + " with error " +
                        errors::Text(e->OrigErrs().at(0)));
    EXPECT_THAT(errors::Text(err), ::testing::HasSubstr("larger than 65536 bytes"));
  }
}

// The process-wide client refuses link-local addresses without an allow-list: the health
// check's sending failure, with its own message, the reason being the underlying error.
TEST_F(Vyr2AgentTest, LinkLocalAgentsAreRefused) {
  auto [resp, err] = health("169.254.169.254:" + std::to_string(port_));
  const ctserr::ErrorT* e = coded(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), ctserr::ErrContactingAgentFailed);
  EXPECT_EQ(e->Message(), kSendPrefix + "agent-1");
  EXPECT_THAT(errors::Text(err), ::testing::HasSubstr("refused: link-local address"));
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

// Each case runs the probe as its own process in its own working directory. "true" and "TRUE" in
// VYR_NOHTTPS switch to plain HTTP, so no files are needed; "True" does not. A network list that
// does not parse makes the set-up fail.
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
    // "all" means no files at all. Otherwise the full layout is written, and then the named file
    // is removed.
    if (c.missing != "all") layOut(dir, own());
    if (!c.missing.empty() && c.missing != "all") fs::remove(dir / c.missing);
    // Plain cases go to plainAgent_, all others to the mutual-TLS agents_.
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
    // For example {"True","all",false}: plain is false and missing is not empty, so startsOK is
    // false, and the run must exit with 1 and print the fatal line.
    const bool startsOK = (c.plain || c.missing.empty()) && !badNetworks;
    SCOPED_TRACE(c.noHTTPS + "/" + c.missing + "/" + c.networks + ": " + out);
    EXPECT_EQ(status, startsOK ? 0 : 1);
    // The switch message appears only in plain runs whose network list parses. The last case sets
    // "true" yet fails before printing it.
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
    // The tool runs from the work directory, so it finds the same certs/ as the service.
    testsupport::Daemon run(DASHCTL_PATH, {}, (*tmp_ / "work").string(), argv);
    const int status = run.Wait();
    SCOPED_TRACE(run.Output());
    EXPECT_EQ(status, c.status);
    EXPECT_NE(run.Output().find(c.printed), std::string::npos);
  }
  // The run ID -1 is refused with exit code 2 before anything is sent, so only the first case's
  // request, with run ID 7, reaches 127.0.1.1.
  const auto seen = agents_->Requests(host("127.0.1.1"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("body").as_string(), R"({"runId":7})");
}

}  // namespace
