#pragma once
// The agent calls' metrics, declared once here and handed to the agent client.

#include "platform/httpclient/client.hpp"

namespace vyr2agent {

// The counters and gauges of the process-wide agent client, registered at program load.
httpclient::Metrics ClientMetrics();

}  // namespace vyr2agent
