#include "vyr/dashboard/listener/metrics.hpp"

#include <string>
#include <string_view>

namespace listener::stats {
namespace {

// A run ends completed or failed, or as a wait for a run another caller had under way; its
// time is bounded by kRunLimit for a listing and by the agent client's limit for one run.
constexpr double kRunBuckets[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60};

metrics::Counter& countOf(std::string_view outcome) {
  return metrics::Default().NewCounter("vyr_dashboard_health_runs_total", "Health runs by outcome.",
                                       {{"outcome", std::string(outcome)}});
}

}  // namespace

metrics::Histogram& runTime = metrics::Default().NewHistogram(
    "vyr_dashboard_health_run_duration_seconds",
    "Time from a health run's start to its outcome, waits for another caller's run included.",
    kRunBuckets);
metrics::Counter& runsCompleted = countOf("completed");
metrics::Counter& runsFailed = countOf("failed");
metrics::Counter& runsWaited = countOf("waited");

metrics::Counter& listingsWithoutTurn = metrics::Default().NewCounter(
    "vyr_dashboard_health_listings_without_turn_total",
    "Health listings that waited their whole time limit for a turn (DASHBOARD_LISTINGS run at "
    "once) and answered the page as stored, without running its agents.");

metrics::Counter& hostChanges = metrics::Default().NewCounter(
    "vyr_dashboard_agent_host_changes_total",
    "Registrations that moved a known agent (by name) to another host.");

}  // namespace listener::stats
