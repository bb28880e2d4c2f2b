#pragma once
// The HTTP front's metrics, each declared once (metrics.cpp gives names and help texts).

#include <memory>

#include "platform/http/http.hpp"
#include "platform/metrics/endpoint.hpp"
#include "platform/metrics/metrics.hpp"

namespace darest::stats {

// The families of the requests answered, by route and code, and of their handlers' time.
[[nodiscard]] metrics::RequestFamilies Requests();

// What clients hold of the API listener (connections, bodies read before a token check),
// read at each scrape.
void ObserveListener(const std::shared_ptr<http::ConnLimiter>& conns,
                     const std::shared_ptr<http::ByteBudget>& unchecked);

// Configuration pushes to agents, by outcome.
extern metrics::Counter& pushesOK;
extern metrics::Counter& pushesFailed;

}  // namespace darest::stats
