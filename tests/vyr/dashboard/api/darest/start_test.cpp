// The dashboard's HTTP front as started by Do, seen from a real client.

#include "vyr/dashboard/api/darest/start.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/http/http.hpp"
#include "tests/platform/exec/exec_testing.hpp"
#include "tests/support/client.hpp"
#include "tests/vyr/microservices/common/api/rest/rest_testing.hpp"
#include "vyr/dashboard/api/darest/routes.hpp"
#include "vyr/dashboard/dacal/init.hpp"

namespace {

const std::string kAlive = "/api/v1/dashboard/isalive";

// Runs Do on a loopback port for the whole suite; the first NewHTTPRest of the process is
// made here.
class DashboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new resttest::LogCapture;
    if (!first_) {  // kept across repeats: the process-wide front is made once
      cal_ = std::make_shared<dacal::CAL>();
      first_ = darest::NewHTTPRest(cal_);
    }
    first_->settings.addr = "127.0.0.1:0";
    darest::ResetShutdownForTesting();
    done_ = std::async(std::launch::async, [] { return first_->Do(); });
    port_ = darest::WaitListening();
  }
  static void TearDownTestSuite() {
    darest::Shutdown();
    EXPECT_EQ(done_.get(), http::ErrServerClosed());
    delete log_;
    log_ = nullptr;
  }

  static resttest::LogCapture* log_;
  static std::shared_ptr<dacal::CAL> cal_;
  static std::shared_ptr<darest::HTTPRest> first_;
  static std::future<errors::error> done_;
  static std::uint16_t port_;
};

resttest::LogCapture* DashboardTest::log_ = nullptr;
std::shared_ptr<dacal::CAL> DashboardTest::cal_;
std::shared_ptr<darest::HTTPRest> DashboardTest::first_;
std::future<errors::error> DashboardTest::done_;
std::uint16_t DashboardTest::port_ = 0;

struct LiveCase {
  resttest::Call call;
  int status;
  std::string location;
  std::string body;
};

TEST_F(DashboardTest, LivenessRoute) {
  ASSERT_NE(port_, 0);
  const LiveCase cases[] = {
      {{.target = kAlive}, 200, "", ""},
      {{.target = kAlive, .body = "{}", .headers = {"Authorization: Bearer not.a.token"}},
       200,
       "",
       ""},
      {{.target = kAlive + "?timeout=1s",
        .body = "x=1",
        .headers = {"Content-Type: application/x-www-form-urlencoded"}},
       200,
       "",
       ""},
      {{.method = "GET", .target = kAlive}, 405, "", ""},
      {{.target = kAlive + "/"}, 301, kAlive, ""},
      {{.target = "/api/v1/Dashboard/isalive"}, 404, "", "404 page not found\n"},
  };
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    const resttest::Reply reply = resttest::Fetch(port_, c.call);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Location"), c.location);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(log_->Starting("Recieved health check ").size(), 3u);
  const auto started = log_->Starting("Starting VYR dashboard");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, "info");
}

// At the production level the liveness route writes nothing and runs on the network
// thread: it answers even while every executor thread is blocked.
TEST_F(DashboardTest, LivenessAnswersWhileTheExecutorIsFull) {
  struct FixedLevel : clog::LevelSource {
    clog::LevelFetch GetLogLevelW() override { return {.level = "error"}; }
  };
  const auto linesBefore = log_->Lines().size();
  clog::SetLevelSource(std::make_shared<FixedLevel>());
  clog::ClogInit();
  {
    exectest::Saturation full(2);
    const resttest::Reply reply = resttest::Fetch(port_, {.target = kAlive});
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(log_->Lines().size(), linesBefore);
  clog::ResetForTesting();  // back to the suite's capture at debug level
}

TEST_F(DashboardTest, FirstFrontStaysTheProcessWideOne) {
  auto other = std::make_shared<dacal::CAL>();
  auto second = darest::NewHTTPRest(other);
  EXPECT_NE(second, first_);
  EXPECT_EQ(darest::ProcessHTTPRest(), first_);
  EXPECT_EQ(second->CALSession, other);
  EXPECT_EQ(second->DelDashboardConfig->CALSession, other);
  EXPECT_EQ(first_->CALSession, cal_);
  EXPECT_EQ(first_->DashboardHealth->CALSession, cal_);
  EXPECT_EQ(first_->RunHealth->CALSession, cal_);

  ASSERT_EQ(darest::routesInit(), nullptr);
  ASSERT_FALSE(darest::RouteTable().empty());
  EXPECT_EQ(darest::RouteTable()[0].Name, "DashboardHealthCheck");
  EXPECT_EQ(darest::RouteTable()[0].Method, "POST");
  EXPECT_EQ(darest::RouteTable()[0].Pattern, kAlive);
  EXPECT_TRUE(darest::RouteTable()[0].Inline);
}

TEST(DashboardListen, ReturnsTheBindError) {
  const testsupport::Listener holder;
  ASSERT_TRUE(holder.Listening());
  const std::string addr = "127.0.0.1:" + std::to_string(holder.Port());

  resttest::LogCapture log;
  darest::ResetShutdownForTesting();
  darest::HTTPRest front;  // not made by NewHTTPRest: leaves the process-wide one alone
  front.settings.addr = addr;
  const errors::error err = front.Do();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "listen tcp " + addr + ": bind: address already in use");
  darest::Shutdown();  // nothing left to stop
}

// A stop that comes before the server exists (a signal during start-up) still holds.
TEST(DashboardListen, ShutdownBeforeDoServesNothing) {
  darest::ResetShutdownForTesting();
  darest::Shutdown();
  darest::HTTPRest front;
  front.settings.addr = "127.0.0.1:0";
  EXPECT_EQ(front.Do(), http::ErrServerClosed());
  darest::ResetShutdownForTesting();
}

}  // namespace
