/*
 * Registers the dashboard HTTP front's metrics in the default registry. It names the request
 * families, and adds gauges and counters that read the listener's connection limiter and byte
 * budget at each scrape. It also binds the two configuration-push counters once, during static
 * initialization.
 */
#include "vyr/dashboard/api/darest/metrics.hpp"

#include <string>
#include <string_view>

namespace darest::stats {
namespace {

// Every outcome uses the same counter name and help text, told apart only by its "outcome" label.
metrics::Counter& pushesOf(std::string_view outcome) {
  return metrics::Default().NewCounter("vyr_dashboard_config_pushes_total",
                                       "Configuration pushes to agents, by outcome.",
                                       {{"outcome", std::string(outcome)}});
}

}  // namespace

metrics::RequestFamilies Requests() {
  return {.requests = "vyr_dashboard_http_requests_total",
          .duration = "vyr_dashboard_http_request_duration_seconds"};
}

void ObserveListener(const std::shared_ptr<http::ConnLimiter>& conns,
                     const std::shared_ptr<http::ByteBudget>& unchecked) {
  metrics::Registry& r = metrics::Default();
  // Each callback captures its own copy of the shared pointer, so the limiter or budget stays
  // alive while the registry keeps the callback.
  r.GaugeFunc("vyr_dashboard_http_connections_open", "API connections open.", {},
              [conns] { return static_cast<double>(conns->Open()); });
  r.CounterFunc("vyr_dashboard_http_connections_refused_total",
                "API connections closed at once: too many open, in all or from one address.", {},
                [conns] { return static_cast<double>(conns->Refused()); });
  r.GaugeFunc("vyr_dashboard_http_unchecked_bytes",
              "Bytes of request bodies and large headers held before a token was checked.", {},
              [unchecked] { return static_cast<double>(unchecked->Used()); });
  r.CounterFunc("vyr_dashboard_http_unchecked_refused_total",
                "Requests answered 503: no room for their body or headers before a token check.",
                {}, [unchecked] { return static_cast<double>(unchecked->Refused()); });
}

// Bound once, here; the push code only increments these references.
metrics::Counter& pushesOK = pushesOf("ok");
metrics::Counter& pushesFailed = pushesOf("failed");

}  // namespace darest::stats
