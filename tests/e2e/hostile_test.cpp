// What a hostile or careless client can do to the real daemon: megabyte ids and names on
// every route, bodies sent without a token, forms that hold the token, many connections from
// one address, peers that send a byte a second. Each gets its answer, the daemon keeps
// serving the others meanwhile, its log stays short and its memory comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/forgeries.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/seed.hpp"

namespace {

using namespace testsupport::routes;
using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::Daemon;
using testsupport::Reply;

constexpr std::size_t kMiB = 1 << 20;
// What one request may add to the log at the debug level, whatever it sent.
constexpr std::size_t kLogPerRequest = 8 << 10;
// The caps this suite's daemon runs with, low enough to reach in a test.
constexpr int kPerPeer = 24;
constexpr std::size_t kUncheckedBudget = 3 * kMiB;

std::string errorBody(std::string_view code, std::string_view message, std::string_view detail) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","detail":")" + std::string(detail) + "\"}}\n";
}

class Hostile : public testsupport::AgentDaemonTest {
 protected:
  // The suite's daemon, with its metrics listener and caps low enough to reach.
  static void SetUpTestSuite() {
    StartDaemon({{"DASHBOARD_METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)},
                 {"DASHBOARD_MAX_CONNS_PER_PEER", std::to_string(kPerPeer)},
                 {"DASHBOARD_UNCHECKED_BODY_BYTES", std::to_string(kUncheckedBudget)}});
  }

  static inline const std::uint16_t kMetricsPort = testsupport::FreePort();
  static std::uint16_t port() { return served_->port; }
  static std::string Token(std::string_view role) { return served_->Token(role); }
  static Reply As(std::string_view role, std::string_view path, std::string_view body) {
    return served_->Call(role, path, body);
  }
  // Liveness answers at once: the proof that the daemon serves others meanwhile.
  static int Alive() { return testsupport::Post(port(), kIsAlive, "", {}).status; }

  // The bytes the daemon logged from line `from` up to the liveness line that a call made
  // now leaves behind (lines may lag the replies they belong to).
  static std::size_t LoggedSince(std::size_t from) {
    const std::size_t mark = served_->daemon->Lines().size();
    EXPECT_EQ(Alive(), 200);
    for (int i = 0; i < 400; ++i) {
      const std::vector<std::string> lines = served_->daemon->Lines();
      const int at = testsupport::FindLine(lines, "Recieved health check", static_cast<int>(mark));
      if (at >= 0) {
        std::size_t bytes = 0;
        for (std::size_t l = from; l < static_cast<std::size_t>(at); ++l) bytes += lines[l].size();
        return bytes;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no liveness line";
    return SIZE_MAX;
  }

  static long RssKiB() {
    std::ifstream status("/proc/" + std::to_string(served_->daemon->Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

};

// ---- caller text ---------------------------------------------------------------------------

TEST_F(Hostile, MegabyteIdsAndNamesAreRefusedBeforeTheStoreOrTheTree) {
  const std::string mb(kMiB, 'x');
  const std::string caps = [] {
    std::string list = "[";
    for (int i = 0; i < 600; ++i) list += std::string(i ? "," : "") + "\"capability\"";
    return list + "]";
  }();
  const auto invalidAgent = [](std::string_view why) {
    return errorBody("ErrInvalidInput", "Input data is invalid",
                     "Error invalid input data for dashboard agent details, " + std::string(why));
  };
  const auto invalidName = [](std::string_view why) {
    return errorBody("ErrInvalidInput", "Input data is invalid",
                     "Error invalid agent configuration name or id, " + std::string(why));
  };
  const std::string longFdn = invalidName("fdn is longer than 255 bytes");
  struct Case {
    const char* name;
    std::string_view role, path;
    std::string body;
    int status;
    std::string reply;  // "" where the status says enough
  };
  const Case cases[] = {
      {"register, name", "server", kRegister,
       R"({"name":")" + mb + R"(","host":"h","fdn":"f"})", 400,
       invalidAgent("name is longer than 128 characters")},
      {"register, host", "server", kRegister,
       R"({"name":"n","host":")" + mb + R"(","fdn":"f"})", 400,
       invalidAgent("host is longer than 512 characters")},
      {"register, fdn", "server", kRegister, R"({"name":"n","host":"h","fdn":")" + mb + R"("})",
       400, invalidAgent("fdn is longer than 512 characters")},
      {"register, capabilities", "server", kRegister,
       R"({"name":"n","host":"h","fdn":"f","capabilities":)" + caps + "}", 400,
       invalidAgent("capabilities is longer than 512 characters")},
      {"runhealth, agentid", "readadmin", kRunHealth, R"({"agentid":")" + mb + R"("})", 400,
       errorBody("ErrInputError", "An error occurred while reading the input request",
                 "Unable to run health. AgentID is too long")},
      {"getallagents, query", "readadmin", kListing,
       R"({"query":")" + mb + R"(","limit":10,"offset":1})", 200, ""},
      {"setagt, fdn", "executeadmin", kSetAgent, R"({"fdn":")" + mb + R"(","id":"i"})", 400,
       longFdn},
      {"setagt, id", "executeadmin", kSetAgent, R"({"fdn":"f1","id":")" + mb + R"("})", 400,
       invalidName("id is longer than 128 characters")},
      {"getagt, fdn", "readadmin", kGetAgent, R"({"fdn":")" + mb + R"("})", 400, longFdn},
      {"delagt, fdn", "executeadmin", kDelete, R"({"fdn":")" + mb + R"(","id":"i"})", 400,
       longFdn},
      {"setdefault, fdn", "executeadmin", kSetDefault, R"({"fdn":")" + mb + R"("})", 400,
       "Invalid JSON \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = served_->daemon->Lines().size();
    const Reply r = As(c.role, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_LT(r.body.size(), 6000u);
    }
    EXPECT_LE(LoggedSince(from), kLogPerRequest);
  }
  EXPECT_TRUE(db_->Hosts().empty()) << "nothing was registered";
  // The longest name and host the store takes still register.
  const std::string name(128, 'n'), host(512, 'h');
  EXPECT_EQ(As("server", kRegister,
               R"({"name":")" + name + R"(","host":")" + host + R"(","fdn":"f"})")
                .status,
            200);
}

// ---- bodies before the token ---------------------------------------------------------------

// A request's head as a client that means to send its body after the answer would.
std::string head(std::string_view path, std::string_view length,
                 const std::vector<std::string>& headers) {
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  return out + "Content-Length: " + std::string(length) + "\r\n\r\n";
}

TEST_F(Hostile, BodiesWithoutAGoodTokenAreNotRead) {
  const std::string noToken = testsupport::InvalidTokenReply("no token present in request");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool noToken;  // the reply says that no token came
  };
  const Case cases[] = {
      {"no token", {}, true},
      {"a bad signature", {"Authorization: Bearer " + Token("readadmin") + "x"}, false},
      {"a form over the form limit", {"Content-Type: application/x-www-form-urlencoded"}, true},
      {"expecting 100-continue", {"Expect: 100-continue"}, true},
  };
  const long before = RssKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 60 MB announced, none of it sent: the answer comes anyway.
    Conn conn(port());
    ASSERT_TRUE(conn.Send(head(kCount, "60000000", c.headers)));
    const Reply r = conn.ReadResponse();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("Connection"), "close");
    if (c.noToken) {
      EXPECT_EQ(r.body, noToken);
    }
  }
  // Eight uploads of 60 MB at once, sent whole by clients that do not wait for the answer.
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([] {
      Conn conn(port());
      const std::string chunk(kMiB, 'z');
      if (!conn.Send(head(kCount, std::to_string(60 * kMiB), {}))) return;
      for (int m = 0; m < 60 && conn.Send(chunk); ++m) {
      }
    });
  }
  EXPECT_EQ(Alive(), 200);
  for (std::thread& t : uploads) t.join();
  EXPECT_LT(RssKiB() - before, 10 * 1024) << "before: " << before << " KiB";

  // A token in a small form body still counts, as it did.
  const std::string form = "access_token=" + Token("readadmin");
  const Reply ok = testsupport::Post(port(), kCount, form,
                                     {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(Hostile, FormsThatMayHoldTheTokenShareOneBudget) {
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  // Two forms of 1.5 MiB fill the budget while their senders hold them half sent.
  const std::string size = std::to_string(3 * kMiB / 2);
  Conn first(port()), second(port()), third(port());
  ASSERT_TRUE(first.Send(head(kCount, size, form) + std::string(1000, 'a')));
  ASSERT_TRUE(second.Send(head(kCount, size, form) + std::string(1000, 'a')));
  ASSERT_TRUE(first.WaitUntilRead());
  ASSERT_TRUE(second.WaitUntilRead());
  ASSERT_TRUE(third.Send(head(kCount, size, form)));
  auto [raw, closed] = third.ReadToClose();
  const Reply busy = testsupport::ParseReply(raw);
  EXPECT_TRUE(closed);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // Callers with a token in the header are served meanwhile.
  EXPECT_EQ(As("readadmin", kCount, "").status, 200);
  EXPECT_EQ(Alive(), 200);

  // The first form completes: it holds no token, and its room comes back.
  ASSERT_TRUE(first.Send(std::string(3 * kMiB / 2 - 1000, 'a')));
  EXPECT_EQ(first.ReadResponse().status, 401);
  Conn fourth(port());
  ASSERT_TRUE(fourth.Send(head(kCount, size, form) + std::string(3 * kMiB / 2, 'b')));
  EXPECT_EQ(fourth.ReadResponse().status, 401) << "room for a form again";
}

// ---- connections ---------------------------------------------------------------------------

// Connections from one address up to its cap are kept; the next is closed at once, while
// another address is served. The same on the metrics listener, whose cap is its own.
TEST_F(Hostile, OneAddressCannotTakeEveryConnection) {
  struct Listener {
    const char* name;
    std::uint16_t port;
    int cap;
    std::string request;
  };
  const Listener listeners[] = {
      {"API", port(), kPerPeer,
       "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
      {"metrics", kMetricsPort, 16, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const Listener& l : listeners) {
    SCOPED_TRACE(l.name);
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < l.cap; ++i) {
      held.push_back(std::make_unique<Conn>(l.port));
      ASSERT_TRUE(held.back()->Send(l.request));
      ASSERT_EQ(held.back()->ReadResponse().status, 200) << i;
    }
    Conn over(l.port);
    over.Send(l.request);
    EXPECT_TRUE(over.PeerClosed());
    Conn other(0);
    other.From("127.0.0.2");
    ASSERT_TRUE(other.Connect(l.port));
    ASSERT_TRUE(other.Send(l.request));
    EXPECT_EQ(other.ReadResponse().status, 200) << "another address is served";
  }
}

// A peer that sends its request a byte a second holds its connection and nothing else: the
// others are answered at once meanwhile.
TEST_F(Hostile, APeerThatTricklesHoldsNobodyBack) {
  const std::uint16_t ports[] = {port(), kMetricsPort};
  std::vector<std::unique_ptr<Conn>> slow;
  for (std::uint16_t p : ports) slow.push_back(std::make_unique<Conn>(p));
  const std::string request = "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n";
  for (std::size_t i = 0; i < 5; ++i) {
    for (auto& c : slow) c->Send(request.substr(i, 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Alive(), 200);
    Conn scrape(kMetricsPort);
    ASSERT_TRUE(scrape.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(scrape.ReadResponse().status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace
