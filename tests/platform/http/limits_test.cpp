// What a client may hold of the server: bodies read before their sender is known, bodies left
// unread, and connections per address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/limits.hpp"
#include "tests/platform/http/test_server.hpp"
#include "tests/support/client.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::TestServer;

TEST(ByteBudget, ReservesUpToItsCapAndGivesBackOnRelease) {
  auto budget = std::make_shared<http::ByteBudget>(100);
  http::ByteBudget::Hold a = budget->Take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->Take(41)) << "60 + 41 passes the cap";
  http::ByteBudget::Hold b = budget->Take(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->Used(), 100u);
  EXPECT_FALSE(budget->Take(1));
  EXPECT_FALSE(budget->Take(SIZE_MAX)) << "no overflow past the cap";
  a.Release();
  EXPECT_EQ(budget->Used(), 40u);
  { http::ByteBudget::Hold c = budget->Take(60); EXPECT_TRUE(c); }
  EXPECT_EQ(budget->Used(), 40u) << "a hold gives its bytes back when it goes";
  EXPECT_EQ(budget->Refused(), 3u);
}

TEST(ConnLimiter, CapsInAllAndPerAddress) {
  auto limiter = std::make_shared<http::ConnLimiter>(4, 2);
  std::vector<http::ConnLimiter::Slot> slots;
  struct Step {
    const char* peer;
    bool admitted;
  };
  const Step steps[] = {{"10.0.0.1", true},  {"10.0.0.1", true}, {"10.0.0.1", false},
                        {"10.0.0.2", true},  {"10.0.0.3", true}, {"10.0.0.4", false}};
  for (const Step& s : steps) {
    http::ConnLimiter::Slot slot = limiter->Admit(s.peer);
    EXPECT_EQ(static_cast<bool>(slot), s.admitted) << s.peer;
    if (slot) slots.push_back(std::move(slot));
  }
  EXPECT_EQ(limiter->Open(), 4u);
  slots.front().Release();  // one of 10.0.0.1's
  EXPECT_TRUE(limiter->Admit("10.0.0.1")) << "room again, for the address that gave one back";
  EXPECT_EQ(limiter->Open(), 3u) << "the temporary slot went with its statement";
}

// The plan a request asks for in its X-Plan header: read, skip or unchecked (limit 1000).
http::BodyPlan planFromHeader(const http::Request& r) {
  const std::string plan = r.Header.Get("X-Plan");
  if (plan == "skip") return {.use = http::BodyUse::kSkip};
  if (plan == "unchecked") return {.use = http::BodyUse::kUnchecked, .limit = 1000};
  return {.use = http::BodyUse::kRead};
}

// Answers "<body bytes seen>/<ContentLength>/<budget used while the handler ran>".
struct BodyServer {
  std::shared_ptr<http::ByteBudget> budget = std::make_shared<http::ByteBudget>(1500);
  std::atomic<bool> checkFirst{false};
  TestServer server{
      [this](http::ResponseWriter& w, http::Request& r) {
        if (checkFirst) r.BodyChecked();
        w.Write(std::to_string(r.Body.size()) + "/" + std::to_string(r.ContentLength) + "/" +
                std::to_string(budget->Used()));
      },
      [this](http::ServerConfig& cfg) {
        cfg.Body = planFromHeader;
        cfg.UncheckedBodies = budget;
      }};
};

std::string post(std::string_view plan, std::string_view length, std::string_view extra = "") {
  return "POST /x HTTP/1.1\r\nHost: t\r\nX-Plan: " + std::string(plan) +
         "\r\nContent-Length: " + std::string(length) + "\r\n" + std::string(extra) + "\r\n";
}

TEST(BodyPlan, EachUseReadsWhatItSays) {
  BodyServer s;
  struct Case {
    const char* name;
    std::string head;  // request line and headers; the body is never sent unless below
    std::string body;
    int status;
    std::string reply;  // "" when the status alone tells
    bool closes;
  };
  const Case cases[] = {
      // A large body that the reply does not need is never waited for.
      {"skip large", post("skip", "1048576"), "", 200, "0/1048576/0", true},
      {"skip large, expecting 100-continue",
       post("skip", "1048576", "Expect: 100-continue\r\n"), "", 200, "0/1048576/0", true},
      {"skip chunked", "POST /x HTTP/1.1\r\nHost: t\r\nX-Plan: skip\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n", "", 200, "0/-1/0", true},
      // A small one is read and dropped, so that the connection can stay.
      {"skip small", post("skip", "5"), "hello", 200, "0/5/0", false},
      {"read", post("read", "5"), "hello", 200, "5/5/0", false},
      // Counted while the handler runs, when nobody has checked its sender.
      {"unchecked", post("unchecked", "5"), "hello", 200, "5/5/5", false},
      {"unchecked over its limit", post("unchecked", "1001"), "", 413, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.server.port());
    ASSERT_TRUE(conn.Send(c.head + c.body));
    const testsupport::Reply reply = conn.ReadResponse();
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(reply.Header("Connection") == "close", c.closes);
    EXPECT_EQ(s.budget->Used(), 0u) << "nothing stays reserved after the reply";
  }
}

