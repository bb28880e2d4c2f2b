/*
 * Checks that NewCAL starts the dashboard broker pool with the worker count taken from the threads
 * setting, and that Stop shuts the pool down, by reading the log lines each step writes.
 * WorkersFromSetting turns the setting's text into a count. NewCAL logs one Running line per
 * worker plus the pool's init line, and after Stop the pool reports completed shutdown.
 */
#include "vyr/dashboard/dacal/init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "tests/support/log_capture.hpp"

namespace dacal {
namespace {

using ::testing::ElementsAre;
using testsupport::LogCapture;
using testsupport::LogLine;

// The setting's text and the worker count it must yield.
struct ThreadsCase {
  std::optional<std::string> env;  // nullopt: unset
  std::int64_t workers;
};

TEST(NewCAL, DashboardThreadsSetsTheNumberOfWorkers) {
  // Unset, empty, non-numeric, trailing garbage, overflowing, "+-1" and "-" all fall back to 5. A
  // leading space or "+" is accepted, and 0 and negative values are taken as given.
  const ThreadsCase cases[] = {
      {std::nullopt, 5}, {"", 5},   {"abc", 5}, {"12", 12}, {"0", 0},
      {"-3", -3},        {"+7", 7}, {" 5", 5},  {"5x", 5},  {"99999999999999999999", 5},
      {"+-1", 5},        {"-", 5},
  };
  for (const ThreadsCase& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    LogCapture log;
    // Unset reads as empty (os::Getenv), as main reads it.
    const std::shared_ptr<CAL> cal = NewCAL({.workers = WorkersFromSetting(c.env.value_or(""))});
    ASSERT_NE(cal->DashboardBrokers, nullptr);
    cal->Stop();

    const std::string n = std::to_string(c.workers);
    EXPECT_EQ(log.Count("Started all (" + n + ") workers..\n"), 1);
    std::set<std::string> running;
    for (const LogLine& l : log.Starting("Running: ")) running.insert(l.msg);
    std::set<std::string> want;
    // For a count of 0 or less the expected set stays empty, so no Running line may appear; for
    // "12" it holds Dashboard Brokers#1 through #12.
    for (std::int64_t i = 1; i <= c.workers; ++i) {
      want.insert("Running: Dashboard Brokers#" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(running, want);
    EXPECT_THAT(log.Starting("Dashboard Pool"),
                ElementsAre(LogLine{"debug", "Dashboard Pool Inited with workers=" + n + "\n"}));
  }
}

// NewCAL with default options; shutdown has not started before Stop and has completed once Stop
// returns.
TEST(NewCAL, StartsTheBrokersAndStopLogsAfterThePoolHasStopped) {
  LogCapture log;
  const std::shared_ptr<CAL> cal = NewCAL();
  EXPECT_FALSE(cal->DashboardBrokers->shutdownStarted());
  cal->Stop();
  EXPECT_TRUE(cal->DashboardBrokers->shutdownCompleted());

  const std::vector<LogLine> lines = log.Lines();
  EXPECT_EQ(log.Count("Started PendingQManager.. Dashboard Brokers"), 1);
  EXPECT_EQ(log.Count("PendingQManager: Running on pool Dashboard Brokers :\n"), 1);
  EXPECT_EQ(log.Count("Received stop request"), 1);
  ASSERT_GE(lines.size(), 2u);
  // The pool's stop line must come last, after the line that reports every worker stopped.
  EXPECT_THAT(std::vector<LogLine>(lines.end() - 2, lines.end()),
              ElementsAre(LogLine{"debug", "Everyone stopped!!"},
                          LogLine{"debug", "Dashboard Brokers Pool stopped"}));
}

}  // namespace
}  // namespace dacal
