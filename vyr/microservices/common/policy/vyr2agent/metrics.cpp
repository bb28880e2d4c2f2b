/*
 * Registers the agent client's metric families in the default registry once, at program load, and
 * hands their addresses to every client built with ClientMetrics.
 */
#include "vyr/microservices/common/policy/vyr2agent/metrics.hpp"

#include <string>
#include <string_view>

#include "platform/metrics/metrics.hpp"

namespace vyr2agent {
namespace {

// Each call registers one series of the same calls family, told apart by its outcome label; it is
// called four times, once per outcome.
metrics::Counter& callsOf(std::string_view outcome) {
  return metrics::Default().NewCounter(
      "vyr_dashboard_agent_calls_total",
      "Agent calls by outcome: a 2xx answer (ok), another status (http_error), no answer or an "
      "unreadable one (failed), ended by the caller or the client's end (cancelled).",
      {{"outcome", std::string(outcome)}});
}

// At program load, so that a scrape shows every family before the first call.
const httpclient::Metrics kClientMetrics{
    .inFlight = &metrics::Default().NewGauge("vyr_dashboard_agent_calls_in_flight",
                                             "Agent calls started and not yet ended."),
    .waiting = &metrics::Default().NewGauge(
        "vyr_dashboard_agent_calls_waiting",
        "Agent calls waiting for a free slot among the calls in flight, or for a turn to "
        "connect."),
    .ok = &callsOf("ok"),
    .httpError = &callsOf("http_error"),
    .failed = &callsOf("failed"),
    .cancelled = &callsOf("cancelled"),
    .refused = &metrics::Default().NewCounter(
        "vyr_dashboard_agent_destinations_refused_total",
        "Agent connections refused before opening: a link-local or multicast address, or one "
        "outside DASHBOARD_AGENT_NETWORKS."),
};

}  // namespace

// Returns a copy of the struct, but its fields are pointers, so every client built with it counts
// into the same registered series.
httpclient::Metrics ClientMetrics() {
  return kClientMetrics;
}

}  // namespace vyr2agent