TEST(BodyPlan, UncheckedBodiesShareOneBudget) {
  BodyServer s;
  // Two bodies of 700 bytes fit the 1500-byte budget, a third does not while they are held:
  // it gets 503 at once, and the connection closes without reading it.
  Conn first(s.server.port()), second(s.server.port()), third(s.server.port());
  ASSERT_TRUE(first.Send(post("unchecked", "700") + std::string(100, 'a')));
  ASSERT_TRUE(second.Send(post("unchecked", "700")));
  ASSERT_TRUE(first.WaitUntilRead());
  ASSERT_TRUE(second.WaitUntilRead());
  ASSERT_TRUE(third.Send(post("unchecked", "700")));
  auto [raw, closed] = third.ReadToClose();
  EXPECT_TRUE(closed);
  const testsupport::Reply busy = testsupport::ParseReply(raw);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.Header("Connection"), "close");

  ASSERT_TRUE(first.Send(std::string(600, 'a')));
  EXPECT_EQ(first.ReadResponse().body, "700/700/1400");
  Conn fourth(s.server.port());
  ASSERT_TRUE(fourth.Send(post("unchecked", "700") + std::string(700, 'b')));
  EXPECT_EQ(fourth.ReadResponse().status, 200) << "room again once a body's request ended";
  ASSERT_TRUE(second.Send(std::string(700, 'c')));
  EXPECT_EQ(second.ReadResponse().status, 200);
  EXPECT_EQ(s.budget->Used(), 0u);
}

TEST(BodyPlan, ACheckedSenderLeavesTheBudget) {
  BodyServer s;
  s.checkFirst = true;
  Conn conn(s.server.port());
  ASSERT_TRUE(conn.Send(post("unchecked", "5") + "hello"));
  EXPECT_EQ(conn.ReadResponse().body, "5/5/0");
}

// Headers past their first 64 KiB draw from the same budget as unchecked bodies: connections
// that send most of a large header block and stall cannot hold more than it.
TEST(BodyPlan, LargeHeadersShareTheBudget) {
  TestServer server([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); },
                    [](http::ServerConfig& cfg) {
                      cfg.UncheckedBodies = std::make_shared<http::ByteBudget>(200 << 10);
                    });
  std::string lines;
  for (int i = 0; lines.size() < (100 << 10); ++i) {
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\n";
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 3; ++i) {  // 64 KiB of budget each
    stalled.push_back(std::make_unique<Conn>(server.port()));
    ASSERT_TRUE(stalled.back()->Send(start + lines));
    ASSERT_TRUE(stalled.back()->WaitUntilRead());
  }
  Conn fourth(server.port());
  fourth.Send(start + lines);
  auto [raw, closed] = fourth.ReadToClose();
  EXPECT_TRUE(closed);
  EXPECT_EQ(testsupport::ParseReply(raw).status, 503);

  Conn small(server.port());
  ASSERT_TRUE(small.Send(start + "\r\n"));
  EXPECT_EQ(small.ReadResponse().status, 200) << "small headers need no budget";
  ASSERT_TRUE(stalled.front()->Send("\r\n"));
  EXPECT_EQ(stalled.front()->ReadResponse().status, 200) << "a completed large header is served";
  Conn again(server.port());
  ASSERT_TRUE(again.Send(start + lines + "\r\n"));
  EXPECT_EQ(again.ReadResponse().status, 200) << "its budget came back";
}

TEST(ConnLimiter, TheServerClosesWhatPassesTheCap) {
  TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); },
               [](http::ServerConfig& cfg) { cfg.Conns = std::make_shared<http::ConnLimiter>(0, 2); });
  const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  auto a = std::make_unique<Conn>(s.port());
  Conn b(s.port());
  ASSERT_TRUE(a->Send(get));
  ASSERT_EQ(a->ReadResponse().status, 200);
  ASSERT_TRUE(b.Send(get));
  ASSERT_EQ(b.ReadResponse().status, 200);
  Conn refused(s.port());
  refused.Send(get);
  EXPECT_TRUE(refused.PeerClosed()) << "a third connection from the same address";
  a.reset();
  // The server sees the close on its own time: retry for a moment.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    Conn again(s.port());
    again.Send(get);
    status = again.ReadResponse().status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << "a slot comes back when its connection ends";
}

}  // namespace
