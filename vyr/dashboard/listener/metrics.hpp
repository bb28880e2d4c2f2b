#pragma once
// The listener's metrics, each declared once (metrics.cpp gives names and help texts).

#include "platform/metrics/metrics.hpp"

namespace listener::stats {

// Health runs: time from start to outcome, and the count by outcome.
extern metrics::Histogram& runTime;
extern metrics::Counter& runsCompleted;
extern metrics::Counter& runsFailed;
extern metrics::Counter& runsWaited;

// Health listings that found no turn among the listings running at once within their time
// limit, and ran no agent.
extern metrics::Counter& listingsWithoutTurn;

// Registrations that moved a known agent to another host.
extern metrics::Counter& hostChanges;

}  // namespace listener::stats
